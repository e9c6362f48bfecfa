"""python3 -m veq_models: the models this installation has, with their files; the defaults say which uses take them."""

import sys

import veq_models

if sys.argv[1:] == ["--wheel-files"]:
    # The build asks which files of models/ go into the wheel (python/CMakeLists.txt).
    print(";".join(veq_models.wheel_files()))
else:
    for name in veq_models.names():
        uses = [veq_models.USES[use] for use in veq_models.default_for(name)]
        mark = f" (default for {', '.join(uses)})" if uses else ""
        print(f"{name}\t{veq_models.path(name)}\t{veq_models.MODELS[name].what}{mark}")
