import asyncio
import gc
import threading
import time
import warnings

import numpy as np
import pytest

import veq_sdk
from veq_sdk import ProcessorConfig, ProcessorParameter, VadParameter
from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model


def noise(n, seed=0):
    return (np.random.default_rng(seed).standard_normal(n) * 0.1).astype(np.float32)


def run_blocks(processor, signal, block):
    out = [processor.process(signal[i:i + block]) for i in range(0, len(signal) - block + 1, block)]
    return np.concatenate(out)


def note_of(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def wait_until_refused(obj, block):
    # The session ends on the telemetry thread shortly after the end signal.
    deadline = time.monotonic() + 5.0
    while True:
        try:
            obj.process(block)
        except veq_sdk.ProcessingNotAllowedError:
            return
        assert time.monotonic() < deadline, "processing still allowed after terminate_session"
        time.sleep(0.001)


@pytest.fixture
def dfn(processing_models):
    return processing_models["dfn"]


CONFIGS = [(16000, 160, False), (48000, 480, False), (44100, 441, False), (8000, 256, False),
           (16000, 512, False), (16000, 100, True)]


@pytest.mark.parametrize("rate,block,variable", CONFIGS)
def test_process_output_and_bypass_delay(dfn, rate, block, variable):
    x = noise(rate)
    original = x.copy()
    enhanced = veq_sdk.Processor(dfn, ProcessorConfig(rate, block, variable))
    first = enhanced.process(x[:block])
    assert first.dtype == np.float32 and first.ndim == 1 and first.shape == (block,)
    assert first.flags.writeable and first.flags.c_contiguous
    # The result owns the processed buffer through a base object, not through another array.
    assert first.base is not None and not isinstance(first.base, np.ndarray)
    full = np.concatenate([first, run_blocks(enhanced, x[block:], block)])
    np.testing.assert_array_equal(x, original)
    assert np.all(np.isfinite(full))

    bypassed = veq_sdk.Processor(dfn, ProcessorConfig(rate, block, variable))
    ctx = bypassed.get_context()
    ctx.set_parameter(ProcessorParameter.Bypass, 1.0)
    by = run_blocks(bypassed, x, block)
    d = ctx.get_audio_delay()
    n = len(by)
    assert 0 < d < n
    np.testing.assert_array_equal(by[:d], 0.0)
    np.testing.assert_array_equal(by[d:], x[:n - d])

    level0 = veq_sdk.Processor(dfn, ProcessorConfig(rate, block, variable))
    level0.get_context().set_parameter(ProcessorParameter.EnhancementLevel, 0.0)
    np.testing.assert_array_equal(run_blocks(level0, x, block), by)
    # The random network does change the signal at full level.
    assert np.abs(full[:n] - by).max() > 1e-3


def test_audio_delay_before_and_after_initialize(dfn):
    p = veq_sdk.Processor(dfn)
    ctx = p.get_context()
    energy = p.get_energy_vad_context()
    # Model rate: FFT size - hop + lookahead * hop.
    assert ctx.get_audio_delay() == 320 == energy.get_prediction_delay()
    p.initialize(ProcessorConfig(48000, 480))
    assert ctx.get_audio_delay() == 960 == energy.get_prediction_delay()
    p.initialize(ProcessorConfig(16000, 512))
    assert ctx.get_audio_delay() > 320
    assert ctx.get_audio_delay() == energy.get_prediction_delay()


def test_strided_inputs_are_read_in_logical_order(dfn):
    x = noise(3200, seed=1)
    backing = noise(6400, seed=2)
    backing[::2] = x
    reversed_view = x[::-1]
    assert reversed_view.strides[0] < 0
    cases = [(reversed_view, np.ascontiguousarray(reversed_view)), (backing[::2], x.copy())]
    for view, contiguous in cases:
        before = view.copy()
        a = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
        b = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
        for i in range(0, 3200, 160):
            out = a.process(view[i:i + 160])
            assert out.flags.c_contiguous
            np.testing.assert_array_equal(out, b.process(contiguous[i:i + 160]))
        np.testing.assert_array_equal(view, before)


def test_float32_equivalent_dtypes_are_accepted(dfn):
    p = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    x = noise(160)
    assert p.process(x.astype("<f4")).dtype == np.float32
    readonly = x.copy()
    readonly.flags.writeable = False
    p.process(readonly)


@pytest.mark.parametrize("audio", [
    np.zeros(160, np.float64),
    np.zeros((1, 160), np.float32),
    np.zeros(160, ">f4"),
    np.zeros(160, np.int32),
    [0.0] * 160,
    None,
], ids=["float64", "2d", "big-endian", "int32", "list", "none"])
def test_audio_argument_errors(dfn, audio):
    p = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    with pytest.raises(TypeError) as excinfo:
        p.process(audio)
    assert note_of(excinfo) == ["while processing 'audio'"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'samples'"):
        p.process(samples=np.zeros(160, np.float32))


def test_block_length_checks(dfn):
    fixed = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    for n in (0, 1, 159, 161):
        with pytest.raises(veq_sdk.AudioConfigMismatchError):
            fixed.process(np.zeros(n, np.float32))
    variable = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160, True))
    for n in (0, 1, 100, 160):
        assert variable.process(np.zeros(n, np.float32)).shape == (n,)
    with pytest.raises(veq_sdk.AudioConfigMismatchError):
        variable.process(np.zeros(161, np.float32))


