import numpy as np
import pytest

import veq_sdk

PP = veq_sdk.ProcessorParameter
VP = veq_sdk.VadParameter


def test_processor_config_fields_and_repr():
    c = veq_sdk.ProcessorConfig(48000, 480)
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (48000, 480, False)
    assert repr(c) == "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)"
    c.variable_block_size = np.bool_(True)
    c.block_size = 2**64 - 1
    assert repr(c) == f"ProcessorConfig(sample_rate=48000, block_size={2**64 - 1}, variable_block_size=true)"
    assert veq_sdk.ProcessorConfig(0, 1).sample_rate == 0
    assert veq_sdk.ProcessorConfig(500000, 1).sample_rate == 500000
    assert veq_sdk.ProcessorConfig(48000, 480) != veq_sdk.ProcessorConfig(48000, 480)


@pytest.mark.parametrize("args, error, param", [
    ((-1, 480), OverflowError, "sample_rate"),
    ((2**32, 480), OverflowError, "sample_rate"),
    ((48000.0, 480), TypeError, "sample_rate"),
    ((48000, -1), OverflowError, "block_size"),
    ((48000, 480, 1), TypeError, "variable_block_size"),
    ((48000, 480, None), TypeError, "variable_block_size"),
])
def test_processor_config_conversion_errors(args, error, param):
    with pytest.raises(error) as info:
        veq_sdk.ProcessorConfig(*args)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_failed_setter_leaves_value():
    c = veq_sdk.ProcessorConfig(48000, 480)
    with pytest.raises(TypeError):
        c.variable_block_size = 1
    with pytest.raises(OverflowError):
        c.sample_rate = 2**32
    assert (c.sample_rate, c.variable_block_size) == (48000, False)


def test_optimal(model_16k, model_48k):
    c = veq_sdk.ProcessorConfig.optimal(model_16k)
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (16000, 160, False)
    c = veq_sdk.ProcessorConfig.optimal(model_48k, 44100)
    assert (c.sample_rate, c.block_size) == (44100, 441)
    c = veq_sdk.ProcessorConfig.optimal(model_48k, block_size=512)
    assert (c.sample_rate, c.block_size) == (48000, 512)
    c = veq_sdk.ProcessorConfig.optimal(model=model_16k, sample_rate=None, block_size=None, variable_block_size=True)
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (16000, 160, True)
    with pytest.raises(TypeError) as info:
        veq_sdk.ProcessorConfig.optimal(model_16k, variable_block_size=None)
    assert info.value.__notes__ == ["while processing 'variable_block_size'"]


def test_otel_config():
    o = veq_sdk.OtelConfig(True)
    assert (o.enable, o.session_id, o.export_interval_ms) == (True, None, 0)
    assert repr(o) == "OtelConfig(enable=true, session_id=None, export_interval_ms=0)"
    o = veq_sdk.OtelConfig(False, "abc", 1000)
    assert repr(o) == 'OtelConfig(enable=false, session_id=Some("abc"), export_interval_ms=1000)'
    o.session_id = 'a"b\\c\n'
    assert repr(o) == 'OtelConfig(enable=false, session_id=Some("a\\"b\\\\c\\n"), export_interval_ms=1000)'
    with pytest.raises(TypeError):
        o.session_id = 5
    assert o.session_id == 'a"b\\c\n'
    o.session_id = None
    assert o.session_id is None
    with pytest.raises(TypeError) as info:
        veq_sdk.OtelConfig(1)
    assert info.value.__notes__ == ["while processing 'enable'"]
    with pytest.raises(OverflowError):
        veq_sdk.OtelConfig(True, export_interval_ms=2**32)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'enable'"):
        veq_sdk.OtelConfig()


def test_class_docs():
    assert veq_sdk.ProcessorConfig.__text_signature__ == "(sample_rate, block_size, variable_block_size=False)"
    assert veq_sdk.ProcessorConfig.__doc__.startswith("Audio configuration passed to Processor.initialize()")
    assert veq_sdk.OtelConfig.__text_signature__ == "(enable, session_id=None, export_interval_ms=0)"
    assert veq_sdk.ProcessorConfig.block_size.__doc__ == (
        "Number of samples provided to each processing call.\n"
        "Note that using a non-optimal block size increases latency.")
    assert veq_sdk.ProcessorParameter.__doc__ == "Configurable parameters for audio enhancement."
    assert veq_sdk.VadParameter.__doc__ == "Configurable parameters for voice activity detection."


@pytest.mark.parametrize("member, text, value", [
    (PP.Bypass, "ProcessorParameter.Bypass", 0),
    (PP.EnhancementLevel, "ProcessorParameter.EnhancementLevel", 1),
    (PP.VoiceGain, "ProcessorParameter.VoiceGain", 2),
    (VP.SpeechHoldDuration, "VadParameter.SpeechHoldDuration", 0),
    (VP.Sensitivity, "VadParameter.Sensitivity", 1),
    (VP.MinimumSpeechDuration, "VadParameter.MinimumSpeechDuration", 2),
])
def test_enum_members(member, text, value):
    assert repr(member) == text
    assert int(member) == value
    assert member == value and value == member and not (member != value)
    assert member is getattr(type(member), text.split(".")[1])
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        [0, 1, 2][member]
    with pytest.raises(TypeError):
        member < value


def test_enum_comparisons():
    assert PP.Bypass == PP.Bypass and PP.Bypass != PP.EnhancementLevel
    assert PP.Bypass != VP.SpeechHoldDuration
    assert PP.Bypass == False  # noqa: E712
    assert PP.EnhancementLevel == True  # noqa: E712
    assert PP.Bypass != 0.0 and PP.Bypass != "0"
    assert PP.EnhancementLevel == np.int64(1)
    assert PP.Bypass != 2**70
    with pytest.raises(TypeError):
        PP.Bypass < PP.EnhancementLevel
    with pytest.raises(TypeError):
        VP()
    with pytest.raises(TypeError):
        {PP.Bypass}
