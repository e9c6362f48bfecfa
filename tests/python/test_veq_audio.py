"""veq_audio.enhance: a whole recording in one call, the same as the enhance tool gives for its file."""

import subprocess

import numpy as np
import pytest

import veq_audio
import veq_models
import veq_sdk
from conftest import write_enhancement_models, child_env, tool_command

sf = pytest.importorskip("soundfile")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return write_enhancement_models(tmp_path_factory.mktemp("veq_audio_models"), "audio", seed=4)


def noisy(frames, channels, rate, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    return np.stack([0.3 * np.sin(2 * np.pi * 200.0 * (c + 1) * t) + 0.05 * rng.standard_normal(frames)
                     for c in range(channels)], axis=1)


def tool_output(tmp_path, data, rate, *args):
    """What veq-enhance writes for `data` in a float WAV file, read back as float32."""
    src, out = tmp_path / "tool-in.wav", tmp_path / "tool-out.wav"
    sf.write(str(src), data, rate, subtype="FLOAT")
    r = subprocess.run([*tool_command("enhance"), str(src), str(out), "-q", *map(str, args)], capture_output=True,
                       text=True, timeout=300, env=child_env())
    assert r.returncode == 0, r.stderr
    return sf.read(str(out), dtype="float32", always_2d=True)[0]


# (channels, rate, model: None for the default, a name, an id or a fixture's file, level)
CASES = [
    (1, 16000, "dfn", 1.0),
    (2, 16000, "dfn", 0.6),
    (3, 44100, "dfn", 1.0),
    (1, 48000, None, 1.0),
    (2, 22050, "enhancement-q8", 1.0),
    (1, 8000, "veq-enhance-16k-q8", 0.5),
]


@pytest.mark.parametrize("channels,rate,model,level", CASES,
                         ids=[f"{c[0]}ch-{c[1]}-{c[2] or 'default'}-{c[3]}" for c in CASES])
def test_enhance_gives_what_the_tool_writes(tmp_path, models, channels, rate, model, level):
    data = noisy(int(rate * 0.7) + 13, channels, rate).astype(np.float32)  # not a whole number of blocks
    value = str(models[model]) if model in models else model
    got = veq_audio.enhance(data if channels > 1 else data[:, 0], rate, model=value, level=level)
    assert got.dtype == np.float32 and got.shape == (data.shape if channels > 1 else data.shape[:1])
    want = tool_output(tmp_path, data, rate, *(["--model", value] if value else []), "--level", level)
    np.testing.assert_array_equal(got.reshape(want.shape), want)
    # Each channel on its own processor: a channel alone comes out the same.
    for c in range(channels):
        np.testing.assert_array_equal(veq_audio.enhance(data[:, c], rate, model=value, level=level),
                                      got.reshape(want.shape)[:, c])


def test_output_is_aligned_as_long_and_bounded_as_the_tool_bounds(models):
    # At level 0 the passthrough model gives its input back: the delay is taken out, and the
    # input's bad samples come out as the tool makes them (doubles clipped before narrowing).
    data = noisy(16000 + 77, 2, 16000)
    data[[10, 20, 30, 40, 50], 0] = [1e300, -1e300, np.nan, np.inf, 9.0]
    got = veq_audio.enhance(data, 16000, model=str(models["passthrough"]), level=0.0)
    want = data.copy()
    want[[10, 20, 30, 40, 50], 0] = [8.0, -8.0, 0.0, 0.0, 8.0]
    want = want.astype(np.float32)
    np.testing.assert_array_equal(got, want)
    assert np.isnan(data[30, 0])  # the caller's array is left as it was
    # float64 and float32 of the same samples give the same.
    clean = noisy(8000, 1, 16000)[:, 0]
    np.testing.assert_array_equal(veq_audio.enhance(clean, 16000, model=str(models["dfn"])),
                                  veq_audio.enhance(clean.astype(np.float32), 16000, model=str(models["dfn"])))


def test_model_may_be_a_loaded_model_a_path_or_a_name(models):
    data = noisy(4000, 1, 16000)[:, 0]
    loaded = veq_sdk.Model.from_file(str(models["dfn"]))
    by_file = veq_audio.enhance(data, 16000, model=models["dfn"])  # a pathlib.Path
    np.testing.assert_array_equal(veq_audio.enhance(data, 16000, model=loaded), by_file)
    np.testing.assert_array_equal(veq_audio.enhance(data, 16000, model="enhancement-48k-q8"),
                                  veq_audio.enhance(data, 16000))  # the default


# (what is given, the exception, what its message says)
MISTAKES = [
    ("3-D", lambda: (np.zeros((100, 2, 2)), 16000), ValueError, "1-D (mono) or 2-D (frames x channels), not 3-D"),
    ("empty", lambda: (np.zeros(0), 16000), ValueError, "audio is empty"),
    ("no channels", lambda: (np.zeros((100, 0)), 16000), ValueError, "audio is empty"),
    ("channels x frames", lambda: (np.zeros((2, 16000)), 16000), ValueError, "give frames x channels"),
    ("strings", lambda: (np.array(["a", "b"]), 16000), TypeError, "must be float samples"),
    ("objects", lambda: ([None, 1.0], 16000), TypeError, "must be float samples"),
    ("integers", lambda: (np.zeros(100, np.int16), 16000), TypeError, "divide by their full scale"),
    ("rate too low", lambda: (np.zeros(100), 7999), ValueError, "rate 7999 Hz is outside 8000-192000 Hz"),
    ("rate too high", lambda: (np.zeros(100), 384000), ValueError, "rate 384000 Hz is outside 8000-192000 Hz"),
    ("rate not whole", lambda: (np.zeros(100), 16000.5), TypeError, "rate must be a whole number of Hz"),
    ("rate not a number", lambda: (np.zeros(100), "16k"), TypeError, "rate must be a whole number of Hz"),
]


@pytest.mark.parametrize("name,given,error,message", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_bad_input_is_one_clear_error(name, given, error, message):
    audio, rate = given()
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        veq_audio.enhance(audio, rate)


def test_bad_model_or_level_is_one_clear_error(models):
    audio = np.zeros(1000)
    with pytest.raises(ValueError, match="model 'vad' is a VAD model, not an enhancement model"):
        veq_audio.enhance(audio, 16000, model="vad")
    with pytest.raises(ValueError, match="model 'vad-audio-16khz' is a VAD model"):
        veq_audio.enhance(audio, 16000, model=str(models["vad"]))
    with pytest.raises(veq_models.ModelNotFound, match="no model called 'nope' and no such file"):
        veq_audio.enhance(audio, 16000, model="nope")
    with pytest.raises(ValueError, match="level 1.5 is outside 0..1"):
        veq_audio.enhance(audio, 16000, level=1.5)

