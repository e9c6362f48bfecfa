"""What the module does with input no ordinary audio holds (NaN, infinities, absurd magnitudes) and
with model files whose arena sizes or weights cannot work."""

import os
import re
import struct

import numpy as np
import pytest
import soundfile as sf

import veq_sdk
from veqtools.encoder import encode_section_versioned
from veqtools.quantize import narrow_section
from veqtools.reader import read_model_bytes
from veqtools.veqmodel import (ElementType, ModelSection, example_metadata, example_stft, frame_container,
                               random_dfn3, random_network, scale_weights, write_model)

from conftest import ROOT

MODELS = os.path.join(ROOT, "models")
FIXTURES = os.path.join(ROOT, "tests", "python", "fixtures")
BAD_SAMPLES = [1e30, -1e30, np.inf, -np.inf, np.nan]


@pytest.fixture(scope="module")
def noisy_speech():
    return np.load(os.path.join(FIXTURES, "noisy_clips.npz"))["noisy"][1].astype(np.float32) / 32767


def at_rate(x, rate):
    t = np.arange(x.size * rate // 16000) * (16000 / rate)
    return np.interp(t, np.arange(x.size), x).astype(np.float32)


def enhance(model, x, rate):
    block = rate // 100
    proc = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(rate, block))
    out = np.concatenate([proc.process(x[i:i + block]) for i in range(0, x.size // block * block, block)])
    return out, proc.get_context().get_audio_delay()


# One bad sample in noisy speech, through each shipped enhancement model at its own rate: the
# output stays finite and below full scale (the clean output peaks near 0.3), and one window (20 ms,
# both models' transform length) after the bad sample has left the delay line, the output is back
# at the level of the clean run.
@pytest.mark.parametrize("model_file,rate", [("enhancement.veqmodel", 16000), ("enhancement-48k.veqmodel", 48000)])
def test_a_bad_sample_gives_no_burst_and_is_over_within_one_window(noisy_speech, model_file, rate):
    model = veq_sdk.Model.from_file(os.path.join(MODELS, model_file))
    x = at_rate(noisy_speech, rate)
    clean, delay = enhance(model, x, rate)
    window = rate // 50
    for bad in BAD_SAMPLES:
        for at in (x.size // 3 + 7, 2 * x.size // 3):
            y = x.copy()
            y[at] = bad
            out, _ = enhance(model, y, rate)
            assert np.isfinite(out).all(), (bad, at)
            assert np.abs(out).max() < 1.0, (bad, at)
            after = slice(at + delay + window, None)
            assert np.abs(out[after]).max() <= 1.05 * np.abs(clean[after]).max(), (bad, at)
            err = out[after] - clean[after]
            assert np.sqrt(np.mean(err ** 2)) < 0.1 * np.sqrt(np.mean(clean[after] ** 2)), (bad, at)


# The light model (16 kHz) at device rates around its own, on the demo clip's speech: below 16 kHz
# the band above the device's used to reach the network empty to the last bit, and one clamped
# sample then came out as a burst of up to 3.2 at 8 kHz (1.0 at 11025 Hz). The output stays finite,
# below full scale and near the clean run's peak (about 0.27) at a few places in the speech. At
# 8 kHz one sample spans two of the network's, whose clicks it passes in part, so the bound leaves
# room for the 0.54 measured there.
@pytest.mark.parametrize("rate", [8000, 11025, 16000, 22050])
def test_a_bad_sample_gives_no_burst_around_the_light_models_rate(rate):
    model = veq_sdk.Model.from_file(os.path.join(MODELS, "enhancement-q8.veqmodel"))
    speech, demo_rate = sf.read(os.path.join(MODELS, "demo", "noisy.wav"), dtype="float32")
    assert demo_rate == 16000
    x = at_rate(speech[:4 * 16000], rate)
    clean, _ = enhance(model, x, rate)
    peaks = []
    for at in (rate + 7, 3 * rate // 2, 5 * rate // 2 + 3):
        for bad in (1e30, -1e30):
            y = x.copy()
            y[at] = bad
            out, _ = enhance(model, y, rate)
            assert np.isfinite(out).all(), (bad, at)
            peaks.append(np.abs(out).max())
    assert max(peaks) < min(1.0, 2.5 * np.abs(clean).max()), (peaks, np.abs(clean).max())


# Samples within the bound reach the networks unchanged: loud but ordinary audio (+12 dBFS peaks)
# is enhanced exactly as before, only its level differs.
def test_loud_ordinary_audio_is_not_clamped(noisy_speech):
    model = veq_sdk.Model.from_file(os.path.join(MODELS, "enhancement.veqmodel"))
    proc = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(16000, 160))
    proc.get_context().set_parameter(veq_sdk.ProcessorParameter.Bypass, 1.0)
    x = noisy_speech * (4.0 / np.abs(noisy_speech).max())
    out = np.concatenate([proc.process(x[i:i + 160]) for i in range(0, x.size // 160 * 160, 160)])
    delay = proc.get_context().get_audio_delay()
    np.testing.assert_array_equal(out[delay:], x[:out.size - delay])


def test_bad_samples_in_bypass_leave_as_zero_or_the_bound():
    model = veq_sdk.Model.from_file(os.path.join(MODELS, "enhancement.veqmodel"))
    proc = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(16000, 160))
    proc.get_context().set_parameter(veq_sdk.ProcessorParameter.Bypass, 1.0)
    x = np.zeros(1600, np.float32)
    x[[10, 20, 30, 40, 50, 60, 70]] = [np.nan, np.inf, -np.inf, 1e30, -1e30, 8.0, -7.5]
    out = np.concatenate([proc.process(x[i:i + 160]) for i in range(0, x.size, 160)])
    delay = proc.get_context().get_audio_delay()
    np.testing.assert_array_equal(out[delay + np.array([10, 20, 30, 40, 50, 60, 70])],
                                  [0.0, 0.0, 0.0, 8.0, -8.0, 8.0, -7.5])


# The VAD takes the same input: its probabilities stay numbers, and its decisions are those of the
# clean run again once the speech hold after the bad sample has run out.
@pytest.mark.parametrize("model_file,rate", [("vad.veqmodel", 16000), ("deepfilternet3-vad.veqmodel", 48000)])
def test_vad_recovers_from_a_bad_sample(noisy_speech, model_file, rate):
    model = veq_sdk.Model.from_file(os.path.join(MODELS, model_file))
    x = at_rate(noisy_speech, rate)
    block = rate // 100

    def decide(y):
        vad = veq_sdk.Vad(model, veq_sdk.ProcessorConfig(rate, block))
        ctx = vad.get_context()
        probabilities, decisions = [], []
        for i in range(0, y.size // block * block, block):
            vad.process(y[i:i + block])
            probabilities.append(ctx.raw_vad_probability())
            decisions.append(ctx.is_speech_detected())
        return np.array(probabilities), np.array(decisions)

    _, clean = decide(x)
    at = x.size // 2 + 3
    for bad in BAD_SAMPLES:
        y = x.copy()
        y[at] = bad
        p, d = decide(y)
        assert np.isfinite(p).all() and ((p >= 0) & (p <= 1)).all(), bad
        settled = (at + rate // 2) // block  # half a second on: past the window and the speech hold
        np.testing.assert_array_equal(d[settled:], clean[settled:], err_msg=str(bad))


def test_analysis_scores_stay_numbers_with_bad_samples(noisy_speech):
    model = veq_sdk.Model.from_file(os.path.join(MODELS, "analysis.veqmodel"))
    x = np.tile(noisy_speech, 3)
    for bad in BAD_SAMPLES:
        y = x.copy()
        y[x.size // 2] = bad
        for r in veq_sdk.FileAnalyzer(model).analyze(y, 16000):
            scores = [r.risk_score, r.speaker_reverb, r.speaker_loudness, r.interfering_speech, r.noise,
                      r.codec_degradation, r.packet_loss]
            assert np.isfinite(scores).all(), (bad, r)


def dfn_model(path, **arenas):
    write_model(str(path), ModelSection(id="dfn", network=random_network("dfn"),
                                        metadata=example_metadata("enhancement", example_stft(16000, 320, 160)),
                                        **arenas))
    return veq_sdk.Model.from_file(str(path))


# Arena sizes too small for the network are refused when the processor is created, naming them,
# rather than failing every call to process as an internal error.
@pytest.mark.parametrize("size", [0, 1, 64, 256])
def test_arenas_too_small_refuse_the_processor(tmp_path, size):
    model = dfn_model(tmp_path / "small.veqmodel", bump_arena_size=size, stack_arena_size=size, heap_arena_size=size)
    with pytest.raises(veq_sdk.ModelInvalidError) as info:
        veq_sdk.Processor(model, veq_sdk.ProcessorConfig(16000, 160))
    # The message stays the class's fixed text; the cause is a note beside it.
    assert str(info.value) == "The model file is invalid or corrupted. Verify the file is correct."
    cause = "\n".join(getattr(info.value, "__notes__", []))
    assert f"bump {size}, stack {size}, heap {size} bytes" in cause and "Failed to allocate" in cause
    # The next refusal of another kind carries no stale cause.
    with pytest.raises(veq_sdk.FileSystemError) as other:
        veq_sdk.Model.from_file(str(tmp_path / "missing.veqmodel"))
    assert "Failed to allocate" not in "\n".join(getattr(other.value, "__notes__", []))


# A weight that is not a number would make every output sample NaN: the file is refused when it is
# loaded, naming the tensor.
@pytest.mark.parametrize("value,shown", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_non_finite_weights_refuse_the_model(tmp_path, value, shown):
    network = random_network("dfn")
    network.params.erb_decoder.level_conv3.conv.weight[1, 2] = value
    path = tmp_path / "bad.veqmodel"
    write_model(str(path), ModelSection(id="dfn", network=network,
                                        metadata=example_metadata("enhancement", example_stft(16000, 320, 160))))
    with pytest.raises(veq_sdk.ModelInvalidError) as info:
        veq_sdk.Model.from_file(str(path))
    assert str(info.value) == "The model file is invalid or corrupted. Verify the file is correct."
    assert any(f"Conv2dParams.weight holds a non-finite value ({shown}) at element" in note
               for note in info.value.__notes__)


def refusal_notes(path):
    with pytest.raises(veq_sdk.ModelInvalidError) as info:
        veq_sdk.Model.from_file(str(path))
    assert str(info.value) == "The model file is invalid or corrupted. Verify the file is correct."
    return "\n".join(info.value.__notes__)


def with_weight_bytes(data: bytes, change) -> bytes:
    """The model file with its weight region changed by change(bytearray, offsets of the narrow
    tensors) and framed again, checksums included."""
    section, _ = read_model_bytes(data)
    _, _, dump, version = encode_section_versioned(section)
    h = struct.unpack("<H", data[:2])[0]
    body = data[2 + h:]
    s = struct.unpack("<I", body[:4])[0]
    weights = bytearray(body[4 + s + (64 - ((h + s + 6) % 64)) % 64:])
    change(weights, [int(re.search(r" off=(\d+)", line).group(1)) for line in dump if " type=2 " in line])
    return frame_container(body[4:4 + s], bytes(weights), None, version)


# A weight the arithmetic cannot take (not finite once float32, or beyond 2^64 in magnitude, where
# its first product with an activation overflows and NaN follows) refuses the file when it is
# loaded, naming the tensor. An 8-bit block scale of 1e38 is finite, but 127 of it is not: the
# shipped 8-bit model with one such scale loaded, and nearly every output sample was NaN.
def test_weights_beyond_the_bound_refuse_the_model(tmp_path):
    def set_scale(weights, offsets):
        weights[offsets[0] + 512:offsets[0] + 516] = struct.pack("<f", 1e38)  # the first tile's first scale

    data = open(os.path.join(MODELS, "deepfilternet3-vad-q8.veqmodel"), "rb").read()
    (tmp_path / "q8.veqmodel").write_bytes(with_weight_bytes(data, set_scale))
    assert "holds an 8-bit block scale above 2^57 in magnitude (1e+38) at element 0" in \
        refusal_notes(tmp_path / "q8.veqmodel")

    stft = example_stft(16000, 320, 160)
    network = random_network("dfn", 1)
    network.params.erb_decoder.level_conv3.conv.weight[1, 2] = 1e30
    write_model(str(tmp_path / "f32.veqmodel"), ModelSection("f32", network, example_metadata("enhancement", stft)))
    assert "Conv2dParams.weight holds a value above 2^64 in magnitude (1e+30) at element" in \
        refusal_notes(tmp_path / "f32.veqmodel")

    network = random_dfn3(5)
    network.params.erb_decoder.embedding_gru.gru.layers[0].weight_hh[3, 4] = 1.7e38
    narrow, _ = narrow_section(ModelSection("bf16", network, example_metadata("enhancement")), ElementType.BF16,
                               min_elements=1)
    write_model(str(tmp_path / "bf16.veqmodel"), narrow)
    assert "GruLayerParams.weight_hh holds a value above 2^64 in magnitude (1.7" in \
        refusal_notes(tmp_path / "bf16.veqmodel")
    # At the bound itself, a weight still loads.
    network.params.erb_decoder.embedding_gru.gru.layers[0].weight_hh[3, 4] = 2.0 ** 64
    narrow, _ = narrow_section(ModelSection("bf16", network, example_metadata("enhancement")), ElementType.BF16,
                               min_elements=1)
    write_model(str(tmp_path / "bf16.veqmodel"), narrow)
    veq_sdk.Model.from_file(str(tmp_path / "bf16.veqmodel"))


# A batch norm's running variance below zero is impossible, and its square root made every output
# sample NaN: refused at load, in float32 and 8-bit files alike.
@pytest.mark.parametrize("etype", [None, ElementType.Q8], ids=["float32", "q8"])
def test_negative_running_variance_refuses_the_model(tmp_path, etype):
    network = random_network("dfn", 1)
    network.params.erb_decoder.level_conv3.norm.running_var[1] = -0.01
    section = ModelSection("bn", network, example_metadata("enhancement", example_stft(16000, 320, 160)))
    if etype is not None:
        section, done = narrow_section(section, etype, min_elements=1)
        assert done
    write_model(str(tmp_path / "bn.veqmodel"), section)
    assert "BatchNorm2dParams.running_var holds a negative variance (-0.01) at element 1" in \
        refusal_notes(tmp_path / "bn.veqmodel")


# A network whose output overflows (weights a billion times their size: within the bound, but
# every hop's output is NaN or infinite) gives the dry signal, the delayed input, for every hop.
def test_non_finite_hops_give_the_delayed_input(tmp_path, noisy_speech):
    network = random_network("dfn", 1)
    scale_weights(network, 1e9)
    write_model(str(tmp_path / "exploding.veqmodel"),
                ModelSection("exploding", network, example_metadata("enhancement", example_stft(16000, 320, 160))))
    out, delay = enhance(veq_sdk.Model.from_file(str(tmp_path / "exploding.veqmodel")), noisy_speech, 16000)
    np.testing.assert_array_equal(out[delay:], noisy_speech[:out.size - delay])
    assert not out[:delay].any()
