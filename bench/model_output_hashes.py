"""SHA-256 of every shipped model's outputs on fixed inputs, per model, use and stream setting.

A refactor of the audio path must leave these unchanged bit for bit: run this on the build before
and after and compare the two tables (`diff`). Each model goes through every use that takes it
(Processor, Vad, FileAnalyzer, the collector/analyzer pair) at 8, 16, 44.1, 48 and 96 kHz with the
model's optimal block, a fixed odd block and a variable-size stream. The input is the demo
recording, resampled linearly, with a seeded noise floor: speech and silence both reach the
networks.

    PYTHONPATH=build/pyhooks/src/python python3 bench/model_output_hashes.py [models/*.veqmodel]
"""

from __future__ import annotations

import argparse
import hashlib
import pathlib
import sys
import wave

import numpy as np
import veq_sdk

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATES = (8000, 16000, 44100, 48000, 96000)
SECONDS = 3.0
ODD_BLOCK_MS = 7  # a block that is no multiple of any model's hop


def demo_signal(rate: int) -> np.ndarray:
    with wave.open(str(ROOT / "models" / "demo" / "noisy.wav")) as w:
        src_rate = w.getframerate()
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    n = int(SECONDS * rate)
    t = np.arange(n) * (src_rate / rate)
    x = np.interp(t, np.arange(pcm.size), pcm)
    x += np.random.default_rng(rate).normal(0.0, 1e-3, n)
    return x.astype(np.float32)


def blocks(x: np.ndarray, block: int, variable: bool):
    """Whole blocks of `block` samples; a variable stream cycles through shorter lengths too."""
    if not variable:
        for at in range(0, x.size - block + 1, block):
            yield np.ascontiguousarray(x[at : at + block])
        return
    lengths = [block, block // 3 + 1, 1, block // 2, block]
    at, i = 0, 0
    while at < x.size:
        n = min(lengths[i % len(lengths)], x.size - at)
        yield np.ascontiguousarray(x[at : at + n])
        at += n
        i += 1


def stream_settings(model: veq_sdk.Model, rate: int):
    optimal = model.get_optimal_block_size(rate)
    yield "optimal", optimal, False
    yield "odd", rate * ODD_BLOCK_MS // 1000, False
    yield "variable", optimal, True


def try_use(make):
    try:
        return make()
    except (veq_sdk.ModelTypeUnsupportedError, veq_sdk.AudioConfigUnsupportedError):
        return None


def hash_streamed(model: veq_sdk.Model, rate: int, label: str, make, delay, feed):
    """One digest per block setting of a streaming object: its delay, then what feed(obj, block)
    gives for every block of the demo signal."""
    for name, block, variable in stream_settings(model, rate):
        obj = try_use(lambda: make(model, veq_sdk.ProcessorConfig(rate, block, variable)))
        if obj is None:
            return
        h = hashlib.sha256()
        h.update(np.int64(delay(obj)).tobytes())
        for b in blocks(demo_signal(rate), block, variable):
            h.update(feed(obj, b))
        yield f"{label} {rate} {name}", h.hexdigest()


def hash_processor(model: veq_sdk.Model, rate: int):
    yield from hash_streamed(model, rate, "processor", veq_sdk.Processor,
                             lambda p: p.get_context().get_audio_delay(), lambda p, b: p.process(b).tobytes())


def vad_step(v: veq_sdk.Vad, b: np.ndarray) -> bytes:
    v.process(b)
    ctx = v.get_context()
    return np.float32(ctx.raw_vad_probability()).tobytes() + bytes([ctx.is_speech_detected()])


def hash_vad(model: veq_sdk.Model, rate: int):
    yield from hash_streamed(model, rate, "vad", veq_sdk.Vad, lambda v: v.get_context().get_prediction_delay(), vad_step)


FIELDS = ("risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise",
          "codec_degradation", "packet_loss")


def result_bytes(r: veq_sdk.AnalysisResult) -> bytes:
    return np.array([getattr(r, f) for f in FIELDS], dtype=np.float32).tobytes()


def hash_analysis(model: veq_sdk.Model, rate: int):
    fa = try_use(lambda: veq_sdk.FileAnalyzer(model))
    if fa is None:
        return
    # Seven seconds: one whole window and a short last one, stepping by two seconds.
    x = np.concatenate([demo_signal(rate), demo_signal(rate), demo_signal(rate)])[: 7 * rate]
    h = hashlib.sha256()
    for r in fa.analyze(x, rate, 2 * rate):
        h.update(result_bytes(r))
    yield f"file-analyzer {rate}", h.hexdigest()
    collector, analyzer = veq_sdk.analyzer_pair(model)
    block = model.get_optimal_block_size(rate)
    collector.initialize(veq_sdk.ProcessorConfig(rate, block))
    h = hashlib.sha256()
    for i, b in enumerate(blocks(x, block, False)):
        collector.buffer(b)
        if i % 150 == 149:
            h.update(result_bytes(analyzer.analyze_buffered()))
    yield f"collector {rate}", h.hexdigest()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("models", nargs="*", type=pathlib.Path)
    args = ap.parse_args()
    paths = args.models or sorted((ROOT / "models").glob("*.veqmodel"))
    for path in paths:
        model = veq_sdk.Model.from_file(str(path))
        for rate in RATES:
            for use in (hash_processor, hash_vad, hash_analysis):
                for what, digest in use(model, rate):
                    print(f"{path.name:34} {what:28} {digest}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