def test_not_initialized_and_failed_initialize(dfn):
    p = veq_sdk.Processor(dfn)
    with pytest.raises(veq_sdk.NotInitializedError):
        p.process(np.zeros(160, np.float32))
    with pytest.raises(veq_sdk.NotInitializedError):
        p.process(noise(320)[::2])
    p.initialize(ProcessorConfig(16000, 160))
    p.process(np.zeros(160, np.float32))
    with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
        p.initialize(ProcessorConfig(500000, 160))
    # The core is uninitialised again until a successful initialize.
    with pytest.raises(veq_sdk.NotInitializedError):
        p.process(np.zeros(160, np.float32))
    p.initialize(config=ProcessorConfig(16000, 160))
    p.process(np.zeros(160, np.float32))


@pytest.mark.parametrize("kind,cls", [("passthrough", veq_sdk.Processor), ("dfn_vad", veq_sdk.Vad)])
def test_blocks_longer_than_a_minute_are_refused(processing_models, kind, cls):
    model = processing_models[kind]
    for block in (48000 * 60 + 1, 2**30, 2**31, 2**64 - 1):
        with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
            cls(model, ProcessorConfig(48000, block))
    obj = cls(model, ProcessorConfig(48000, 48000 * 60, True))
    obj.process(np.zeros(4800, np.float32))


async def initialize_async(obj, config):
    await obj.initialize_async(config)


CONFIGURE = {
    "Processor": lambda models, config: veq_sdk.Processor(models["passthrough"], config),
    "Processor.initialize": lambda models, config: veq_sdk.Processor(models["passthrough"]).initialize(config),
    "Vad": lambda models, config: veq_sdk.Vad(models["dfn_vad"], config),
    "ProcessorAsync": lambda models, config: veq_sdk.ProcessorAsync(models["passthrough"], config),
    "VadAsync.initialize_async":
        lambda models, config: asyncio.run(initialize_async(veq_sdk.VadAsync(models["dfn_vad"]), config)),
    "Collector.initialize": lambda models, config: veq_sdk.analyzer_pair(models["crnn"])[0].initialize(config),
}


@pytest.mark.parametrize("configure", sorted(CONFIGURE))
def test_refused_configurations_say_what_is_allowed(processing_models, tmp_path, configure):
    path = str(tmp_path / "crnn.veqmodel")
    write_model(path, ModelSection(id="crnn", network=random_network("audio_insight_crnn"),
                                   metadata=example_metadata("analysis", example_stft(16000, 512, 160))))
    models = dict(processing_models, crnn=veq_sdk.Model.from_file(path))
    fixed = "Audio configuration (sample_rate, block_size) is not supported by the model"
    cases = [
        (0, 160, "sample rate 0 Hz is outside 8000-192000 Hz"),
        (7999, 160, "sample rate 7999 Hz is outside 8000-192000 Hz"),
        (192001, 160, "sample rate 192001 Hz is outside 8000-192000 Hz"),
        (8000, 8000 * 60 + 1, "block size 480001 is longer than 60 s at 8000 Hz"),
    ]
    for rate, block, cause in cases:
        with pytest.raises(veq_sdk.AudioConfigUnsupportedError) as excinfo:
            CONFIGURE[configure](models, ProcessorConfig(rate, block))
        # The class's fixed text, which callers match on; the cause rides along as a note.
        assert (str(excinfo.value), excinfo.value.message, excinfo.value.args) == (fixed, fixed, (fixed,))
        assert note_of(excinfo) == [cause]


