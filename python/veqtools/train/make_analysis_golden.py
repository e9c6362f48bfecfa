"""Writes the golden file that lets CI check the shipped analysis model without PyTorch.

    python3 tools/train/make_analysis_golden.py CHECKPOINT.pt|MODEL.veqmodel [--data build/an/data | --clips GOLDEN.npz]

tests/python/fixtures/analysis_golden.npz (analysis_24k_golden.npz for a 24 kHz model): three held-out
five-second clips (16-bit, at the model's rate, from --data made at that rate; a clean one, a reverberant one and a noisy coded one, the first of each
in the test split of analysis_data.py) and the
seven scores the PyTorch network gives for each (the analyzer's input: its transform after a reset,
its analysis noise floor). --clips keeps the clips of an existing golden, so a retrained model
changes only the scores.
"""

from __future__ import annotations

import argparse
import glob
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")  # the checkout: veqtools is installed editable

from veqtools import analysis_labels as lab  # noqa: E402
from veqtools.train import analysis_torch as at  # noqa: E402


def pick_clips(data: str, rate: int) -> np.ndarray:
    """A clean, a reverberant and a noisy coded clip: the first of each in the test shards of `data`."""
    shards = [dict(np.load(p)) for p in sorted(glob.glob(os.path.join(data, "test-*.npz")))]
    z = {k: np.concatenate([sh[k] for sh in shards]) for k in shards[0]}
    if lab.clip_rate(z["audio"].shape[1]) != rate:
        raise SystemExit(f"the clips of {data} are not at the model's {rate} Hz")
    clean = lab.clean_clips(z)
    reverb = (z["c50_db"] < 5) & (z["snr_db"] >= lab.NO_NOISE_SNR) & (z["codec"] == 0)
    coded = (z["codec"] > 0) & (z["snr_db"] < 20)
    picks = [int(np.flatnonzero(m)[0]) for m in (clean, reverb, coded)]
    levels = [-24.0, -30.0, -18.0]
    return np.stack([np.round(np.clip(z["audio"][i].astype(np.float32) * 10 ** ((lv - lab.NOMINAL_DB) / 20), -1, 1)
                              * 32767).astype(np.int16) for i, lv in zip(picks, levels)])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("checkpoint", help="a training checkpoint (.pt) or the model file it was exported to")
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "an2", "data"))
    ap.add_argument("--clips", help="take the three clips from this golden file instead of --data")
    args = ap.parse_args()
    # A shipped candidate may exist only as its model file: read the network back from it.
    net = at.from_model_file(args.checkpoint) if args.checkpoint.endswith(".veqmodel") else at.load(args.checkpoint)
    rate = net.c.sample_rate
    if args.clips:
        kept = np.load(args.clips)
        if int(kept["rate"]) != rate:
            raise SystemExit(f"the clips of {args.clips} are not at the model's {rate} Hz")
        clips = kept["audio"]
    else:
        clips = pick_clips(args.data, rate)
    x = clips.astype(np.float32) / 32767 + lab.engine_floor(clips.shape[1], rate)[None]
    with torch.no_grad():
        scores = at.seven_scores(net.scores(at.magnitudes(torch.from_numpy(x), net.c)), net.c.risk_weights).numpy()
    name = "analysis_golden.npz" if rate == 16000 else f"analysis_{rate // 1000}k_golden.npz"
    out = os.path.join(ROOT, "tests", "python", "fixtures", name)
    np.savez_compressed(out, audio=clips, scores=scores.astype(np.float32), rate=rate,
                        names=np.array(lab.SCORES))
    print(out, scores.round(3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
