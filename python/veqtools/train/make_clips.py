"""Writes the committed audio fixtures from held-out voices (the test split):

    python3 tools/train/make_clips.py [--data build/train/data]

models/demo/noisy.wav               the demo input of scripts/enhance (16 kHz, 16-bit mono, 8 s)
tests/python/fixtures/noisy_clips.npz  three noisy clips with their clean speech, for the smoke test
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

from veqtools import mixtures as mx
from veqtools.wavfile import write_wav

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")  # the checkout: veqtools is installed editable


def noisy_clip(corpus: mx.Corpus, seed: int, seconds: float, snr: float) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    n = int(seconds * mx.RATE)
    clean = mx.speech(rng, n, corpus)
    clean = clean / mx.rms(clean[np.abs(clean) > 1e-3]) * mx.db(-24)
    nz = mx.noise(rng, n, corpus)
    noisy = clean + nz * mx.db(-24 - snr)
    return noisy.astype(np.float32), clean.astype(np.float32)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "train", "data"))
    args = ap.parse_args()
    corpus = mx.Corpus(os.path.join(args.data, "test.npz"))
    noisy, _ = noisy_clip(corpus, 424242, 8.0, 5.0)
    write_wav(os.path.join(ROOT, "models", "demo", "noisy.wav"), noisy, mx.RATE)
    clips = [noisy_clip(corpus, 515150 + i, 2.0, snr) for i, snr in enumerate((0.0, 5.0, 10.0))]
    out = os.path.join(ROOT, "tests", "python", "fixtures", "noisy_clips.npz")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    np.savez_compressed(out, noisy=np.stack([(c[0] * 32767).astype(np.int16) for c in clips]),
                        clean=np.stack([(c[1] * 32767).astype(np.int16) for c in clips]), rate=mx.RATE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
