import subprocess
import sys

import veq_sdk


def test_module_imports():
    assert veq_sdk.__name__ == "veq_sdk"


def test_only_init_symbols_are_exported():
    path = veq_sdk.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert names <= {"PyInit_veq_sdk", "PyModExport_veq_sdk"}, sorted(names)
    assert "PyInit_veq_sdk" in names
