import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import veq_sdk
from conftest import child_env
from veq_sdk import ProcessorConfig, ProcessorParameter


def noise(n, seed=0):
    return (np.random.default_rng(seed).standard_normal(n) * 0.1).astype(np.float32)


def blocks(signal, block):
    return [signal[i:i + block] for i in range(0, len(signal) - block + 1, block)]


def outcome(call):
    """The result of `call`, or the class of the exception it raised."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the class is the outcome
        return type(e)


async def async_outcome(awaitable_factory):
    try:
        return await awaitable_factory()
    except Exception as e:  # noqa: BLE001
        return type(e)


def assert_same_outcome(got, expected):
    if isinstance(expected, type):
        assert got is expected
    else:
        assert isinstance(got, np.ndarray) and got.dtype == np.float32 and got.ndim == 1
        np.testing.assert_array_equal(got, expected)


async def wait_until_refused(processor, block):
    # The session ends on the telemetry thread shortly after the end signal.
    deadline = time.monotonic() + 5.0
    while True:
        try:
            await processor.process_async(block)
        except veq_sdk.ProcessingNotAllowedError:
            return
        assert time.monotonic() < deadline, "processing still allowed after terminate_session_async"


@pytest.fixture
def dfn(processing_models):
    return processing_models["dfn"]


@pytest.mark.parametrize("rate,block,variable", [(16000, 160, False), (48000, 480, False), (44100, 441, False),
                                                  (16000, 100, True)])
def test_results_equal_the_blocking_processor(dfn, rate, block, variable):
    x = noise(rate // 2)
    original = x.copy()
    config = ProcessorConfig(rate, block, variable)
    blocking = veq_sdk.Processor(dfn, config)
    expected = [blocking.process(b) for b in blocks(x, block)]

    async def main():
        from_constructor = veq_sdk.ProcessorAsync(dfn, config)
        from_initialize = veq_sdk.ProcessorAsync(dfn)
        assert await from_initialize.initialize_async(config) is None
        results = []
        for p in (from_constructor, from_initialize):
            out = []
            for b in blocks(x, block):
                y = await p.process_async(b)
                assert y.dtype == np.float32 and y.ndim == 1 and y.shape == (block,)
                assert y.flags.writeable and y.flags.c_contiguous
                # The result owns the processed buffer, not a copy of it.
                assert y.base is not None and not isinstance(y.base, np.ndarray)
                out.append(y)
            results.append(out)
        return results

    for out in asyncio.run(main()):
        np.testing.assert_array_equal(np.concatenate(out), np.concatenate(expected))
    np.testing.assert_array_equal(x, original)


def test_block_lengths_give_the_blocking_outcome(dfn):
    lengths = (0, 1, 159, 160, 161)
    cases = []
    for variable in (False, True):
        config = ProcessorConfig(16000, 160, variable)
        blocking = veq_sdk.Processor(dfn, config)
        expected = [outcome(lambda n=n: blocking.process(noise(n, seed=n))) for n in lengths]
        cases.append((config, expected))

    async def main():
        for config, expected in cases:
            p = veq_sdk.ProcessorAsync(dfn, config)
            for n, e in zip(lengths, expected):
                assert_same_outcome(await async_outcome(lambda n=n: p.process_async(noise(n, seed=n))), e)

    asyncio.run(main())
    assert cases[0][1][0] is veq_sdk.AudioConfigMismatchError and cases[1][1][0].shape == (0,)


def test_input_is_copied_at_the_call_in_logical_order(dfn):
    x = noise(1600, seed=2)
    blocking = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    expected = [blocking.process(b) for b in blocks(x, 160)]

    async def main():
        p = veq_sdk.ProcessorAsync(dfn, ProcessorConfig(16000, 160))
        out = []
        backwards = x[::-1].copy()[::-1]  # x again, read through a negative stride
        spread = np.repeat(x, 2)
        for i, b in enumerate(blocks(x, 160)):
            if i % 3 == 0:
                view = backwards[160 * i:160 * (i + 1)]
                assert view.strides == (-4,)
            elif i % 3 == 1:
                view = spread[2 * 160 * i:2 * 160 * (i + 1)][::2]
            else:
                view = b.copy()
            assert np.array_equal(view, b)
            future = p.process_async(view)
            # Changing the caller's array after the call does not change what is processed.
            if view.flags.writeable:
                view[:] = 1.0
            out.append(await future)
        return out

    np.testing.assert_array_equal(np.concatenate(asyncio.run(main())), np.concatenate(expected))


def test_operations_started_together_run_one_at_a_time_in_call_order(dfn):
    # Call order holds with the default single runtime worker; more workers may start them in any order.
    if os.environ.get("VEQ_NUM_RUNTIME_THREADS", "1").lstrip("+") not in ("", "1"):
        pytest.skip("several runtime workers")
    x = noise(16000, seed=5)
    blocking = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    expected = [blocking.process(b) for b in blocks(x, 160)]

    async def main():
        p = veq_sdk.ProcessorAsync(dfn, ProcessorConfig(16000, 160))
        # A second object running beside it on the pool must not disturb it.
        other = veq_sdk.ProcessorAsync(dfn, ProcessorConfig(16000, 160))
        futures = [p.process_async(b) for b in blocks(x, 160)]
        others = [other.process_async(b) for b in blocks(x, 160)]
        return await asyncio.gather(*futures), await asyncio.gather(*others)

    mine, others = asyncio.run(main())
    np.testing.assert_array_equal(np.concatenate(mine), np.concatenate(expected))
    np.testing.assert_array_equal(np.concatenate(others), np.concatenate(expected))


def test_errors_are_delivered_through_the_awaitable(dfn):
    async def main():
        p = veq_sdk.ProcessorAsync(dfn)
        future = p.process_async(noise(160))
        assert isinstance(future, asyncio.Future)
        with pytest.raises(veq_sdk.NotInitializedError) as excinfo:
            await future
        assert str(excinfo.value) == "Handle must be initialized before calling this operation."
        with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
            await p.initialize_async(ProcessorConfig(7999, 160))
        # No initialisation ever succeeded: the binding still refuses without a C call.
        with pytest.raises(veq_sdk.NotInitializedError):
            await p.process_async(noise(160))
        await p.initialize_async(config=ProcessorConfig(16000, 160))
        assert (await p.process_async(noise(160))).shape == (160,)
        with pytest.raises(veq_sdk.AudioConfigMismatchError):
            await p.process_async(noise(161))
        # A failed re-initialisation leaves the core uninitialised; its own code 3 comes back.
        with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
            await p.initialize_async(ProcessorConfig(192001, 160))
        with pytest.raises(veq_sdk.NotInitializedError):
            await p.process_async(noise(160))

    asyncio.run(main())


def test_constructor_and_argument_errors(processing_models, dfn):
    with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
        veq_sdk.ProcessorAsync(dfn, ProcessorConfig(0, 160))
    for kind in ("dfn_vad", "analysis"):
        with pytest.raises(veq_sdk.ModelTypeUnsupportedError):
            veq_sdk.ProcessorAsync(processing_models[kind])
    with pytest.raises(veq_sdk.InternalError):
        veq_sdk.ProcessorAsync(dfn, otel_config=veq_sdk.OtelConfig(False, session_id="a\0b"))
    with pytest.raises(TypeError, match="^'None' is not an instance of 'Model'"):
        veq_sdk.ProcessorAsync(None)
    with pytest.raises(TypeError, match=r"^ProcessorAsync.__new__\(\) takes from 1 to 3 positional arguments"):
        veq_sdk.ProcessorAsync(dfn, None, None, None)

    async def main():
        p = veq_sdk.ProcessorAsync(model=dfn, config=ProcessorConfig(16000, 160))
        for audio in (np.zeros(160), np.zeros((2, 80), np.float32), [0.0] * 160):
            with pytest.raises(TypeError) as excinfo:
                p.process_async(audio)
            assert excinfo.value.__notes__ == ["while processing 'audio'"]
        with pytest.raises(TypeError) as excinfo:
            p.initialize_async((16000, 160))
        assert excinfo.value.__notes__ == ["while processing 'config'"]
        with pytest.raises(TypeError, match=r"^ProcessorAsync.process_async\(\) missing 1 required"):
            p.process_async()
        # None of the refused calls reached the processor.
        return await p.process_async(audio=noise(160))

    blocking = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    np.testing.assert_array_equal(asyncio.run(main()), blocking.process(noise(160)))


def test_no_running_loop_raises_at_the_call_and_runs_nothing(dfn):
    p = veq_sdk.ProcessorAsync(dfn, ProcessorConfig(16000, 160))
    calls = (lambda: p.process_async(noise(160, seed=9)), lambda: p.initialize_async(ProcessorConfig(48000, 480)),
             p.terminate_session_async)
    for call in calls:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    # Neither the block, the new configuration nor the session end reached the processor.
    blocking = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    expected = [blocking.process(noise(160, seed=s)) for s in range(3)]

    async def main():
        return [await p.process_async(noise(160, seed=s)) for s in range(3)]

    np.testing.assert_array_equal(np.concatenate(asyncio.run(main())), np.concatenate(expected))


def test_terminate_session_refuses_processing_and_contexts_keep_working(dfn):
    async def main():
        p = veq_sdk.ProcessorAsync(dfn, ProcessorConfig(16000, 160))
        ctx = p.get_context()
        await p.process_async(noise(160))
        assert await p.terminate_session_async() is None
        await wait_until_refused(p, noise(160))
        with pytest.raises(veq_sdk.ProcessingNotAllowedError):
            await p.process_async(noise(160, seed=1))
        second = p.get_context()
        second.set_parameter(ProcessorParameter.EnhancementLevel, 0.25)
        assert ctx.get_parameter(ProcessorParameter.EnhancementLevel) == 0.25
        assert isinstance(p.get_energy_vad_context().is_speech_detected(), bool)

    asyncio.run(main())


def test_contexts_control_the_processor_like_the_blocking_ones(dfn):
    x = noise(3200, seed=3)
    blocking = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    bctx = blocking.get_context()
    bctx.set_parameter(ProcessorParameter.Bypass, 1.0)
    benergy = blocking.get_energy_vad_context()
    expected = [(blocking.process(b), benergy.is_speech_detected()) for b in blocks(x, 160)]

    async def main():
        p = veq_sdk.ProcessorAsync(dfn)
        # Contexts are available before initialisation.
        ctx = p.get_context()
        ctx.set_parameter(ProcessorParameter.Bypass, 1.0)
        energy = p.get_energy_vad_context()
        await p.initialize_async(ProcessorConfig(16000, 160))
        assert ctx.get_audio_delay() == bctx.get_audio_delay()
        return [(await p.process_async(b), energy.is_speech_detected()) for b in blocks(x, 160)]

    got = asyncio.run(main())
    np.testing.assert_array_equal(np.concatenate([g[0] for g in got]), np.concatenate([e[0] for e in expected]))
    assert [g[1] for g in got] == [e[1] for e in expected]


def test_get_context_waits_for_pending_jobs_without_deadlock(dfn):
    async def main():
        p = veq_sdk.ProcessorAsync(dfn, ProcessorConfig(16000, 16000 * 20, True))
        futures = [p.process_async(noise(16000 * 20, seed=s)) for s in range(3)]
        await asyncio.sleep(0.01)
        # Blocks this thread (and its loop) with the interpreter lock held until the lock is free.
        ctx = p.get_context()
        energy = p.get_energy_vad_context()
        ctx.set_parameter(ProcessorParameter.EnhancementLevel, 0.5)
        results = await asyncio.gather(*futures)
        assert energy.get_prediction_delay() >= 0
        return results

    assert [r.shape for r in asyncio.run(main())] == [(16000 * 20,)] * 3


def test_object_deleted_while_an_operation_is_in_flight(dfn):
    blocking = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    expected = blocking.process(noise(160))

    async def main():
        future = veq_sdk.ProcessorAsync(dfn, ProcessorConfig(16000, 160)).process_async(noise(160))
        gc.collect()
        return await future

    np.testing.assert_array_equal(asyncio.run(main()), expected)


def test_borrow_flag_of_the_async_object(hooks, dfn):
    p = veq_sdk.ProcessorAsync(dfn, ProcessorConfig(16000, 160))
    holder = threading.Thread(target=hooks._hold_borrow, args=(p, 0.5, True))
    holder.start()
    time.sleep(0.1)
    try:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            p.get_context()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            p.terminate_session_async()
    finally:
        holder.join()
    # The methods take shared borrows: they run beside another shared borrow.
    holder = threading.Thread(target=hooks._hold_borrow, args=(p, 0.3, False))
    holder.start()
    time.sleep(0.05)
    try:
        p.get_context()

        async def main():
            return await p.process_async(noise(160))

        assert asyncio.run(main()).shape == (160,)
    finally:
        holder.join()


def test_class_shapes():
    cls = veq_sdk.ProcessorAsync
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__text_signature__ == "(model, config=None, otel_config=None)"
    assert cls.__doc__.startswith("Async wrapper for Processor that offloads work to background threads.")
    assert "VEQ_NUM_THREADS" in cls.__doc__
    signatures = {"initialize_async": "($self, config)", "get_context": "($self)",
                  "get_energy_vad_context": "($self)", "terminate_session_async": "($self)",
                  "process_async": "($self, audio)"}
    for name, signature in signatures.items():
        assert getattr(cls, name).__text_signature__ == signature
    assert cls.process_async.__doc__ is None
    assert cls.get_context.__doc__.startswith("Returns a ProcessorContext for real-time parameter control.")
    for name in ("initialize", "process", "terminate_session"):
        assert not hasattr(cls, name)
    with pytest.raises(TypeError):
        cls.process_async(veq_sdk.ProcessorConfig(16000, 160), np.zeros(160, np.float32))


SHUTDOWN_SCRIPT = """
    import asyncio, gc, sys
    import numpy as np
    import veq_sdk
    from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model
    stft = example_stft(16000, 320, 160)
    write_model({enh!r}, ModelSection(id="e", network=random_network("dfn"),
                                      metadata=example_metadata("enhancement", stft)))
    write_model({vad!r}, ModelSection(id="v", network=random_network("dfn_vad"),
                                      metadata=example_metadata("vad", stft)))
    enh = veq_sdk.Model.from_file({enh!r})
    vad = veq_sdk.Model.from_file({vad!r})
    config = veq_sdk.ProcessorConfig(16000, 160)
    p = veq_sdk.ProcessorAsync(enh, config)
    v = veq_sdk.VadAsync(vad, config)
    shutdown = next(o for o in gc.get_objects()
                    if type(o).__name__ == "builtin_function_or_method"
                    and o.__name__ == "shutdown_runtime" and getattr(o, "__self__", None) is veq_sdk)
    shutdown()

    def message(call):
        try:
            call()
        except RuntimeError as e:
            return str(e)
        return "no error"

    block = np.zeros(160, np.float32)
    calls = [lambda: p.process_async(block), lambda: p.initialize_async(config), p.terminate_session_async,
             lambda: v.process_async(block), lambda: v.initialize_async(config), v.terminate_session_async]

    async def main():
        return [message(c) for c in calls]

    results = asyncio.run(main())
    results += [message(c) for c in (p.get_context, p.get_energy_vad_context, v.get_context,
                                     lambda: veq_sdk.ProcessorAsync(enh, config),
                                     lambda: veq_sdk.VadAsync(vad, config))]
    assert len(set(results)) == 1 and "shut down" in results[0], results
    # Without a config the constructors need no runtime.
    veq_sdk.ProcessorAsync(enh)
    veq_sdk.VadAsync(vad)
    print("ok")
