"""Compares trained checkpoints on the dev split (voices never trained on, and never the
evaluation voices), to choose which one ships.

    python3 tools/train/compare.py CHECKPOINT.pt [CHECKPOINT.pt ...] [--data build/train/data]

Prints per checkpoint: mean SI-SNR improvement on noisy dev mixtures, and the level change of clean
dev speech at three speaking levels.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import torch

from veqtools.train import dfn_torch as d
from veqtools.train import export
from veqtools import mixtures as mx
from veqtools.train import train


def enhance(net: d.DeepFilterNet, x: np.ndarray) -> np.ndarray:
    """x at 16 kHz through the network, aligned with x (the pipeline's delay removed)."""
    c = net.c
    delay = c.fft_size - c.hop_size + c.df_lookahead * c.hop_size
    padded = torch.from_numpy(np.concatenate([x, np.zeros(delay + c.hop_size, np.float32)]))[None]
    with torch.no_grad():
        out = net(d.stft(padded, c))[0]
        return d.istft(out, c)[0, delay:delay + x.size].numpy()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--data", default="build/train/data")
    ap.add_argument("--clips", type=int, default=48)
    args = ap.parse_args()
    torch.set_num_threads(2)
    corpus = mx.Corpus(os.path.join(args.data, "dev.npz"))
    n = 4 * mx.RATE
    noisy = [mx.mixture(np.random.default_rng(50_000 + i), n, corpus, p_clean=0.0, p_noise_only=0.0)
             for i in range(args.clips)]
    clean = []
    for i in range(12):
        s = mx.speech(np.random.default_rng(60_000 + i), n, corpus)
        clean.append((s / mx.rms(s[np.abs(s) > 1e-3])).astype(np.float32))
    for path in args.checkpoints:
        net = export.load(path)
        gains = []
        for x, s, _ in noisy:
            y = enhance(net, x)
            gains.append(float(train.si_snr(torch.from_numpy(y), torch.from_numpy(s)) -
                               train.si_snr(torch.from_numpy(x), torch.from_numpy(s))))
        levels = {}
        for level in (-45, -30, -18):
            levels[level] = [20 * np.log10(mx.rms(enhance(net, c * mx.db(level))) / mx.rms(c * mx.db(level)))
                             for c in clean]
        print(f"{path}: SI-SNR improvement {np.mean(gains):+.2f} dB; clean level change " +
              ", ".join(f"{k} dBFS {np.mean(v):+.2f} (max abs {np.max(np.abs(v)):.2f})" for k, v in levels.items()),
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
