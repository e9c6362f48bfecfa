import subprocess
import sys
import textwrap
import threading
import time

import pytest

import veq_sdk

NO_CONSTRUCTOR = ["Model", "ProcessorParameter", "VadParameter"]


@pytest.mark.parametrize("call, message", [
    (lambda m: m.get_optimal_block_size(1, 2),
     "Model.get_optimal_block_size() takes 1 positional arguments but 2 were given"),
    (lambda m: m.get_optimal_block_size(),
     "Model.get_optimal_block_size() missing 1 required positional argument: 'sample_rate'"),
    (lambda m: m.get_optimal_block_size(rate=1),
     "Model.get_optimal_block_size() got an unexpected keyword argument 'rate'"),
    (lambda m: veq_sdk.ProcessorConfig(1, 2, True, 4),
     "ProcessorConfig.__new__() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda m: veq_sdk.ProcessorConfig(1, sample_rate=2),
     "ProcessorConfig.__new__() got multiple values for argument 'sample_rate'"),
    (lambda m: veq_sdk.ProcessorConfig(),
     "ProcessorConfig.__new__() missing 2 required positional arguments: 'sample_rate' and 'block_size'"),
    (lambda m: veq_sdk.ProcessorConfig.optimal(),
     "ProcessorConfig.optimal() missing 1 required positional argument: 'model'"),
    (lambda m: veq_sdk.set_sdk_id(1, 2), "set_sdk_id() takes 1 positional arguments but 2 were given"),
    (lambda m: veq_sdk.OtelConfig(True, None, 0, 1),
     "OtelConfig.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda m: veq_sdk.ModelDownloadError(),
     "ModelDownloadError.__new__() missing 2 required positional arguments: 'message' and 'details'"),
])
def test_argument_binding_errors(model_16k, call, message):
    with pytest.raises(TypeError) as info:
        call(model_16k)
    assert str(info.value) == message


def test_keyword_arguments_bind(model_16k):
    assert model_16k.get_optimal_block_size(sample_rate=48000) == 480
    c = veq_sdk.ProcessorConfig(block_size=160, sample_rate=16000, variable_block_size=True)
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (16000, 160, True)


@pytest.mark.parametrize("call, error, param, message", [
    (lambda m: m.get_optimal_block_size("16000"), TypeError, "sample_rate", None),
    (lambda m: m.get_optimal_block_size(-1), OverflowError, "sample_rate", None),
    (lambda m: veq_sdk.ProcessorConfig.optimal(None), TypeError, "model", "'None' is not an instance of 'Model'"),
    (lambda m: veq_sdk.ProcessorConfig.optimal(5), TypeError, "model", "'int' object is not an instance of 'Model'"),
    (lambda m: veq_sdk.ProcessorConfig(48000, 480, 1), TypeError, "variable_block_size",
     "'int' object is not an instance of 'bool'"),
    (lambda m: veq_sdk.OtelConfig(True, 5), TypeError, "session_id", None),
    (lambda m: veq_sdk.Model.from_file(5), TypeError, "path", None),
    (lambda m: veq_sdk.Model.from_file(b"/tmp/x"), TypeError, "path", None),
])
def test_failed_conversion_keeps_type_and_gains_note(model_16k, call, error, param, message):
    with pytest.raises(error) as info:
        call(model_16k)
    assert type(info.value) is error
    assert info.value.__notes__ == [f"while processing '{param}'"]
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(veq_sdk, name)()


@pytest.mark.parametrize("name", [n for n in veq_sdk.__all__ if isinstance(getattr(veq_sdk, n), type)])
def test_no_class_can_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(veq_sdk, name),), {})


def test_unbound_method_checks_instance_type(model_16k):
    with pytest.raises(TypeError):
        veq_sdk.Model.get_id(veq_sdk.ProcessorConfig(1, 1))


def test_property_has_no_deleter():
    c = veq_sdk.ProcessorConfig(48000, 480)
    with pytest.raises(AttributeError, match="property has no deleter"):
        del c.block_size
    o = veq_sdk.OtelConfig(True)
    with pytest.raises(AttributeError, match="property has no deleter"):
        del o.session_id


def hold_in_thread(hooks, obj, mutable, seconds=0.5):
    started = threading.Event()

    def run():
        started.set()
        hooks._hold_borrow(obj, seconds, mutable)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    time.sleep(0.1)  # let the hook take the borrow and release the interpreter lock
    return t


def test_mutable_borrow_conflicts(hooks):
    c = veq_sdk.ProcessorConfig(48000, 480)
    t = hold_in_thread(hooks, c, True)
    try:
        t0 = time.monotonic()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            c.sample_rate
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            repr(c)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            c.block_size = 10
        assert time.monotonic() - t0 < 0.3  # refused at once, not after waiting
    finally:
        t.join()
    c.block_size = 10
    assert c.block_size == 10


def test_shared_borrow_allows_readers_refuses_writers(hooks):
    c = veq_sdk.ProcessorConfig(48000, 480)
    t = hold_in_thread(hooks, c, False)
    try:
        assert c.sample_rate == 48000
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            c.sample_rate = 16000
        with pytest.raises(OverflowError):
            c.sample_rate = -1  # conversion comes before the borrow
    finally:
        t.join()
    assert c.sample_rate == 48000


def test_model_borrowed_mutably_refuses_optimal(hooks, model_16k):
    t = hold_in_thread(hooks, model_16k, True)
    try:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            veq_sdk.ProcessorConfig.optimal(model_16k)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            model_16k.get_id()
    finally:
        t.join()
    assert model_16k.get_id() == "sefra-test-16khz"


def test_reference_dropped_without_the_lock_waits_for_the_next_entry(hooks):
    """Once a sub-interpreter has existed, PyGILState_Check() says yes on every thread; the module
    counts the lock itself, so a thread without it queues the release instead of doing it."""
    pytest.importorskip("_testcapi")
    code = textwrap.dedent("""
        import sys, _testcapi, veq_sdk
        assert _testcapi.run_in_subinterp("pass") == 0
        o = object()
        before = sys.getrefcount(o)
        veq_sdk._release_on_foreign_thread(o)
        queued = sys.getrefcount(o)
        veq_sdk.get_sdk_version()
        print(before, queued, sys.getrefcount(o))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120)
    before, queued, after = map(int, out.stdout.split())
    assert (queued, after) == (before + 1, before)
