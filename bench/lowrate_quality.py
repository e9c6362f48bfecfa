"""Enhancement below and around a model's rate: SI-SNR improvement on small noisy mixtures, and the
peak one clamped sample leaves in the output, per device rate.

    python3 bench/lowrate_quality.py [--model models/enhancement-q8.veqmodel ...] [--rates 8000,11025,16000]

Mixtures: the three held-out clean clips of tests/python/fixtures/noisy_clips.npz (16 kHz), each with
every procedural noise kind of veqtools.mixtures but babble at 0 and 10 dB SNR (seed 123), plus the
fixture's own noisy clip: 39 mixtures, resampled to each rate (clean reference likewise). Output
delays are removed before scoring. Burst: the demo clip's first 4 s at each rate, one sample set to
+-1e30 at 1.0, 1.5 and 2.5 s (the input is clamped to +-8.0); the largest output peak against the
clean run's. Compare modules by running the script with each (PYTHONPATH).
"""

from __future__ import annotations

import argparse
import os
from math import gcd

import numpy as np
import soundfile as sf
from scipy.signal import resample_poly

import veq_sdk
from veqtools import mixtures as mx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ["colored", "hum", "fan", "clicks", "rumble", "bursts"]


def mixtures() -> list[tuple[np.ndarray, np.ndarray]]:
    clips = np.load(os.path.join(ROOT, "tests", "python", "fixtures", "noisy_clips.npz"))
    rng = np.random.default_rng(123)
    out = []
    for clean16, noisy16 in zip(clips["clean"], clips["noisy"]):
        clean = clean16.astype(np.float32) / 32767
        for kind in KINDS:
            for snr in (0.0, 10.0):
                n = mx.noise_of_kind(rng, clean.size, None, kind).astype(np.float32)
                n *= mx.rms(clean) / max(mx.rms(n), 1e-9) * 10 ** (-snr / 20)
                out.append((clean, clean + n))
        out.append((clean, noisy16.astype(np.float32) / 32767))
    return out


def resample(x: np.ndarray, rate: int) -> np.ndarray:
    g = gcd(rate, 16000)
    return resample_poly(x, rate // g, 16000 // g).astype(np.float32)


def enhance(model, x: np.ndarray, rate: int) -> np.ndarray:
    """The output aligned with the input (delay removed), as long as the input."""
    block = model.get_optimal_block_size(rate)
    proc = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(rate, block))
    proc.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, 1.0)
    padded = np.concatenate([x, np.zeros(rate // 5, np.float32)])
    n = padded.size // block * block
    y = np.concatenate([proc.process(np.ascontiguousarray(padded[i:i + block])) for i in range(0, n, block)])
    d = proc.get_context().get_audio_delay()
    return y[d:d + x.size]


def si_snr(est: np.ndarray, ref: np.ndarray) -> float:
    est, ref = est - est.mean(), ref - ref.mean()
    proj = np.dot(est, ref) / np.dot(ref, ref) * ref
    return float(10 * np.log10(np.sum(proj ** 2) / np.sum((est - proj) ** 2)))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", action="append", default=None)
    ap.add_argument("--rates", default="8000,11025,16000,22050")
    args = ap.parse_args()
    models = args.model or [os.path.join(ROOT, "models", "enhancement-q8.veqmodel")]
    rates = [int(r) for r in args.rates.split(",")]
    mixes = mixtures()
    demo, demo_rate = sf.read(os.path.join(ROOT, "models", "demo", "noisy.wav"), dtype="float32")
    assert demo_rate == 16000
    print(f"veq_sdk from {veq_sdk.__file__}")
    for path in models:
        model = veq_sdk.Model.from_file(path)
        for rate in rates:
            gains = []
            for clean, noisy in mixes:
                c, x = resample(clean, rate), resample(noisy, rate)
                gains.append(si_snr(enhance(model, x, rate), c) - si_snr(x, c))
            x = resample(demo[:4 * 16000], rate)
            clean_peak = float(np.abs(enhance(model, x, rate)).max())
            burst = 0.0
            for at in (rate, 3 * rate // 2, 5 * rate // 2):
                for bad in (1e30, -1e30):
                    y = x.copy()
                    y[at] = bad
                    burst = max(burst, float(np.abs(enhance(model, y, rate)).max()))
            print(f"{os.path.basename(path)} {rate:6d} Hz: SI-SNR improvement {np.mean(gains):6.2f} dB "
                  f"(min {np.min(gains):5.2f}, {len(gains)} mixtures); one clamped sample: peak {burst:.3f} "
                  f"(clean run {clean_peak:.3f})", flush=True)


if __name__ == "__main__":
    main()
