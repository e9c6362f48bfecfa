"""Averages fine-tuned weights (npz files in the published keys, as train48.py writes them).

    python3 tools/train/average_weights.py OUT.npz A.npz[:W] B.npz[:W] ... | --published[:W]

Fine-tunes that start from the same weights stay in one basin, so their average is a model of its
own that often keeps the strengths of each: one run that holds speech best, one that removes most
noise. W is a file's share (default: equal shares; the shares are normalised). --published stands
for DeepFilterNet3's published weights.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np


def parse(spec: str) -> tuple[str, float]:
    path, sep, weight = spec.rpartition(":")
    if not sep or not weight.replace(".", "", 1).isdigit():
        return spec, 1.0
    return path, float(weight)


def load(path: str) -> dict:
    if path == "--published":
        from veqtools import dfn3_onnx
        return {k: np.asarray(v) for k, v in dfn3_onnx.load_published()[1].items()}
    with np.load(path) as z:
        return {k: z[k] for k in z.files}


def average(sets: list[dict], weights: list[float]) -> dict:
    keys = sets[0].keys()
    for s in sets[1:]:
        if s.keys() != keys or any(s[k].shape != sets[0][k].shape for k in keys):
            raise SystemExit("the weight files do not hold the same network")
    total = sum(weights)
    return {k: sum(w / total * s[k].astype(np.float64) for s, w in zip(sets, weights)).astype(sets[0][k].dtype)
            for k in keys}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("inputs", nargs="+", help="weight files, each optionally :SHARE; --published for the published weights")
    args = ap.parse_args(sys.argv[1:2] + ["--"] + sys.argv[2:]) if len(sys.argv) > 2 else ap.parse_args()
    specs = [parse(s) for s in args.inputs]
    if any(w <= 0 for _, w in specs):
        raise SystemExit("shares must be positive")
    np.savez(args.out, **average([load(p) for p, _ in specs], [w for _, w in specs]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
