"""Rewrites entries of the golden file that pins the narrowed models' output, after a model is replaced.

    PYTHONPATH=build/pyhooks/src/python:python python3 tools/train/make_narrow_golden.py \
        enhancement-48k-q8 enhancement-48k-bf16

tests/python/fixtures/narrow_models_golden.npz holds one input at 48 kHz and one at 16 kHz (16-bit
values as float) and, per narrowed model, the engine's output for it: the processor at the model's
rate with block = hop and full enhancement (a VAD model: its speech probability per hop), exactly as
test_shipped_models.run_model produces it. Only the named entries are rewritten; the inputs and the
other models' entries stay as they are, so a golden changes only with the model it pins. Run it with
the module built from the checkout whose models/ it reads.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))  # the checkout: veqtools is installed editable
GOLDEN = os.path.join(ROOT, "tests", "python", "fixtures", "narrow_models_golden.npz")


def model_output(path: str, kind: str, x: np.ndarray, rate: int, hop: int) -> np.ndarray:
    import veq_sdk
    model = veq_sdk.Model.from_file(path)
    n = x.size // hop * hop
    if kind == "vad":
        vad = veq_sdk.Vad(model, veq_sdk.ProcessorConfig(rate, hop))
        probs = []
        for i in range(0, n, hop):
            vad.process(np.ascontiguousarray(x[i:i + hop]))
            probs.append(vad.get_context().raw_vad_probability())
        return np.array(probs, np.float32)
    proc = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(rate, hop))
    proc.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, 1.0)
    return np.concatenate([proc.process(np.ascontiguousarray(x[i:i + hop])) for i in range(0, n, hop)])


def main() -> int:
    import veq_models
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="+", help="model names whose entries are rewritten (e.g. enhancement-48k-q8)")
    ap.add_argument("--models", default=os.path.join(ROOT, "models"), help="the folder of the .veqmodel files")
    ap.add_argument("--golden", default=GOLDEN)
    a = ap.parse_args()
    with np.load(a.golden) as z:
        entries = {k: z[k] for k in z.files}
    for name in a.names:
        if name not in entries:
            ap.error(f"{a.golden} has no entry {name}: only existing entries are rewritten")
        path = os.path.join(a.models, f"{name}.veqmodel")
        if not os.path.isfile(path):
            ap.error(f"no such model file: {path}")
        import veq_sdk
        rate = int(veq_sdk.Model.from_file(path).get_optimal_sample_rate())
        hop = rate // 100  # every shipped model's hop is 10 ms, as the test runs it
        kind = veq_models.MODELS[name].kind if name in veq_models.MODELS else "enhancement"
        x = entries["input_48k" if rate == 48000 else "input_16k"].astype(np.float32) / 32767
        out = model_output(path, kind, x, rate, hop)
        if out.shape != entries[name].shape:
            ap.error(f"{name}: output {out.shape} against the golden's {entries[name].shape}")
        print(f"{name}: {rate} Hz, hop {hop}; largest change {np.abs(out - entries[name]).max():.3g} "
              f"(peak {np.abs(entries[name]).max():.3g})")
        entries[name] = out.astype(entries[name].dtype)
    np.savez_compressed(a.golden, **entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