def test_constructor_failures(processing_models, dfn):
    with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
        veq_sdk.Processor(dfn, ProcessorConfig(0, 160))
    for kind in ("dfn_vad", "analysis"):
        with pytest.raises(veq_sdk.ModelTypeUnsupportedError):
            veq_sdk.Processor(processing_models[kind])
    with pytest.raises(veq_sdk.InternalError) as excinfo:
        veq_sdk.Processor(dfn, otel_config=veq_sdk.OtelConfig(False, session_id="a\0b"))
    assert str(excinfo.value) == "Internal error occurred. Contact support."
    with pytest.raises(TypeError, match="^'None' is not an instance of 'Model'") as excinfo:
        veq_sdk.Processor(None)
    assert note_of(excinfo) == ["while processing 'model'"]
    with pytest.raises(TypeError, match="^'tuple' object is not an instance of 'ProcessorConfig'") as excinfo:
        veq_sdk.Processor(dfn, (16000, 160))
    assert note_of(excinfo) == ["while processing 'config'"]
    with pytest.raises(TypeError) as excinfo:
        veq_sdk.Processor(dfn, None, veq_sdk.ProcessorConfig(16000, 160))
    assert note_of(excinfo) == ["while processing 'otel_config'"]
    with pytest.raises(TypeError, match=r"^Processor.__new__\(\) missing 1 required positional argument: 'model'$"):
        veq_sdk.Processor()
    with pytest.raises(TypeError, match=r"^Processor.__new__\(\) takes from 1 to 3 positional arguments"):
        veq_sdk.Processor(dfn, None, None, None)
    veq_sdk.Processor(model=dfn, config=ProcessorConfig(16000, 160),
                      otel_config=veq_sdk.OtelConfig(False, "session", 1000))


def test_processor_outlives_its_model_object(tmp_path):
    from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model
    path = str(tmp_path / "dfn.veqmodel")
    write_model(path, ModelSection(id="dfn-own", network=random_network("dfn", seed=3),
                                   metadata=example_metadata("enhancement", example_stft(16000, 320, 160))))
    model = veq_sdk.Model.from_file(path)
    p = veq_sdk.Processor(model, ProcessorConfig.optimal(model))
    del model
    gc.collect()
    assert p.process(noise(160)).shape == (160,)


def test_contexts_outlive_their_processor(dfn):
    p = veq_sdk.Processor(dfn, ProcessorConfig(48000, 480))
    ctx = p.get_context()
    energy = p.get_energy_vad_context()
    ctx.set_parameter(ProcessorParameter.EnhancementLevel, 0.25)
    energy.set_parameter(VadParameter.Sensitivity, 9.0)
    del p
    gc.collect()
    assert ctx.get_parameter(ProcessorParameter.EnhancementLevel) == 0.25
    assert ctx.get_audio_delay() == 960
    ctx.set_parameter(ProcessorParameter.Bypass, 1.0)
    assert ctx.get_parameter(ProcessorParameter.Bypass) == 1.0
    ctx.reset()
    assert energy.get_parameter(VadParameter.Sensitivity) == 9.0
    assert energy.get_prediction_delay() == 960
    assert energy.is_speech_detected() is False
    energy.reset()


def test_get_context_returns_distinct_objects_for_one_processor(dfn):
    p = veq_sdk.Processor(dfn)
    a, b = p.get_context(), p.get_context()
    assert a is not b
    a.set_parameter(ProcessorParameter.EnhancementLevel, 0.5)
    assert b.get_parameter(ProcessorParameter.EnhancementLevel) == 0.5
    e1, e2 = p.get_energy_vad_context(), p.get_energy_vad_context()
    e1.set_parameter(VadParameter.MinimumSpeechDuration, 0.2)
    assert e2.get_parameter(VadParameter.MinimumSpeechDuration) == pytest.approx(0.2)


