import asyncio
import contextlib
import gc
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import veq_sdk
from conftest import interrupted_run

pytestmark = pytest.mark.skipif(not hasattr(veq_sdk, "_dummy_new"),
                                reason="module built without VEQ_PYTHON_TEST_HOOKS")

SHUT_DOWN = "the veq_sdk async runtime has been shut down; no async operation can start"


def run_async(obj, value, delay=0.0, mode="ok"):
    return veq_sdk._dummy_run_async(obj, value, delay, mode)


@contextlib.contextmanager
def closed_gate():
    """Jobs run in mode "gated" wait until the block ends, so a test sees them certainly running."""
    veq_sdk._dummy_gate(False)
    try:
        yield
    finally:
        veq_sdk._dummy_gate(True)


async def jobs_at_the_gate(count):
    deadline = time.monotonic() + 10
    while veq_sdk._dummy_gate(None) != count:
        assert time.monotonic() < deadline, "the gated jobs never started"
        await asyncio.sleep(0.005)


def bridge_module():
    loader = importlib.machinery.ExtensionFileLoader("veq_async_bridge", veq_sdk.__file__)
    spec = importlib.util.spec_from_loader("veq_async_bridge", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class RecordingFuture(asyncio.Future):
    """Notes the thread on which the bridge completes the future."""
    completions = []

    def set_result(self, result):
        self.completions.append(("result", threading.get_ident()))
        super().set_result(result)

    def set_exception(self, exc):
        self.completions.append(("exception", threading.get_ident()))
        super().set_exception(exc)


class RecordingLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return RecordingFuture(loop=self)


def run_on_recording_loop(coro):
    loop = RecordingLoop()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


def test_results_and_exceptions_are_set_on_the_loop_thread():
    RecordingFuture.completions = []
    obj = veq_sdk._dummy_new(0)

    async def main():
        value, thread = await run_async(obj, 7)
        with pytest.raises(veq_sdk.ParameterOutOfRangeError) as info:
            await run_async(obj, 8, mode="error")
        return value, thread, info.value.message

    value, thread, message = run_on_recording_loop(main())
    assert value == 7
    assert thread.startswith("veq-processing-thread-")
    assert message == "Parameter value is outside the acceptable range. Check documentation for valid values."
    me = threading.get_ident()
    assert RecordingFuture.completions == [("result", me), ("exception", me)]


def test_broken_invariant_fails_the_future_with_the_bridge_panic():
    obj = veq_sdk._dummy_new(0)

    async def main():
        with pytest.raises(Exception) as info:
            await run_async(obj, 1, mode="panic")
        return info.value, await run_async(obj, 2)

    exc, after = asyncio.run(main())
    aux = bridge_module()
    assert type(exc) is aux.BridgePanic
    assert issubclass(aux.BridgePanic, Exception)
    assert aux.BridgePanic.__doc__ is None
    assert [n for n in vars(aux) if not n.startswith("__")] == ["BridgePanic"]
    assert exc.args == ("future panicked: dummy invariant broken",)
    assert after[0] == 2  # the lock was released on the panic path
    assert veq_sdk._dummy_log(obj) == [1, 2]


def test_no_running_loop_raises_at_once_and_runs_nothing():
    obj = veq_sdk._dummy_new(0)
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        run_async(obj, 1)
    assert veq_sdk._dummy_log(obj) == []


def test_operation_starts_without_being_awaited():
    obj = veq_sdk._dummy_new(0)

    async def main():
        future = run_async(obj, 3)
        while not future.done():
            await asyncio.sleep(0.005)
        return future.result()

    assert asyncio.run(main())[0] == 3
    assert veq_sdk._dummy_log(obj) == [3]


def test_operations_on_one_object_never_overlap():
    obj = veq_sdk._dummy_new(0)

    async def main():
        return await asyncio.gather(*(run_async(obj, i, 0.01) for i in range(8)))

    results = asyncio.run(main())
    assert sorted(r[0] for r in results) == list(range(8))
    # The dummy job logs -1 when it finds another job of its object running.
    assert sorted(veq_sdk._dummy_log(obj)) == list(range(8))


def test_cancel_while_waiting_for_the_lock_never_runs_the_operation():
    obj = veq_sdk._dummy_new(0)

    async def main():
        with closed_gate():
            first = run_async(obj, 1, 0.0, "gated")
            second = run_async(obj, 2)
            await jobs_at_the_gate(1)
            second.cancel()
            await asyncio.sleep(0)  # the future's done callbacks, which withdraw the waiter, run now
            third = run_async(obj, 3)
        return await first, second.cancelled(), await third

    first, cancelled, third = asyncio.run(main())
    assert (first[0], cancelled, third[0]) == (1, True, 3)
    assert veq_sdk._dummy_log(obj) == [1, 3]


def test_cancel_after_the_job_started_lets_it_finish_before_the_next():
    obj = veq_sdk._dummy_new(0)

    async def main():
        with closed_gate():
            first = run_async(obj, 1, 0.0, "gated")
            await jobs_at_the_gate(1)
            first.cancel()
        second = await run_async(obj, 2)
        return first.cancelled(), second

    cancelled, second = asyncio.run(main())
    assert cancelled and second[0] == 2
    assert veq_sdk._dummy_log(obj) == [1, 2]


def test_locked_read_waits_for_the_running_job():
    obj = veq_sdk._dummy_new(0)

    async def main():
        future = run_async(obj, 5, 0.3)
        await asyncio.sleep(0.05)
        seen = veq_sdk._dummy_log(obj)  # blocks this thread, lock held, until the job is done
        await future
        return seen

    assert asyncio.run(main()) == [5]


def wait_for(predicate):
    deadline = time.monotonic() + 10
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()


def test_handle_outlives_the_object_until_its_operations_end():
    obj = veq_sdk._dummy_new(4242)

    async def main():
        nonlocal obj
        # The job waits at the gate, so it is certainly running while the object goes away,
        # however long collection takes.
        with closed_gate():
            future = run_async(obj, 1, 0.0, "gated")
            del obj
            gc.collect()
            await jobs_at_the_gate(1)
            alive_during = 4242 not in veq_sdk._dummy_destroyed()
        return alive_during, await future

    alive_during, result = asyncio.run(main())
    assert alive_during and result[0] == 1
    assert wait_for(lambda: 4242 in veq_sdk._dummy_destroyed())


def test_blocking_run_returns_the_reply_or_raises():
    obj = veq_sdk._dummy_new(0)
    assert veq_sdk._dummy_run_blocking(obj, 4, "ok")[0] == 4
    with pytest.raises(veq_sdk.ParameterOutOfRangeError):
        veq_sdk._dummy_run_blocking(obj, 5, "error")
    try:
        veq_sdk._dummy_run_blocking(obj, 6, "panic")
    except Exception:
        pytest.fail("a blocking run raises the module's panic exception, not an Exception")
    except BaseException as panic:
        assert panic.args == ("dummy invariant broken",)
    assert veq_sdk._dummy_log(obj) == [4, 5, 6]


def run_python(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_after_shutdown_runtime_every_async_path_raises():
    out = run_python(f"""
        import asyncio, gc, veq_sdk
        shutdown = next(o for o in gc.get_objects()
                        if type(o).__name__ == "builtin_function_or_method"
                        and o.__name__ == "shutdown_runtime" and getattr(o, "__self__", None) is veq_sdk)
        obj = veq_sdk._dummy_new(0)
        pending = None

        async def start():
            global pending
            pending = veq_sdk._dummy_run_async(obj, 1, 0.2, "ok")
        asyncio.run(start())  # the loop closes with the operation still in flight
        shutdown()

        def message(call):
            try:
                call()
            except RuntimeError as e:
                return str(e)
            return "no error"

        async def main():
            return [message(lambda: veq_sdk._dummy_run_async(obj, 2, 0.0, "ok")),
                    message(lambda: veq_sdk.Model.download_async("x", "/tmp"))]
        results = asyncio.run(main())
        results.append(message(lambda: veq_sdk._dummy_run_blocking(obj, 3, "ok")))
        results.append(message(lambda: veq_sdk._dummy_log(obj)))
        assert all(r == {SHUT_DOWN!r} for r in results), results
        assert not pending.done()
        print("ok")
    """)
    assert out == "ok"


# A blocking wait (a constructor's initialization, a locked read such as get_context) on a job that
# does not end: Ctrl-C must end the wait, and the job, once it ends, must leave the object usable.
SIGINT_SCRIPT = """
    import asyncio, veq_sdk
    obj = veq_sdk._dummy_new(0)
    veq_sdk._dummy_gate(False)

    async def main():
        future = veq_sdk._dummy_run_async(obj, 1, 0.0, "gated") if {locked} else None
        while {locked} and veq_sdk._dummy_gate(None) != 1:
            await asyncio.sleep(0.005)
        try:
            print("waiting", flush=True)
            veq_sdk._dummy_log(obj) if {locked} else veq_sdk._dummy_run_blocking(obj, 1, "gated")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        veq_sdk._dummy_gate(True)
        if future is not None:
            await future
        print(veq_sdk._dummy_log(obj), flush=True)

    # Not asyncio.run, whose handler turns the first Ctrl-C into cancelling the main task.
    asyncio.new_event_loop().run_until_complete(main())
"""


@pytest.mark.parametrize("locked", [False, True], ids=["blocking run", "locked read"])
def test_ctrl_c_ends_a_blocking_wait(locked):
    code = textwrap.dedent(SIGINT_SCRIPT).format(locked=locked)
    status, out, err = interrupted_run(code, "waiting")
    assert status == 0, err
    # The job ran on after the wait was given up; the lock went on to the next user.
    assert out == "interrupted\n[1]\n"


def test_results_for_a_closed_loop_are_dropped_quietly():
    # The jobs wait at the gate until the loop has closed, so every outcome is delivered after it.
    out = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import asyncio, time, veq_sdk
        objects = [veq_sdk._dummy_new(i) for i in range(10)]
        veq_sdk._dummy_gate(False)
        loop = asyncio.new_event_loop()

        async def start():
            return [veq_sdk._dummy_run_async(o, 1, 0.0, "gated") for o in objects]
        futures = loop.run_until_complete(start())
        loop.close()
        veq_sdk._dummy_gate(True)
        del objects, futures
        # A cell goes once its operation is delivered (or dropped) and released.
        deadline = time.monotonic() + 20
        while len(veq_sdk._dummy_destroyed()) < 10 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(sorted(veq_sdk._dummy_destroyed()))
    """)], capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"{list(range(10))}\n"
    assert out.stderr == ""
