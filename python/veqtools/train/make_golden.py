"""Writes the golden file that lets CI check the shipped models without PyTorch.

    python3 tools/train/make_golden.py CHECKPOINT.pt

tests/python/fixtures/shipped_models_golden.npz: a noisy input (16 kHz), the processor output the
PyTorch network gives for it (the engine's STFT, block = hop, delay included) and the per-hop
speech probabilities of its VAD head.
"""

from __future__ import annotations

import os
import sys

import numpy as np
import torch

from veqtools.train import dfn_torch as d
from veqtools.train import export

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")  # the checkout: veqtools is installed editable


def main() -> int:
    net = export.load(sys.argv[1])
    clips = np.load(os.path.join(ROOT, "tests", "python", "fixtures", "noisy_clips.npz"))
    x = clips["noisy"][0].astype(np.float32) / 32767.0
    with torch.no_grad():
        out, _, vad_logit, _ = net(d.stft(torch.from_numpy(x)[None], net.c))
        y = d.istft(out, net.c)[0].numpy()
        probs = torch.sigmoid(vad_logit)[0].numpy()
    np.savez_compressed(os.path.join(ROOT, "tests", "python", "fixtures", "shipped_models_golden.npz"),
                        input=x, output=y.astype(np.float32), vad=probs.astype(np.float32),
                        rate=net.c.sample_rate, hop=net.c.hop_size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
