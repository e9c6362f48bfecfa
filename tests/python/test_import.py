import subprocess
import sys

import veq_sdk


def test_module_imports():
    assert veq_sdk.__name__ == "veq_sdk"


def test_only_init_symbols_are_exported():
    path = veq_sdk.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    # veq_sdk's and those of the async bridge's auxiliary module.
    assert names == {"PyInit_veq_sdk", "PyModExport_veq_sdk", "PyInit_veq_async_bridge",
                     "PyModExport_veq_async_bridge"}, sorted(names)
