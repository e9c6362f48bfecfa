"""Averages the weights of analysis models that were fine-tuned from one model, and scores them on val.

    python3 tools/train/analysis_soup.py --data build/an9/data [--out SOUP.veqmodel] A.veqmodel[:W] B.veqmodel[:W] ...

Runs that start from the same weights stay in one basin, so their average is a model of its own,
often better away from the training data than any one of them. W is a file's share (default: equal
shares; the shares are normalised). Each input and the average are scored on the val split of --data
as the trainer scores its checkpoints, one line each.
"""

from __future__ import annotations

import argparse
import sys

import torch

from veqtools import veqmodel as w
from veqtools.train import analysis_torch as at
from veqtools.train.analysis_train import Clips, evaluate_all, report
from veqtools.train.average_weights import average, parse


def soup(paths: list[str], shares: list[float]) -> at.Crnn:
    nets = [at.from_model_file(p) for p in paths]
    if any(n.c != nets[0].c for n in nets[1:]):
        raise SystemExit("the models do not have the same widths")
    states = [{k: v.numpy() for k, v in n.state_dict().items()} for n in nets]
    mixed = average(states, shares)
    # Integer buffers (the batch-norm step counters) are not weights: the first model's are kept.
    nets[0].load_state_dict({k: torch.from_numpy(v) if v.dtype.kind == "f" else torch.from_numpy(states[0][k])
                             for k, v in mixed.items()})
    return nets[0]


def line(name: str, net: at.Crnn, val: Clips) -> str:
    mean, rs = evaluate_all(net, [val], freeze_norms=True)
    return f"{name}: val mean {mean:.4f} " + report(rs)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", required=True, help="folder of the shards whose val split scores the models")
    ap.add_argument("--out", help="where to write the average (.veqmodel)")
    ap.add_argument("--each", action="store_true", help="score each input on val too")
    ap.add_argument("inputs", nargs="+", help="analysis model files, each optionally :SHARE")
    args = ap.parse_args()
    specs = [parse(s) for s in args.inputs]
    if any(s <= 0 for _, s in specs):
        raise SystemExit("shares must be positive")
    val = Clips(args.data, "val")
    if args.each:
        for p, _ in specs:
            print(line(p, at.from_model_file(p), val), flush=True)
    net = soup([p for p, _ in specs], [s for _, s in specs])
    print(line("average", net, val), flush=True)
    if args.out:
        w.write_model(args.out, at.section(net))
    return 0


if __name__ == "__main__":
    sys.exit(main())
