import gc
import threading
import time
import warnings

import numpy as np
import pytest

import veq_sdk
from veq_sdk import ProcessorConfig, ProcessorParameter, VadParameter


def noise(n, seed=0, scale=0.1):
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(np.float32)


@pytest.fixture
def vad_model(processing_models):
    return processing_models["dfn_vad"]


def test_probabilities_and_decisions(vad_model):
    vad = veq_sdk.Vad(vad_model, ProcessorConfig(16000, 160))
    ctx = vad.get_context()
    assert ctx.raw_vad_probability() == 0.0
    assert ctx.is_speech_detected() is False
    x = noise(16000)
    original = x.copy()
    probabilities = []
    for i in range(0, 16000, 160):
        assert vad.process(x[i:i + 160]) is None
        p = ctx.raw_vad_probability()
        assert isinstance(p, float) and 0.0 <= p <= 1.0
        probabilities.append(p)
        assert isinstance(ctx.is_speech_detected(), bool)
    np.testing.assert_array_equal(x, original)
    assert len(set(probabilities)) > 10
    # The prediction delay: FFT size - hop + lookahead (0) * hop at 16 kHz.
    assert ctx.get_prediction_delay() == 160

    # Sensitivity 0 puts every hop above the threshold: speech once the minimum duration passed.
    ctx.set_parameter(VadParameter.Sensitivity, 0.0)
    ctx.set_parameter(VadParameter.MinimumSpeechDuration, 0.0)
    for i in range(0, 3200, 160):
        vad.process(x[i:i + 160])
    assert ctx.is_speech_detected() is True
    ctx.reset()
    assert ctx.is_speech_detected() is False
    assert ctx.raw_vad_probability() == 0.0
    vad.process(x[:160])


@pytest.mark.parametrize("rate,block,variable", [(16000, 160, False), (48000, 480, False), (44100, 512, False),
                                                  (16000, 512, True)])
def test_strided_and_contiguous_inputs_agree(vad_model, rate, block, variable):
    x = noise(rate // 2, seed=4)
    views = {"reversed": x[::-1], "every-second": np.repeat(x, 2)[::2]}
    for name, view in views.items():
        before = view.copy()
        a = veq_sdk.Vad(vad_model, ProcessorConfig(rate, block, variable))
        b = veq_sdk.Vad(vad_model, ProcessorConfig(rate, block, variable))
        ca, cb = a.get_context(), b.get_context()
        contiguous = np.ascontiguousarray(view)
        for i in range(0, len(view) - block + 1, block):
            a.process(view[i:i + block])
            b.process(contiguous[i:i + block])
            assert ca.raw_vad_probability() == cb.raw_vad_probability(), name
        np.testing.assert_array_equal(view, before)


def test_block_length_checks(vad_model):
    variable = veq_sdk.Vad(vad_model, ProcessorConfig(16000, 512, True))
    with pytest.raises(veq_sdk.AudioConfigMismatchError):
        variable.process(np.zeros(513, np.float32))
    for n in (0, 100, 512):
        variable.process(np.zeros(n, np.float32))
    fixed = veq_sdk.Vad(vad_model, ProcessorConfig(16000, 512))
    for n in (0, 100, 513):
        with pytest.raises(veq_sdk.AudioConfigMismatchError):
            fixed.process(np.zeros(n, np.float32))
        with pytest.raises(veq_sdk.AudioConfigMismatchError):
            fixed.process(np.zeros(2 * n, np.float32)[::2])


def test_not_initialized(vad_model):
    vad = veq_sdk.Vad(vad_model)
    for audio in (np.zeros(160, np.float32), noise(320)[::2], np.zeros(0, np.float32)):
        with pytest.raises(veq_sdk.NotInitializedError):
            vad.process(audio)
    vad.initialize(ProcessorConfig(16000, 160))
    vad.process(np.zeros(160, np.float32))
    with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
        vad.initialize(ProcessorConfig(7999, 160))
    with pytest.raises(veq_sdk.NotInitializedError):
        vad.process(np.zeros(160, np.float32))
    with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
        veq_sdk.Vad(vad_model, ProcessorConfig(192001, 160))


@pytest.mark.parametrize("audio", [np.zeros(160, np.float64), np.zeros((160, 1), np.float32),
                                   np.zeros(160, ">f4"), [0.0] * 160])
def test_audio_argument_errors(vad_model, audio):
    vad = veq_sdk.Vad(vad_model, ProcessorConfig(16000, 160))
    with pytest.raises(TypeError) as excinfo:
        vad.process(audio)
    assert excinfo.value.__notes__ == ["while processing 'audio'"]


def test_model_kinds_and_constructor_arguments(processing_models, vad_model):
    for kind in ("dfn", "passthrough", "analysis"):
        with pytest.raises(veq_sdk.ModelTypeUnsupportedError):
            veq_sdk.Vad(processing_models[kind])
    with pytest.raises(veq_sdk.InternalError):
        veq_sdk.Vad(vad_model, None, veq_sdk.OtelConfig(True, "x\0"))
    with pytest.raises(TypeError) as excinfo:
        veq_sdk.Vad(vad_model, config=veq_sdk.OtelConfig(True))
    assert excinfo.value.__notes__ == ["while processing 'config'"]
    veq_sdk.Vad(model=vad_model, otel_config=veq_sdk.OtelConfig(False, export_interval_ms=500))


def test_vad_context_parameters(vad_model):
    ctx = veq_sdk.Vad(vad_model).get_context()
    sens = VadParameter.Sensitivity
    # The model's VadConfig gives the initial values.
    assert ctx.get_parameter(sens) == pytest.approx(0.6)
    assert ctx.get_parameter(VadParameter.MinimumSpeechDuration) == pytest.approx(0.05)
    assert ctx.get_parameter(VadParameter.SpeechHoldDuration) == pytest.approx(0.03)
    ctx.set_parameter(sens, 0.5)
    ctx.set_parameter(sens, 1)
    for bad in (1.5, 1.01, -0.01, float("nan")):
        with pytest.raises(veq_sdk.ParameterOutOfRangeError):
            ctx.set_parameter(sens, bad)
    assert ctx.get_parameter(sens) == 1.0
    with pytest.raises(veq_sdk.ParameterOutOfRangeError):
        ctx.set_parameter(VadParameter.SpeechHoldDuration, 1e6)
    ctx.set_parameter(VadParameter.SpeechHoldDuration, 0.5)
    assert ctx.get_parameter(VadParameter.SpeechHoldDuration) == 0.5
    with pytest.raises(TypeError) as excinfo:
        ctx.set_parameter(ProcessorParameter.Bypass, 0.5)
    assert excinfo.value.__notes__ == ["while processing 'parameter'"]
    with pytest.raises(TypeError) as excinfo:
        ctx.set_parameter(sens, None)
    assert excinfo.value.__notes__ == ["while processing 'value'"]

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert ctx.parameter(sens) == ctx.get_parameter(sens)
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "parameter() is deprecated, use get_parameter() instead")]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            ctx.parameter(sens)


