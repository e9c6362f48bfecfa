import asyncio
import time

import numpy as np
import pytest

import veq_sdk
from veq_sdk import ProcessorConfig, VadParameter


def noise(n, seed=0, scale=0.1):
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(np.float32)


def blocks(signal, block):
    return [signal[i:i + block] for i in range(0, len(signal) - block + 1, block)]


@pytest.fixture
def vad_model(processing_models):
    return processing_models["dfn_vad"]


def predictions(ctx):
    return ctx.raw_vad_probability(), ctx.is_speech_detected()


@pytest.mark.parametrize("rate,block,variable", [(16000, 160, False), (48000, 480, False), (16000, 512, True)])
def test_predictions_equal_the_blocking_vad(vad_model, rate, block, variable):
    x = noise(rate, seed=1)
    config = ProcessorConfig(rate, block, variable)
    blocking = veq_sdk.Vad(vad_model, config)
    bctx = blocking.get_context()
    bctx.set_parameter(VadParameter.Sensitivity, 0.2)
    expected = []
    for i, b in enumerate(blocks(x, block)):
        blocking.process(b if i % 2 else b.copy()[::-1].copy()[::-1])
        expected.append(predictions(bctx))

    async def main():
        from_constructor = veq_sdk.VadAsync(vad_model, config)
        from_initialize = veq_sdk.VadAsync(vad_model)
        assert await from_initialize.initialize_async(config) is None
        runs = []
        for vad in (from_constructor, from_initialize):
            ctx = vad.get_context()
            ctx.set_parameter(VadParameter.Sensitivity, 0.2)
            got = []
            for i, b in enumerate(blocks(x, block)):
                view = b if i % 2 else b.copy()[::-1].copy()[::-1]  # contiguous and negative-stride input
                before = view.copy()
                assert await vad.process_async(view) is None
                np.testing.assert_array_equal(view, before)
                got.append(predictions(ctx))
            assert ctx.get_prediction_delay() == bctx.get_prediction_delay()
            runs.append(got)
        return runs

    for got in asyncio.run(main()):
        assert got == expected
    assert len({p for p, _ in expected}) > 5


def test_errors_are_delivered_through_the_awaitable(processing_models, vad_model):
    with pytest.raises(veq_sdk.ModelTypeUnsupportedError):
        veq_sdk.VadAsync(processing_models["dfn"])
    with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
        veq_sdk.VadAsync(vad_model, ProcessorConfig(500000, 160))
    with pytest.raises(TypeError) as excinfo:
        veq_sdk.VadAsync(vad_model, otel_config=ProcessorConfig(16000, 160))
    assert excinfo.value.__notes__ == ["while processing 'otel_config'"]

    async def main():
        vad = veq_sdk.VadAsync(vad_model)
        with pytest.raises(veq_sdk.NotInitializedError):
            await vad.process_async(noise(160))
        with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
            await vad.initialize_async(ProcessorConfig(7999, 160))
        with pytest.raises(veq_sdk.NotInitializedError):
            await vad.process_async(noise(160))
        await vad.initialize_async(ProcessorConfig(16000, 160))
        for n in (0, 159, 161):
            with pytest.raises(veq_sdk.AudioConfigMismatchError):
                await vad.process_async(noise(n))
        assert await vad.process_async(noise(160)) is None
        variable = veq_sdk.VadAsync(vad_model, ProcessorConfig(16000, 160, True))
        for n in (0, 1, 160):
            assert await variable.process_async(noise(n)) is None
        with pytest.raises(veq_sdk.AudioConfigMismatchError):
            await variable.process_async(noise(161))
        for audio in (np.zeros(160), np.zeros((1, 160), np.float32), None):
            with pytest.raises(TypeError) as excinfo:
                vad.process_async(audio)
            assert excinfo.value.__notes__ == ["while processing 'audio'"]

    asyncio.run(main())


def test_no_running_loop_raises_at_the_call(vad_model):
    vad = veq_sdk.VadAsync(vad_model, ProcessorConfig(16000, 160))
    ctx = vad.get_context()
    for call in (lambda: vad.process_async(noise(160, scale=1.0)), vad.terminate_session_async,
                 lambda: vad.initialize_async(ProcessorConfig(16000, 160))):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    assert predictions(ctx) == (0.0, False)

    async def main():
        await vad.process_async(noise(160))

    asyncio.run(main())
    assert ctx.raw_vad_probability() != 0.0


def test_terminate_session_refuses_processing_and_contexts_keep_working(vad_model):
    async def main():
        vad = veq_sdk.VadAsync(vad_model, ProcessorConfig(16000, 160))
        ctx = vad.get_context()
        await vad.process_async(noise(160))
        assert await vad.terminate_session_async() is None
        deadline = time.monotonic() + 5.0
        while True:
            try:
                await vad.process_async(noise(160))
            except veq_sdk.ProcessingNotAllowedError:
                break
            assert time.monotonic() < deadline, "processing still allowed after terminate_session_async"
        last = ctx.raw_vad_probability()
        with pytest.raises(veq_sdk.ProcessingNotAllowedError):
            await vad.process_async(noise(160, seed=7, scale=1.0))
        assert ctx.raw_vad_probability() == last
        second = vad.get_context()
        second.set_parameter(VadParameter.Sensitivity, 0.25)
        assert ctx.get_parameter(VadParameter.Sensitivity) == 0.25

    asyncio.run(main())


def test_get_context_returns_after_the_running_job(vad_model):
    n = 16000 * 20

    async def main():
        vad = veq_sdk.VadAsync(vad_model, ProcessorConfig(16000, n, True))
        future = vad.process_async(noise(n))
        await asyncio.sleep(0.005)  # lets the runtime post the job
        ctx = vad.get_context()
        # The context was made after the whole block: its prediction no longer moves.
        seen = predictions(ctx)
        await future
        assert predictions(ctx) == seen and seen[0] != 0.0

    asyncio.run(main())


def test_vad_and_processor_run_side_by_side(processing_models, vad_model):
    x = noise(3200, seed=2)
    blocking = veq_sdk.Vad(vad_model, ProcessorConfig(16000, 160))
    bctx = blocking.get_context()
    expected = []
    for b in blocks(x, 160):
        blocking.process(b)
        expected.append(bctx.raw_vad_probability())

    async def main():
        config = ProcessorConfig(16000, 160)
        vad = veq_sdk.VadAsync(vad_model, config)
        processor = veq_sdk.ProcessorAsync(processing_models["dfn"], config)
        ctx = vad.get_context()
        got = []
        for b in blocks(x, 160):
            await asyncio.gather(vad.process_async(b), processor.process_async(b))
            got.append(ctx.raw_vad_probability())
        return got

    assert asyncio.run(main()) == expected


def test_class_shapes():
    cls = veq_sdk.VadAsync
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__text_signature__ == "(model, config=None, otel_config=None)"
    assert cls.__doc__.startswith("Async voice activity detector backed by a dedicated VAD model.")
    signatures = {"initialize_async": "($self, config)", "get_context": "($self)",
                  "terminate_session_async": "($self)", "process_async": "($self, audio)"}
    for name, signature in signatures.items():
        assert getattr(cls, name).__text_signature__ == signature
    assert cls.process_async.__doc__ is None
    for name in ("initialize", "process", "terminate_session", "get_energy_vad_context"):
        assert not hasattr(cls, name)
