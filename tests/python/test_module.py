import os
import subprocess
import sys
import textwrap

import pytest

import veq_sdk

EXPECTED_ORDER = [
    "get_sdk_version", "get_compatible_model_version", "set_sdk_id", "analyzer_pair",
    "Model", "OtelConfig", "ProcessorContext", "ProcessorConfig", "ProcessorParameter", "Processor",
    "ProcessorAsync", "EnergyVadContext", "VadParameter", "VadContext", "Vad", "VadAsync", "AnalysisResult",
    "Collector", "Analyzer", "FileAnalyzer",
    "ParameterOutOfRangeError", "NotInitializedError", "AudioConfigUnsupportedError", "AudioConfigMismatchError",
    "ProcessingNotAllowedError", "InternalError", "ParameterFixedError", "ModelInvalidError",
    "ModelVersionUnsupportedError", "ModelTypeUnsupportedError", "FilePathInvalidError", "FileSystemError",
    "ModelDataUnalignedError", "ModelDownloadError", "UnknownError",
]


RUNTIME_THREADS = """
    import os
    def runtime_threads():
        n = 0
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as f:
                n += f.read().strip() == "veq-sdk-async-r"
        return n
"""


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter with the runtime_threads() helper defined."""
    full_env = dict(os.environ)
    full_env.pop("VEQ_NUM_RUNTIME_THREADS", None)
    full_env.update(env or {})
    source = textwrap.dedent(RUNTIME_THREADS) + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=full_env, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_all_lists_existing_names_in_order():
    present = [n for n in EXPECTED_ORDER if hasattr(veq_sdk, n)]
    assert veq_sdk.__all__ == present
    for name in veq_sdk.__all__:
        assert getattr(veq_sdk, name).__module__ == "veq_sdk"


def test_shutdown_runtime_is_not_an_attribute():
    assert not hasattr(veq_sdk, "shutdown_runtime")
    assert veq_sdk.__doc__ in ("", None)


def test_library_functions():
    assert veq_sdk.get_sdk_version() == "0.25.1"
    assert veq_sdk.get_compatible_model_version() == 7
    assert veq_sdk.set_sdk_id(id=5) is None
    assert veq_sdk.set_sdk_id.__text_signature__ == "(id)"
    assert veq_sdk.get_sdk_version.__text_signature__ == "()"


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2**32, OverflowError), ("3", TypeError),
                                          (3.0, TypeError)])
def test_set_sdk_id_conversion_errors(value, error):
    with pytest.raises(error) as info:
        veq_sdk.set_sdk_id(value)
    assert info.value.__notes__ == ["while processing 'id'"]


@pytest.mark.parametrize("value, threads", [
    (None, 1), ("", 1), ("0", 1), ("-4", 1), (" 4", 1), ("4 ", 1), ("4x", 1), ("+", 1), ("-", 1),
    ("18446744073709551616", 1), ("4", 4), ("+4", 4), ("007", 7),
])
def test_runtime_worker_count_from_environment(value, threads):
    env = {} if value is None else {"VEQ_NUM_RUNTIME_THREADS": value}
    out = run_python("""
        import veq_sdk
        print(runtime_threads())
    """, env)
    assert int(out) == threads


def test_second_import_builds_no_runtime_and_registers_once():
    out = run_python("""
        import atexit, sys
        before = atexit._ncallbacks()
        import veq_sdk
        first = veq_sdk
        after_first = atexit._ncallbacks()
        del sys.modules["veq_sdk"]
        import veq_sdk
        assert veq_sdk is not first
        assert veq_sdk.Model is first.Model
        print(after_first - before, atexit._ncallbacks() - after_first, runtime_threads())
    """, {"VEQ_NUM_RUNTIME_THREADS": "3"})
    assert out.split() == ["1", "0", "3"]


def test_shutdown_runtime_stops_workers_and_second_call_does_nothing():
    out = run_python("""
        import gc, veq_sdk
        fns = [o for o in gc.get_objects()
               if type(o).__name__ == "builtin_function_or_method" and o.__name__ == "shutdown_runtime"
               and getattr(o, "__self__", None) is veq_sdk]
        assert len(fns) == 1, fns
        fn = fns[0]
        assert fn.__module__ == "veq_sdk"
        before = runtime_threads()
        assert fn() is None
        import time
        time.sleep(0.05)
        after = runtime_threads()
        assert fn() is None
        print(before, after)
    """, {"VEQ_NUM_RUNTIME_THREADS": "2"})
    assert out.split() == ["2", "0"]
