"""Writes the trained network as the two shipped model files.

    python3 tools/train/export.py CHECKPOINT.pt OUT_DIR [--weights f32|bf16|q8] [--no-convs]

OUT_DIR/enhancement.veqmodel: the DeepFilterNet with its VAD head (enhancement kind).
OUT_DIR/vad.veqmodel: the same encoder with the VAD head as a DfnVad (VAD kind).
--weights bf16 or q8 writes the GRU, linear and grouped-linear matrices narrower, q8 also the
pointwise convolutions unless --no-convs (tools/quantize.py).
"""

from __future__ import annotations

import argparse
import os
import sys

from veqtools.train import dfn_torch as d
from veqtools import veqmodel as w
from veqtools.modes import evaluating
from veqtools.quantize import ELEMENT_TYPES, narrow_section

ENHANCEMENT_ID = "veq-enhance-16k"
VAD_ID = "veq-vad-16k"
DEFAULT_LEVEL = 1.0
# Generous for this network (peak use is far lower); the arenas are reserved once per processor.
ARENAS = dict(bump_arena_size=1 << 16, stack_arena_size=2 << 20, heap_arena_size=2 << 20)


def stft_config(c: d.NetConfig) -> w.StftConfig:
    return w.StftConfig(c.sample_rate, c.fft_size, c.fft_size, w.WindowType.Hann, w.WindowSymmetry.Periodic,
                        c.hop_size)


def vad_settings() -> w.VadConfig:
    return w.VadConfig(0.5, w.Duration.from_seconds(0.03), w.Duration.from_seconds(0.2))


def export_all(net: d.DeepFilterNet, out_dir: str, weights: str = "f32", convs: bool = True) -> None:
    c = net.c
    with evaluating(net):
        enh = w.ModelSection(ENHANCEMENT_ID, net.export_dfn(),
                             w.Enhancement(stft_config(c), c.df_lookahead, DEFAULT_LEVEL, None, None, None), **ARENAS)
        vad = w.ModelSection(VAD_ID, net.export_dfn_vad(), w.Vad(stft_config(c), c.df_lookahead, vad_settings()),
                             **ARENAS)
    if weights != "f32":
        enh, _ = narrow_section(enh, ELEMENT_TYPES[weights], convs=convs)
        vad, _ = narrow_section(vad, ELEMENT_TYPES[weights], convs=convs)
    w.write_model(os.path.join(out_dir, "enhancement.veqmodel"), enh)
    w.write_model(os.path.join(out_dir, "vad.veqmodel"), vad)


def load(checkpoint: str) -> d.DeepFilterNet:
    import torch
    ck = torch.load(checkpoint, weights_only=False)
    cfg = d.NetConfig.from_json(ck["config"])
    net = d.DeepFilterNet(cfg)
    net.load_state_dict(ck["model"])
    return net.eval()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("checkpoint")
    ap.add_argument("out_dir")
    ap.add_argument("--weights", default="f32", choices=["f32", *sorted(ELEMENT_TYPES)])
    ap.add_argument("--no-convs", dest="convs", action="store_false",
                    help="q8: keep the pointwise convolutions float32 (as tools/quantize.py)")
    args = ap.parse_args()
    net = load(args.checkpoint)
    os.makedirs(args.out_dir, exist_ok=True)
    export_all(net, args.out_dir, args.weights, args.convs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
