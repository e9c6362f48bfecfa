"""Reads a DeepFilterNet3-network .veqmodel (float32, as export48.py writes it) back into the published
weights' keys, so a shipped model can be fine-tuned further (train48.py --init OUT.npz).

    python3 tools/train/model_weights.py models/enhancement-48k.veqmodel OUT.npz [--check]

The converter (import_dfn3.section) only reshapes, transposes and reorders the published tensors.
Its inverse is found by tracing: the converter is run on weights whose every element holds its own
index, and each float32 leaf of the file's records is read back through the indices at the same
place; the alpha branch the engine never runs (UNUSED) keeps the published values. --check exports the result again (export48.py's writer, the model's own id and level, its VAD
head when it has one) and requires the same bytes as the input file.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
import tempfile

import numpy as np

from veqtools import dfn3_onnx
from veqtools import import_dfn3
from veqtools import reader
from veqtools import schema
from veqtools import veqmodel as w


# The DF decoder's alpha branch: the published network computes it, the engine's output never uses it.
UNUSED = ("df_dec.df_fc_a.",)


def leaves(record, path: str = ""):
    """(path, array) of every float32 array in a record tree, in field order."""
    if isinstance(record, np.ndarray):
        yield path, record
    elif isinstance(record, (schema.Strided, schema.Narrow)):
        yield path, np.asarray(record.data)
    elif dataclasses.is_dataclass(record):
        for f in dataclasses.fields(record):
            yield from leaves(getattr(record, f.name), f"{path}.{f.name}")
    elif isinstance(record, (list, tuple)):
        for i, r in enumerate(record):
            yield from leaves(r, f"{path}[{i}]")


def weights_of(section) -> dict:
    """The published keys' weights of a Dfn3 section (float32 records)."""
    config, published = dfn3_onnx.load_published()
    keys = sorted(published)
    offsets = np.cumsum([0] + [np.asarray(published[k]).size for k in keys])
    if offsets[-1] >= 1 << 24:
        raise SystemExit("too many weights to trace through float32 indices")
    # index i + 1 at element i (0 stays free for constants the converter adds)
    traced = {k: (np.arange(offsets[j], offsets[j + 1], dtype=np.float64) + 1).reshape(np.shape(published[k]))
              for j, k in enumerate(keys)}
    trace = import_dfn3.network(config, traced)
    flat = np.full(offsets[-1], np.nan, np.float64)
    got = dict(leaves(section.network))
    for path, idx in leaves(trace):
        if path.startswith(".params.vad_decoder") or path.startswith(".config"):
            continue
        if path not in got:
            raise SystemExit(f"the model has no {path}")
        values = np.asarray(got[path], np.float32).reshape(-1)
        idx = np.asarray(idx, np.float64).reshape(-1)
        if values.size != idx.size:
            raise SystemExit(f"{path}: {values.size} values where the published network has {idx.size}")
        is_weight = (idx >= 1) & (idx == np.round(idx))
        if path.endswith(("erb_filterbank", "erb_inverse", "erb_norm_start", "df_norm_start")):
            continue
        flat[(idx[is_weight] - 1).astype(np.int64)] = values[is_weight]
    unused = [j for j, k in enumerate(keys) if np.isnan(flat[offsets[j]:offsets[j + 1]]).all()
              and k.startswith(UNUSED)]
    for j in unused:  # a branch the engine does not run: the published values stand in
        flat[offsets[j]:offsets[j + 1]] = np.asarray(published[keys[j]], np.float64).reshape(-1)
    if np.isnan(flat).any():
        raise SystemExit(f"{int(np.isnan(flat).sum())} published weights not found in the model")
    return {k: flat[offsets[j]:offsets[j + 1]].astype(np.asarray(published[k]).dtype).reshape(np.shape(published[k]))
            for j, k in enumerate(keys)}


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("model", help="a float32 .veqmodel of the DeepFilterNet3 network")
    ap.add_argument("out", help="npz of the published keys")
    ap.add_argument("--check", action="store_true", help="re-export and require the same bytes")
    args = ap.parse_args(argv)
    section, _ = reader.read_model(args.model)
    weights = weights_of(section)
    np.savez(args.out, **weights)
    if args.check:
        config, _ = dfn3_onnx.load_published()
        net = section.network
        extra = {}
        if net.config.vad is not None:
            extra = dict(vad=net.config.vad, vad_params=net.params.vad_decoder)
        level = section.metadata.default_enhancement_level
        again = import_dfn3.section(config, weights, section.id, 1.0 if level is None else level, **extra)
        with tempfile.TemporaryDirectory() as d:
            w.write_model(os.path.join(d, "m.veqmodel"), again)
            data = open(os.path.join(d, "m.veqmodel"), "rb").read()
        if data != open(args.model, "rb").read():
            raise SystemExit(f"{args.out}: exported again, the weights do not give {args.model} byte for byte")
        print(f"{args.out}: exported again gives {args.model} byte for byte")
    return 0


if __name__ == "__main__":
    sys.exit(main())
