"""The shipped models: the engine reproduces the training code's output, and enhancement cleans
noisy speech it was never trained on."""

import os

import numpy as np
import pytest

import veq_models
import veq_sdk

from conftest import ROOT

MODELS = os.path.join(ROOT, "models")
FIXTURES = os.path.join(ROOT, "tests", "python", "fixtures")


@pytest.fixture(scope="module")
def enhancement():
    return veq_sdk.Model.from_file(os.path.join(MODELS, "enhancement.veqmodel"))


@pytest.fixture(scope="module")
def golden():
    return np.load(os.path.join(FIXTURES, "shipped_models_golden.npz"))


def run_processor(model, x, rate, block):
    proc = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(rate, block))
    proc.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, 1.0)
    n = x.size // block * block
    return np.concatenate([proc.process(np.ascontiguousarray(x[i:i + block])) for i in range(0, n, block)]), proc


def si_snr(est, ref):
    est, ref = est - est.mean(), ref - ref.mean()
    proj = np.dot(est, ref) / np.dot(ref, ref) * ref
    return 10 * np.log10(np.sum(proj ** 2) / np.sum((est - proj) ** 2))


def test_enhancement_matches_training_forward_pass(enhancement, golden):
    x, expected = golden["input"], golden["output"]
    rate, hop = int(golden["rate"]), int(golden["hop"])
    out, proc = run_processor(enhancement, x, rate, hop)
    # The golden output already carries the pipeline's delay (STFT overlap plus lookahead).
    assert proc.get_context().get_audio_delay() == 2 * hop
    err = np.abs(out - expected[:out.size]).max() / np.abs(expected).max()
    assert err < 1e-3


