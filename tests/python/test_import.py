import subprocess
import sys

import pytest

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


@pytest.mark.parametrize("main_first", [True, False])
def test_sub_interpreter_import_is_refused(tmp_path, main_first):
    """The classes are shared by the whole process, so a sub-interpreter gets a clear ImportError."""
    pytest.importorskip("_testcapi")
    out = tmp_path / "error.txt"
    sub = f"try:\n    import veq_sdk\nexcept ImportError as e:\n    open({str(out)!r}, 'w').write(str(e))\n"
    code = ("import veq_sdk\n" if main_first else "") + f"import _testcapi\nassert _testcapi.run_in_subinterp({sub!r}) == 0\n"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)
    assert "veq_sdk does not support loading in subinterpreters" in out.read_text()
