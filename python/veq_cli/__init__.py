"""The command-line tools of veq_sdk: veq-enhance (enhance.py), veq-analyze (analyze.py), what they
share (common.py: reading inputs, loading models, writing a file whole) and their folder runner
(corpus.py: a per-file job over worker processes or a Dask cluster).
They need the extras of the wheel: pip install "veq_sdk[tools]" (and "veq_sdk[dask]" for --dask)."""

import argparse


def version() -> str:
    """The installed veq_sdk's version, as its package metadata gives it; the module's own
    (veq_sdk.get_sdk_version()) is added when it differs, as from a module built apart."""
    import importlib.metadata

    import veq_sdk

    module = veq_sdk.get_sdk_version()
    try:
        package = importlib.metadata.version("veq_sdk")
    except importlib.metadata.PackageNotFoundError:  # a module built by CMake, not installed by pip
        return module
    return package if package == module else f"{package} (module veq_sdk {module} at {veq_sdk.__file__})"


class _Version(argparse.Action):
    """--version: the version is looked up only when asked for."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{parser.prog} {version()}")
        parser.exit(0)


def add_version(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--version", action=_Version, help="print the version of veq_sdk and exit")