def run_model(name, x, rate, hop):
    """An enhancement model's audio out, or a VAD model's speech probability per hop."""
    model = veq_sdk.Model.from_file(veq_models.path(name))
    if veq_models.MODELS[name].kind != "vad":
        return run_processor(model, x, rate, hop)[0]
    vad = veq_sdk.Vad(model, veq_sdk.ProcessorConfig(rate, hop))
    probs = []
    for i in range(0, x.size // hop * hop, hop):
        vad.process(np.ascontiguousarray(x[i:i + hop]))
        probs.append(vad.get_context().raw_vad_probability())
    return np.array(probs, np.float32)


def test_vad_model_matches_training_vad_head(golden):
    probs = run_model("vad", golden["input"], int(golden["rate"]), int(golden["hop"]))
    np.testing.assert_allclose(probs, golden["vad"][:len(probs)], atol=1e-3)
    assert 0.05 < np.mean(probs > 0.5) < 0.95  # it decides, both ways


def upsample(x, factor):
    t = np.arange(x.size * factor) / factor
    return np.interp(t, np.arange(x.size), x).astype(np.float32)


@pytest.mark.parametrize("rate,block", [(16000, 160), (48000, 480), (44100, 512)])
def test_enhancement_improves_noisy_speech(enhancement, rate, block):
    clips = np.load(os.path.join(FIXTURES, "noisy_clips.npz"))
    for noisy, clean in zip(clips["noisy"], clips["clean"]):
        noisy = upsample(noisy.astype(np.float32) / 32767, rate / 16000)
        clean = upsample(clean.astype(np.float32) / 32767, rate / 16000)
        padded = np.concatenate([noisy, np.zeros(rate // 10, np.float32)])
        out, proc = run_processor(enhancement, padded, rate, block)
        delay = proc.get_context().get_audio_delay()
        out = out[delay:delay + noisy.size]
        n = out.size
        assert si_snr(out, clean[:n]) - si_snr(noisy[:n], clean[:n]) > 3.0


# Each analysis model with its golden: the 16 kHz one, and the full-band one for input of 24 kHz and up.
ANALYSIS = {"16k": ("analysis.veqmodel", "analysis_golden.npz"),
            "24k": ("analysis-24k.veqmodel", "analysis_24k_golden.npz")}


@pytest.fixture(scope="module", params=sorted(ANALYSIS))
def analysis(request):
    model, golden = ANALYSIS[request.param]
    return veq_sdk.Model.from_file(os.path.join(MODELS, model)), np.load(os.path.join(FIXTURES, golden))


ANALYSIS_FIELDS = ["risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise",
                   "codec_degradation", "packet_loss"]


def analysis_scores(model, x, rate=16000):
    return np.array([[getattr(r, f) for f in ANALYSIS_FIELDS] for r in veq_sdk.FileAnalyzer(model).analyze(x, rate)])


def test_analysis_matches_training_forward_pass(analysis):
    analysis, golden = analysis
    assert int(golden["rate"]) == analysis.get_optimal_sample_rate()
    assert list(golden["names"]) == ANALYSIS_FIELDS
    for clip, expected in zip(golden["audio"], golden["scores"]):
        got = analysis_scores(analysis, clip.astype(np.float32) / 32767, int(golden["rate"]))
        np.testing.assert_allclose(got[0], expected, atol=1e-4)



def test_analysis_scores_follow_what_is_done_to_the_audio(analysis):
    # The golden's clean clip of a held-out voice, made quieter, noisier and cut up: each score that
    # measures the change rises (loudness falls), while the clean clip itself scores low.
    analysis, golden = analysis
    clean, rate = golden["audio"][0].astype(np.float32) / 32767, int(golden["rate"])
    base = analysis_scores(analysis, clean, rate)[0]
    noise = np.random.default_rng(0).standard_normal(clean.size).astype(np.float32)
    noisy = clean + noise * np.sqrt(np.mean(clean ** 2)) * 0.5
    lossy = clean.copy()
    for start in range(0, clean.size, rate // 10):  # 20 ms of every 100 ms zeroed
        lossy[start:start + rate // 50] = 0
    index = {f: k for k, f in enumerate(ANALYSIS_FIELDS)}
    assert analysis_scores(analysis, clean * 0.03, rate)[0][index["speaker_loudness"]] < \
        base[index["speaker_loudness"]] - 0.2
    assert analysis_scores(analysis, noisy, rate)[0][index["noise"]] > base[index["noise"]] + 0.2
    assert analysis_scores(analysis, lossy, rate)[0][index["packet_loss"]] > base[index["packet_loss"]] + 0.2
    for f in ("speaker_reverb", "noise", "codec_degradation", "packet_loss", "interfering_speech"):
        assert base[index[f]] < 0.35, f


# The models with bf16 and 8-bit block weight matrices (tools/quantize.py): each reproduces its own
# golden output, stays close to its float32 model on noisy speech it was never trained on, and is the
# converter's output of the shipped float32 file, as its provenance says. An enhancement model's output
# is its audio, a VAD model's its speech probability per hop.
NARROW = [  # (float32 model, rate, hop, element type, closeness to the float32 model's output: least
    #         SNR in dB of the audio, or largest difference of a speech probability)
    ("enhancement-48k", 48000, 480, "bf16", 50.0),
    ("enhancement-48k", 48000, 480, "q8", 38.0),
    ("enhancement", 16000, 160, "bf16", 55.0),
    ("enhancement", 16000, 160, "q8", 45.0),
    ("deepfilternet3-vad", 48000, 480, "q8", 0.03),
]
NARROW_IDS = [f"{base}-{kind}" for base, _, _, kind, _ in NARROW]


@pytest.mark.parametrize("base,rate,hop,kind,_", NARROW, ids=NARROW_IDS)
def test_narrow_models_match_their_golden_output(base, rate, hop, kind, _):
    golden = np.load(os.path.join(FIXTURES, "narrow_models_golden.npz"))
    x = golden["input_48k" if rate == 48000 else "input_16k"].astype(np.float32) / 32767
    out = run_model(f"{base}-{kind}", x, rate, hop)
    expected = golden[f"{base}-{kind}"]
    # An 8-bit pointwise convolution multiplies integers where the CPU has 8-bit dot products and
    # dequantized floats where it has not. Each layer agrees to a few ulps either way, but a recurrent
    # network carries those ulps into the next layers' input rounding: the 48 kHz enhancement model's
    # output is 3.4e-3 of its peak apart between the AVX-512 builds with and without VNNI.
    limit = 1e-2 if kind == "q8" else 1e-3
    assert np.abs(out - expected).max() / np.abs(expected).max() < limit


@pytest.mark.parametrize("base,rate,hop,kind,bound", NARROW, ids=NARROW_IDS)
def test_narrow_models_stay_close_to_float32(base, rate, hop, kind, bound):
    clips = np.load(os.path.join(FIXTURES, "noisy_clips.npz"))
    flipped = []
    for noisy in clips["noisy"]:
        x = upsample(noisy.astype(np.float32) / 32767, rate / 16000)
        ref = run_model(base, x, rate, hop)
        out = run_model(f"{base}-{kind}", x, rate, hop)
        if veq_models.MODELS[base].kind == "vad":
            assert np.abs(out - ref).max() < bound
            flipped.extend((out > 0.5) != (ref > 0.5))
        else:
            assert 10 * np.log10(np.sum(ref ** 2) / np.sum((out - ref) ** 2)) > bound
    # A probability near the threshold may cross it; the speech decisions as a whole stay.
    assert np.mean(flipped or [False]) < 0.01


@pytest.mark.parametrize("base,rate,hop,kind,_", NARROW, ids=NARROW_IDS)
def test_narrow_models_are_the_converters_output(tmp_path, base, rate, hop, kind, _):
    import hashlib
    import subprocess
    import sys
    out = tmp_path / f"{base}-{kind}.veqmodel"
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "quantize.py"), os.path.join(MODELS, f"{base}.veqmodel"),
                    str(out), "--weights", kind], check=True, env=env, capture_output=True)
    assert out.read_bytes() == open(os.path.join(MODELS, out.name), "rb").read()
    provenance = open(os.path.join(MODELS, f"{base}-{kind}.provenance"), encoding="utf-8").read()
    assert hashlib.sha256(out.read_bytes()).hexdigest() in provenance
    assert out.with_suffix(".provenance").read_text(encoding="utf-8") == provenance
