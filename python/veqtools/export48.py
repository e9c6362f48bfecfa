"""Writes a fine-tuned DeepFilterNet3 (tools/train/train48.py) as an enhancement .veqmodel.

    python3 tools/export48.py RUN/best_weights.npz models/enhancement-48k.veqmodel \\
        [--level 0.97] [--id enhancement-48k] [--vad-head models/deepfilternet3-vad.npz | --no-vad-head]
        [--weights f32|bf16|q8] [--no-convs]

The weights keep the published model's keys, so the converter of the published model
(tools/import_dfn3.py) writes them, layer for layer. --level is the enhancement level the engine
plays the model at unless told otherwise: the output mixed with 1 - level of the input, which
bounds the attenuation at -20 log10(1 - level) dB. Train at the level shipped (train48.py --level).
The VAD head, trained on the published encoder, is carried over as a side branch: the enhanced
output does not depend on it. --weights bf16 or q8 writes the GRU, linear and grouped-linear
matrices narrower (q8 also the pointwise convolutions, unless --no-convs), as tools/quantize.py does
to a written file.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

from veqtools import import_dfn3
from veqtools import dfn3_onnx
from veqtools import veqmodel as w
from veqtools.quantize import ELEMENT_TYPES, narrow_section


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("weights", help="an npz of the published keys (train48.py's best_weights.npz)")
    ap.add_argument("out")
    ap.add_argument("--level", type=float, default=1.0, help="default enhancement level (0..1]")
    ap.add_argument("--id", default="enhancement-48k")
    ap.add_argument("--vad-head", default=import_dfn3.VAD_HEAD)
    ap.add_argument("--no-vad-head", action="store_true")
    ap.add_argument("--weights", dest="element_type", default="f32", choices=["f32", *sorted(ELEMENT_TYPES)],
                    help="element type of the large weight matrices (default float32)")
    ap.add_argument("--no-convs", dest="convs", action="store_false",
                    help="q8: keep the pointwise convolutions float32 (as tools/quantize.py)")
    args = ap.parse_args(argv)
    if not 0.0 < args.level <= 1.0:
        ap.error("--level must be in (0, 1]")
    config, published = dfn3_onnx.load_published()
    with np.load(args.weights) as npz:
        weights = {k: npz[k] for k in npz.files}
    if set(weights) != set(published):
        ap.error(f"{args.weights} does not hold the published keys: {sorted(set(weights) ^ set(published))[:6]}")
    extra = {}
    if not args.no_vad_head:
        vad, vad_params, _ = import_dfn3.load_vad_head(args.vad_head)
        extra = dict(vad=vad, vad_params=vad_params)
    section = import_dfn3.section(config, weights, args.id, args.level, **extra)
    if args.element_type != "f32":
        section, _ = narrow_section(section, ELEMENT_TYPES[args.element_type], convs=args.convs)
    w.write_model(args.out, section)
    print(f"{args.out}: {os.path.getsize(args.out)} bytes, level {args.level:g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
