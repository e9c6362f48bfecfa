"""Enhances a WAV file with a .veqmodel model, block by block as a real-time pipeline would.

    python3 tools/enhance.py INPUT.wav OUTPUT.wav --model MODEL.veqmodel [--level 0.8] [--block N]

Without --model, a test model with seeded random weights is written by the test-side model writer
(no trained model ships with the repository), so the run shows the whole path, not a useful result.
Without INPUT.wav existing, a three-second demo signal (a voiced tone sweep in noise) is written first.
The output keeps the input's sample rate; the processor's delay is removed so input and output align.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
import wave

import numpy as np

import veq_sdk

HERE = os.path.dirname(os.path.abspath(__file__))


def read_wav(path: str) -> tuple[np.ndarray, int]:
    with wave.open(path, "rb") as w:
        rate, channels, width, frames = w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes()
        raw = w.readframes(frames)
    if width == 2:
        data = np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
    elif width == 4:
        data = np.frombuffer(raw, dtype="<i4").astype(np.float32) / 2147483648.0
    elif width == 1:
        data = (np.frombuffer(raw, dtype=np.uint8).astype(np.float32) - 128.0) / 128.0
    else:
        raise SystemExit(f"{path}: unsupported sample width of {width} bytes")
    # Mixed down to mono: the processor takes one channel.
    return data.reshape(-1, channels).mean(axis=1).astype(np.float32), rate


def write_wav(path: str, audio: np.ndarray, rate: int) -> None:
    pcm = np.clip(np.round(audio * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def demo_signal(rate: int, seconds: float = 3.0) -> np.ndarray:
    rng = np.random.default_rng(7)
    t = np.arange(int(rate * seconds)) / rate
    pitch = 140.0 + 40.0 * np.sin(2 * np.pi * 0.7 * t)
    voiced = sum(np.sin(2 * np.pi * k * np.cumsum(pitch) / rate) / k for k in range(1, 8))
    envelope = 0.5 * (1 + np.sin(2 * np.pi * 2.0 * t)) * (np.sin(2 * np.pi * 0.33 * t) > -0.3)
    return (0.2 * voiced * envelope + 0.03 * rng.standard_normal(t.size)).astype(np.float32)


def demo_model(directory: str) -> str:
    sys.path.insert(0, HERE)
    from veqmodel_writer import ModelSection, example_metadata, example_stft, random_network, write_model

    path = os.path.join(directory, "demo-dfn-16khz.veqmodel")
    section = ModelSection(id="demo-dfn-16khz", network=random_network("dfn", seed=1),
                           metadata=example_metadata("enhancement", example_stft(16000, 320, 160)))
    write_model(path, section)
    return path


def enhance(audio: np.ndarray, rate: int, model: veq_sdk.Model, level: float, block: int | None) -> tuple[np.ndarray, int]:
    config = veq_sdk.ProcessorConfig.optimal(model, sample_rate=rate, block_size=block)
    processor = veq_sdk.Processor(model, config)
    context = processor.get_context()
    context.set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, level)
    delay = context.get_audio_delay()
    n = config.block_size
    padded = np.concatenate([audio, np.zeros(delay + (-(audio.size + delay)) % n, dtype=np.float32)])
    out = np.empty_like(padded)
    for start in range(0, padded.size, n):
        out[start:start + n] = processor.process(padded[start:start + n])
    return out[delay:delay + audio.size], delay


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--model", help="a .veqmodel file (default: a seeded random test model)")
    ap.add_argument("--level", type=float, default=1.0, help="enhancement level 0..1 (default 1)")
    ap.add_argument("--block", type=int, default=None, help="block size (default: the model's optimal size)")
    args = ap.parse_args(argv)

    if not os.path.exists(args.input):
        write_wav(args.input, demo_signal(48000), 48000)
        print(f"wrote demo input {args.input}")
    audio, rate = read_wav(args.input)
    with tempfile.TemporaryDirectory() as tmp:
        model = veq_sdk.Model.from_file(args.model or demo_model(tmp))
        started = time.perf_counter()
        enhanced, delay = enhance(audio, rate, model, args.level, args.block)
        elapsed = time.perf_counter() - started
    write_wav(args.output, enhanced, rate)
    seconds = audio.size / rate
    print(f"{args.input} -> {args.output}: {seconds:.2f} s at {rate} Hz with model '{model.get_id()}', "
          f"delay {delay} samples, real-time factor {elapsed / seconds:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
