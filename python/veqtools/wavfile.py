"""16-bit mono WAV files for the tools: the demo input, codec round trips."""

from __future__ import annotations

import os
import wave

import numpy as np


def write_wav(path: str, x: np.ndarray, rate: int) -> None:
    """Writes x (floats in -1..1, clipped) as 16-bit mono; a reader never sees a half-written file."""
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    pcm = (np.clip(x, -1, 1) * 32767).astype("<i2")
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(pcm.tobytes())
    os.replace(tmp, path)


def read_wav(path: str, rate: int) -> np.ndarray:
    """A 16-bit mono file at `rate` as floats; another rate, channel count or sample width is refused, never converted."""
    with wave.open(path) as f:
        if f.getframerate() != rate or f.getnchannels() != 1 or f.getsampwidth() != 2:
            raise ValueError(f"{path}: {f.getnchannels()} channel(s) of {8 * f.getsampwidth()} bits at "
                             f"{f.getframerate()} Hz, expected 16-bit mono at {rate} Hz")
        return np.frombuffer(f.readframes(f.getnframes()), dtype="<i2").astype(np.float32) / 32767.0