def test_processor_context_parameters(dfn):
    ctx = veq_sdk.Processor(dfn).get_context()
    level = ProcessorParameter.EnhancementLevel
    ctx.set_parameter(level, 0.75)
    for bad in (1.5, -0.1, float("nan")):
        with pytest.raises(veq_sdk.ParameterOutOfRangeError):
            ctx.set_parameter(level, bad)
    assert ctx.get_parameter(level) == 0.75
    ctx.set_parameter(ProcessorParameter.Bypass, 0.3)
    assert ctx.get_parameter(ProcessorParameter.Bypass) == 1.0
    ctx.set_parameter(ProcessorParameter.Bypass, 0)
    assert ctx.get_parameter(ProcessorParameter.Bypass) == 0.0
    ctx.set_parameter(parameter=ProcessorParameter.Bypass, value=True)
    assert ctx.get_parameter(parameter=ProcessorParameter.Bypass) == 1.0

    with pytest.raises(TypeError) as excinfo:
        ctx.set_parameter(1, 0.5)
    assert note_of(excinfo) == ["while processing 'parameter'"]
    with pytest.raises(TypeError) as excinfo:
        ctx.get_parameter(VadParameter.Sensitivity)
    assert note_of(excinfo) == ["while processing 'parameter'"]
    # The value is extracted before the VoiceGain shortcut.
    with pytest.raises(TypeError) as excinfo:
        ctx.set_parameter(ProcessorParameter.VoiceGain, "loud")
    assert note_of(excinfo) == ["while processing 'value'"]


def test_voice_gain_and_deprecated_parameter_warn(dfn):
    ctx = veq_sdk.Processor(dfn).get_context()
    ctx.set_parameter(ProcessorParameter.EnhancementLevel, 0.5)
    voice = "ProcessorParameter.VoiceGain is deprecated and has no effect"
    old = "parameter() is deprecated, use get_parameter() instead"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert ctx.set_parameter(ProcessorParameter.VoiceGain, 0.3) is None
        assert ctx.get_parameter(ProcessorParameter.VoiceGain) == 1.0
        assert ctx.parameter(ProcessorParameter.VoiceGain) == 1.0
        assert ctx.parameter(ProcessorParameter.EnhancementLevel) == 0.5
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, voice), (DeprecationWarning, voice),
        (DeprecationWarning, old), (DeprecationWarning, voice), (DeprecationWarning, old)]
    assert caught[0].filename == __file__
    assert ctx.get_parameter(ProcessorParameter.EnhancementLevel) == 0.5
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="VoiceGain"):
            ctx.get_parameter(ProcessorParameter.VoiceGain)
        with pytest.raises(DeprecationWarning, match=r"parameter\(\) is deprecated"):
            ctx.parameter(ProcessorParameter.EnhancementLevel)


def test_energy_vad_context_parameters(dfn):
    p = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    energy = p.get_energy_vad_context()
    assert energy.is_speech_detected() is False
    sens = VadParameter.Sensitivity
    energy.set_parameter(sens, 15.0)
    energy.set_parameter(sens, 1)
    for bad in (0.5, 15.5, float("nan")):
        with pytest.raises(veq_sdk.ParameterOutOfRangeError):
            energy.set_parameter(sens, bad)
    assert energy.get_parameter(sens) == 1.0
    hold = VadParameter.SpeechHoldDuration
    energy.set_parameter(hold, 0.0)
    with pytest.raises(veq_sdk.ParameterOutOfRangeError):
        energy.set_parameter(hold, 1e6)
    with pytest.raises(veq_sdk.ParameterOutOfRangeError):
        energy.set_parameter(VadParameter.MinimumSpeechDuration, 1.01)
    with pytest.raises(TypeError) as excinfo:
        energy.set_parameter(ProcessorParameter.Bypass, 1.0)
    assert note_of(excinfo) == ["while processing 'parameter'"]
    assert not hasattr(energy, "parameter")

    # Loud input with the most sensitive threshold is detected as speech; reset clears it at once.
    energy.set_parameter(sens, 15.0)
    energy.set_parameter(VadParameter.MinimumSpeechDuration, 0.0)
    loud = noise(16000) * 5
    for i in range(0, 16000, 160):
        p.process(loud[i:i + 160])
    assert energy.is_speech_detected() is True
    energy.reset()
    assert energy.is_speech_detected() is False


