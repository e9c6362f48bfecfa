"""Rewrites a model with its large weight matrices narrower than float32.

    python3 tools/quantize.py IN.veqmodel OUT.veqmodel --weights bf16|q8 [--min-elements N] [--no-convs]

Only the weight matrices of GRU, linear and grouped-linear layers change (bf16: rounded to nearest;
q8: 8-bit blocks of 32 along the input dimension with one float32 scale each; the layouts are in
veqtools.encoder), and with q8 also the pointwise (1x1, dense) convolutions of the convolution
blocks, stored as their [in, out] matrix (--no-convs keeps them float32); biases, norms,
filterbanks, the other convolutions and matrices under --min-elements stay float32. The output is
container version 8, its model id the input's followed by -bf16 or -q8 unless --id says otherwise. Beside it goes OUT.provenance: the input's name and sha256, the command, and per
matrix its shape and the signal-to-noise ratio of its rounding.
"""

from __future__ import annotations

import argparse
import copy
import dataclasses
import hashlib
import os
import sys
from typing import Any, List, Optional, Tuple

import numpy as np

from . import schema
from .container import write_model
from .encoder import narrow_values
from .reader import read_model
from .schema import ElementType, Narrow

ELEMENT_TYPES = {"bf16": ElementType.BF16, "q8": ElementType.Q8}
# The records whose matrices the engine multiplies with narrow weights, and which fields those are.
MATRIX_FIELDS = {
    schema.LinearParams: ("weight",),
    schema.GruLayerParams: ("weight_ih", "weight_hh"),
    schema.PackedGroupedLinearParams: ("weight",),
}
# Convolutions whose weights the 8-bit products take: the pointwise ones of the convolution blocks,
# always dense. Their [out, in] weight is stored as the [in, out] matrix the products reduce over.
CONV_FIELDS = {
    schema.Conv2dNormActParams: ("pointwise",),
}
CONV_TYPES = (ElementType.Q8,)
DEFAULT_MIN_ELEMENTS = 4096


@dataclasses.dataclass
class Narrowed:
    path: str
    shape: Tuple[int, ...]
    snr_db: float


def _fits(value: Any, etype: ElementType, min_elements: int) -> bool:
    if not isinstance(value, np.ndarray) or value.ndim not in (2, 3) or value.size < min_elements:
        return False
    return etype != ElementType.BF16 or value.size % 2 == 0


def _snr_db(ref: np.ndarray, got: np.ndarray) -> float:
    noise = float(np.sum((ref.astype(np.float64) - got) ** 2))
    power = float(np.sum(ref.astype(np.float64) ** 2))
    return float("inf") if noise == 0 else 10 * np.log10(power / noise)


def narrow_section(section: schema.ModelSection, etype: ElementType, min_elements: int = DEFAULT_MIN_ELEMENTS,
                   convs: bool = False) -> Tuple[schema.ModelSection, List[Narrowed]]:
    """A copy of the section with its matrices narrowed (with convs, the pointwise convolutions'
    too where the element type allows), and what was narrowed."""
    out = copy.deepcopy(section)
    done: List[Narrowed] = []

    def walk(node: Any, path: str) -> None:
        if isinstance(node, list):
            for i, v in enumerate(node):
                walk(v, f"{path}[{i}]")
            return
        if not dataclasses.is_dataclass(node) or isinstance(node, type):
            return
        fields = MATRIX_FIELDS.get(type(node), ())
        conv_fields = CONV_FIELDS.get(type(node), ()) if convs and etype in CONV_TYPES else ()
        for f in dataclasses.fields(node):
            value = getattr(node, f.name)
            sub = f"{path}.{f.name}" if path else f.name
            if f.name in conv_fields and value is not None and isinstance(value.weight, np.ndarray) \
                    and value.weight.ndim == 2 and _fits(value.weight, etype, min_elements):
                w = np.ascontiguousarray(np.asarray(value.weight, dtype=np.float32).T)
                narrow = Narrow(w, etype)
                value.weight = narrow
                done.append(Narrowed(f"{sub}.weight", tuple(w.shape), _snr_db(w, narrow_values(narrow))))
            elif f.name in fields and _fits(value, etype, min_elements):
                narrow = Narrow(np.asarray(value, dtype=np.float32), etype)
                setattr(node, f.name, narrow)
                done.append(Narrowed(sub, tuple(value.shape), _snr_db(value, narrow_values(narrow))))
            else:
                walk(value, sub)

    walk(out.network, "network")
    return out, done


def _sha256(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Rewrite a .veqmodel with bf16 or 8-bit block weight matrices.")
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--weights", choices=sorted(ELEMENT_TYPES), required=True)
    ap.add_argument("--min-elements", type=int, default=DEFAULT_MIN_ELEMENTS,
                    help="matrices with fewer elements stay float32 (default %(default)s)")
    ap.add_argument("--no-convs", dest="convs", action="store_false",
                    help="q8: keep the pointwise convolutions of the convolution blocks float32")
    ap.add_argument("--id", default=None, help="model id of the output (default: the input's, then -bf16 or -q8)")
    args = ap.parse_args(argv)
    if os.path.abspath(args.input) == os.path.abspath(args.output):
        ap.error("the output must not replace the input")
    section, _ = read_model(args.input)
    narrowed, done = narrow_section(section, ELEMENT_TYPES[args.weights], args.min_elements, args.convs)
    if not done:
        ap.error(f"{args.input} has no GRU, linear or grouped-linear matrix of {args.min_elements} or more elements")
    narrowed.id = args.id or f"{section.id}-{args.weights}"
    write_model(args.output, narrowed)
    n_total = sum(int(np.prod(d.shape)) for d in done)
    lines = [
        f"model: {os.path.basename(args.output)} (sha256 {_sha256(args.output)})",
        f"start: {os.path.basename(args.input)} (sha256 {_sha256(args.input)})",
        f"converter: tools/quantize.py {os.path.basename(args.input)} {os.path.basename(args.output)} "
        f"--weights {args.weights} --min-elements {args.min_elements}" + (" --no-convs" if not args.convs else "")
        + (f" --id {args.id}" if args.id else ""),
        f"narrowed: {len(done)} matrices, {n_total} weights; every other tensor float32 as in the input",
    ]
    lines += [f"  {d.path} {list(d.shape)} rounding SNR {d.snr_db:.1f} dB" for d in done]
    prov = os.path.splitext(args.output)[0] + ".provenance"
    with open(prov, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{args.output}: {os.path.getsize(args.output)} bytes ({len(done)} matrices {args.weights}); {prov}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