"""


def test_after_shutdown_runtime_every_async_path_raises(tmp_path):
    code = textwrap.dedent(SHUTDOWN_SCRIPT).format(enh=str(tmp_path / "e.veqmodel"),
                                                   vad=str(tmp_path / "v.veqmodel"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# The parent has used the async machinery (pool and runtime threads running) when it forks; the
# child runs one case and exits normally, which runs the runtime's shutdown at exit. None of the
# parent's threads exist in the child.
FORK_SCRIPT = """
    import asyncio, os, signal, sys, time
    import numpy as np
    import veq_sdk
    from veqtools.veqmodel import ModelSection, Passthrough, example_metadata, example_stft, random_network, write_model
    stft = example_stft(16000, 320, 160)
    write_model({enh!r}, ModelSection(id="e", network=Passthrough(), metadata=example_metadata("enhancement", stft)))
    write_model({vad!r}, ModelSection(id="v", network=random_network("dfn_vad"),
                                      metadata=example_metadata("vad", stft)))
    enh, vad = veq_sdk.Model.from_file({enh!r}), veq_sdk.Model.from_file({vad!r})
    config = veq_sdk.ProcessorConfig(16000, 160)
    block = np.ones(160, np.float32)
    inherited = veq_sdk.ProcessorAsync(enh, config)

    async def process(obj):
        out = await obj.process_async(block)  # a VAD's is None
        return None if out is None else len(out)

    assert asyncio.run(process(inherited)) == 160
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        {case}
        sys.stdout.flush()
        sys.exit(0)
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() - started > 30:
            os.kill(pid, signal.SIGKILL)
            sys.exit("the child hung")
        time.sleep(0.05)
    print("child took", "under" if time.monotonic() - started < 8 else "over", "8 s")
    assert asyncio.run(process(inherited)) == 160