def test_terminate_session_refuses_processing(dfn):
    p = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    block = noise(160)
    p.process(block)
    assert p.terminate_session() is None
    wait_until_refused(p, block)
    with pytest.raises(veq_sdk.ProcessingNotAllowedError):
        p.process(block)
    p.terminate_session()
    ctx = p.get_context()
    assert ctx.get_audio_delay() == 320
    p.get_energy_vad_context()


def test_borrow_conflicts_while_processing_in_another_thread(processing_models):
    # A long variable block keeps the first thread inside process with the interpreter lock
    # released; calls into the same object meanwhile fail at once instead of waiting.
    n = 16000 * 60
    p = veq_sdk.Processor(processing_models["dfn"], ProcessorConfig(16000, n, True))
    ctx = p.get_context()
    x = noise(n)
    started = threading.Event()
    result = {}

    def work():
        started.set()
        result["out"] = p.process(x)

    t = threading.Thread(target=work)
    t.start()
    started.wait()
    errors = set()
    context_calls = 0
    while t.is_alive():
        for call in (p.get_context, lambda: p.process(x[:10])):
            try:
                call()
            except RuntimeError as e:
                errors.add(str(e))
        ctx.set_parameter(ProcessorParameter.EnhancementLevel, 1.0)
        context_calls += 1
    t.join()
    assert errors == {"Already mutably borrowed", "Already borrowed"}
    assert context_calls > 1
    assert result["out"].shape == (n,)
    p.get_context()


def test_borrow_conflict_with_hook(hooks, dfn):
    p = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    t = threading.Thread(target=hooks._hold_borrow, args=(p, 0.5, True))
    t.start()
    time.sleep(0.1)
    try:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            p.process(np.zeros(160, np.float32))
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            p.terminate_session()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            p.get_context()
    finally:
        t.join()
    p.process(np.zeros(160, np.float32))


def test_class_shapes():
    for cls in (veq_sdk.ProcessorContext, veq_sdk.EnergyVadContext):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "veq_sdk"
    for cls in (veq_sdk.Processor, veq_sdk.ProcessorContext, veq_sdk.EnergyVadContext):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert veq_sdk.Processor.__text_signature__ == "(model, config=None, otel_config=None)"
    assert veq_sdk.Processor.__doc__.startswith("High-level wrapper for the Veqsonic audio enhancement processor.")
    assert veq_sdk.Processor.process.__text_signature__ == "($self, audio)"
    assert veq_sdk.Processor.process.__doc__ is None
    assert veq_sdk.ProcessorContext.__doc__ == (
        "Context for managing processor state and parameters.\n\nCreated via Processor.get_context().")
    assert veq_sdk.ProcessorContext.parameter.__doc__ == "Deprecated: Use get_parameter instead"
    assert veq_sdk.ProcessorContext.get_audio_delay.__doc__.startswith(
        "Returns the delay applied to the audio in samples for the current audio configuration.")
    assert veq_sdk.EnergyVadContext.set_parameter.__text_signature__ == "($self, parameter, value)"
    with pytest.raises(TypeError):
        veq_sdk.Processor.process(veq_sdk.OtelConfig(True), np.zeros(1, np.float32))


def test_input_reference_is_released_on_every_path(dfn):
    import sys
    p = veq_sdk.Processor(dfn, ProcessorConfig(16000, 160))
    unready = veq_sdk.Processor(dfn)
    x = noise(320)[::2]
    before = sys.getrefcount(x)
    p.process(x)
    for call in (lambda: p.process(noise(10)), lambda: unready.process(x)):
        with pytest.raises((veq_sdk.AudioConfigMismatchError, veq_sdk.NotInitializedError)):
            call()
    assert sys.getrefcount(x) == before