def test_terminate_session_and_contexts_outliving_the_vad(vad_model):
    vad = veq_sdk.Vad(vad_model, ProcessorConfig(16000, 160))
    ctx = vad.get_context()
    x = noise(1600)
    for i in range(0, 1600, 160):
        vad.process(x[i:i + 160])
    assert vad.terminate_session() is None
    deadline = time.monotonic() + 5.0
    while True:
        try:
            vad.process(x[:160])
        except veq_sdk.ProcessingNotAllowedError:
            break
        assert time.monotonic() < deadline
        time.sleep(0.001)
    # Refused calls publish nothing new.
    last = ctx.raw_vad_probability()
    for seed in range(3):
        with pytest.raises(veq_sdk.ProcessingNotAllowedError):
            vad.process(noise(160, seed=seed, scale=1.0))
        assert ctx.raw_vad_probability() == last
    second = vad.get_context()
    del vad
    gc.collect()
    assert ctx.raw_vad_probability() == last
    assert second.get_prediction_delay() == 160
    second.set_parameter(VadParameter.Sensitivity, 0.25)
    assert ctx.get_parameter(VadParameter.Sensitivity) == 0.25
    ctx.reset()
    assert second.is_speech_detected() is False


def test_borrow_conflict_while_processing_in_another_thread(vad_model):
    n = 16000 * 60
    vad = veq_sdk.Vad(vad_model, ProcessorConfig(16000, n, True))
    ctx = vad.get_context()
    x = noise(n)[::-1]
    started = threading.Event()
    t = threading.Thread(target=lambda: (started.set(), vad.process(x)))
    t.start()
    started.wait()
    errors = set()
    while t.is_alive():
        for call in (vad.get_context, vad.terminate_session):
            try:
                call()
            except RuntimeError as e:
                errors.add(str(e))
        ctx.raw_vad_probability()
    t.join()
    assert errors == {"Already mutably borrowed", "Already borrowed"}


def test_class_shapes():
    with pytest.raises(TypeError):
        veq_sdk.VadContext()
    for cls in (veq_sdk.Vad, veq_sdk.VadContext):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert veq_sdk.Vad.__text_signature__ == "(model, config=None, otel_config=None)"
    assert veq_sdk.Vad.__doc__.startswith("Voice activity detector backed by a dedicated VAD model.")
    assert veq_sdk.VadContext.__doc__.startswith("Thread-safe context for a Vad.\n\n")
    assert veq_sdk.VadContext.parameter.__doc__ == "Deprecated: Use get_parameter instead."
    assert veq_sdk.Vad.process.__doc__ is None
    assert veq_sdk.VadContext.raw_vad_probability.__doc__ == (
        "Returns the VAD model's raw speech probability without SDK post-processing.")