"""


@pytest.mark.parametrize("case,child_output", [
    ("p = veq_sdk.ProcessorAsync(enh, config); v = veq_sdk.VadAsync(vad, config); "
     "print(asyncio.run(process(p)), asyncio.run(process(v)))", "160 None"),
    ("inherited.get_context(); print(asyncio.run(process(inherited)))", "160"),
    ("print('nothing')", "nothing"),
])
def test_forked_child_runs_async_work_and_exits(tmp_path, case, child_output):
    code = textwrap.dedent(FORK_SCRIPT).format(enh=str(tmp_path / "e.veqmodel"), vad=str(tmp_path / "v.veqmodel"),
                                               case=case)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=90,
                         env=child_env())
    assert out.returncode == 0, out.stderr
    # Exit used to wait 10 s for the runtime threads the child never had.
    assert out.stdout.split("\n")[:2] == [child_output, "child took under 8 s"], out.stdout + out.stderr


# The parent forks while operations of one async object hold and queue for its lock (their event
# loop runs on another thread, so the child has no running loop of the parent's). In the child that
# lock is never released, as its holders were not copied, so every call on the object raises at once
# instead of waiting for ever; a new object of the same model works there. The parent's object
# finishes its queue. The child reports through stdout; a hang is killed and fails.
BUSY_FORK_SCRIPT = """
    import asyncio, os, signal, sys, threading, time
    import numpy as np
    import veq_sdk
    from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model
    kind = {kind!r}
    write_model({path!r}, ModelSection(id="m", network=random_network("dfn" if kind == "processor" else "dfn_vad"),
                                       metadata=example_metadata("enhancement" if kind == "processor" else "vad",
                                                                 example_stft(16000, 320, 160))))
    model = veq_sdk.Model.from_file({path!r})
    config = veq_sdk.ProcessorConfig(16000, 16000)
    block = np.full(16000, 0.1, np.float32)
    cls = veq_sdk.ProcessorAsync if kind == "processor" else veq_sdk.VadAsync
    busy = cls(model, config)

    async def awaited(start):
        return await start()

    CALLS = {{
        "get_context": lambda o: o.get_context(),
        "process_async": lambda o: asyncio.run(awaited(lambda: o.process_async(block))),
        "initialize_async": lambda o: asyncio.run(awaited(lambda: o.initialize_async(config))),
        "terminate_session_async": lambda o: asyncio.run(awaited(o.terminate_session_async)),
    }}
    if kind == "processor":
        CALLS["get_energy_vad_context"] = lambda o: o.get_energy_vad_context()

    first_done = threading.Event()

    async def run_queue():
        queued = [asyncio.ensure_future(busy.process_async(block)) for _ in range(200)]
        await queued[0]
        first_done.set()
        await asyncio.gather(*queued)

    loop_thread = threading.Thread(target=lambda: asyncio.run(run_queue()))
    loop_thread.start()
    first_done.wait()
    pid = os.fork()
    if pid == 0:
        for name, call in CALLS.items():
            started = time.monotonic()
            try:
                call(busy)
                outcome = "returned"
            except RuntimeError as e:
                outcome = str(e)
            print(name, "took", "under" if time.monotonic() - started < 2 else "over", "2 s:", outcome)
        fresh = cls(model, config)
        out = asyncio.run(awaited(lambda: fresh.process_async(block)))
        print("new object:", None if out is None else len(out))
        fresh.get_context()
        sys.stdout.flush()
        os._exit(0)
    started = time.monotonic()
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() - started > 60:
            os.kill(pid, signal.SIGKILL)
            sys.exit("the child hung")
        time.sleep(0.05)
    loop_thread.join(60)
    assert not loop_thread.is_alive(), "the parent's queue did not finish"
    print("parent finished its queue")
"""

BUSY_AT_FORK = ("this async object's operation was running when the process forked, so it stays busy in "
                "the child: make a new object there")


@pytest.mark.parametrize("kind", ["processor", "vad"])
def test_forked_child_refuses_an_object_busy_at_the_fork(tmp_path, kind):
    code = textwrap.dedent(BUSY_FORK_SCRIPT).format(kind=kind, path=str(tmp_path / "m.veqmodel"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=150,
                         env=child_env())
    assert out.returncode == 0, out.stdout + out.stderr
    calls = ["get_context", "process_async", "initialize_async", "terminate_session_async"]
    if kind == "processor":
        calls.append("get_energy_vad_context")
    assert out.stdout.strip().split("\n") == [f"{name} took under 2 s: {BUSY_AT_FORK}" for name in calls] + [
        "new object: " + ("16000" if kind == "processor" else "None"), "parent finished its queue"], out.stdout
