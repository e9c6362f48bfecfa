"""Procedural noise and noisy-speech mixtures at 16 kHz, for training and for the quality benchmark.

Every function takes a numpy Generator, so a seed fixes a mixture exactly (the benchmark's
held-out set is a list of seeds never used in training).
"""

from __future__ import annotations

import numpy as np
from scipy.signal import lfilter, sosfilt, butter

RATE = 16000


class Corpus:
    """Utterances of one split written by synth_speech.py."""

    def __init__(self, path: str):
        z = np.load(path)
        self.audio = z["audio"]
        self.offsets = z["offsets"]
        self.voices = z["voices"]

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def utterance(self, i: int) -> np.ndarray:
        return self.audio[self.offsets[i]:self.offsets[i + 1]].astype(np.float32) / 32767.0


def db(x: float) -> float:
    return 10.0 ** (x / 20.0)


def rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-20))


def shaped_noise(rng: np.random.Generator, n: int, slope_db_per_octave: float) -> np.ndarray:
    """Gaussian noise whose power falls by `slope` dB per octave (0 white, -3 pink, -6 brown)."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(spec.size, dtype=np.float64)
    f[0] = 1.0
    spec *= f ** (slope_db_per_octave / 6.0206)
    x = np.fft.irfft(spec, n)
    return (x / (rms(x) + 1e-12)).astype(np.float32)


def tilt(rng: np.random.Generator, x: np.ndarray, max_db: float = 6.0) -> np.ndarray:
    """A random gentle spectral tilt: first-order shelf-like filter."""
    a = rng.uniform(-0.6, 0.6)
    g = db(rng.uniform(-max_db, max_db))
    y = lfilter([1.0, -a], [1.0], x) * g + x
    return (y / (rms(y) + 1e-12) * rms(x)).astype(np.float32)


def hum(rng: np.random.Generator, n: int) -> np.ndarray:
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.98, 1.02)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    decay = rng.uniform(0.5, 1.0)
    for k in range(1, int(rng.integers(3, 30))):
        if k * f0 > RATE / 2 - 100:
            break
        x += decay ** (k - 1) * rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 2 * np.pi))
    x += 0.05 * rng.standard_normal(n) * rng.uniform(0, 1)
    return (x / rms(x)).astype(np.float32)


def fan(rng: np.random.Generator, n: int) -> np.ndarray:
    lo = rng.uniform(60, 1500)
    hi = min(lo * rng.uniform(1.5, 8.0), RATE / 2 - 200)
    sos = butter(2, [lo, hi], btype="bandpass", fs=RATE, output="sos")
    x = sosfilt(sos, rng.standard_normal(n)) + 0.3 * rng.uniform(0, 1) * shaped_noise(rng, n, -3)
    t = np.arange(n) / RATE
    mod = 1.0 + rng.uniform(0, 0.5) * np.sin(2 * np.pi * rng.uniform(0.1, 3.0) * t + rng.uniform(0, 6.3))
    x = x * mod
    if rng.random() < 0.4:  # blade tone
        x += rng.uniform(0.1, 0.6) * rms(x) * np.sqrt(2) * np.sin(2 * np.pi * rng.uniform(80, 600) * t)
    return (x / rms(x)).astype(np.float32)


def babble(rng: np.random.Generator, n: int, corpus: Corpus) -> np.ndarray:
    x = np.zeros(n, np.float32)
    for _ in range(int(rng.integers(3, 8))):
        u = corpus.utterance(int(rng.integers(len(corpus))))
        u = np.tile(u, int(np.ceil(n / u.size)) + 1)
        start = int(rng.integers(0, u.size - n))
        seg = u[start:start + n]
        x += seg / (rms(seg) + 1e-9) * db(rng.uniform(-6, 0))
    return (x / rms(x)).astype(np.float32)


def clicks(rng: np.random.Generator, n: int) -> np.ndarray:
    """Keyboard-like and click transients: short decaying coloured bursts at random times."""
    x = np.zeros(n)
    rate = rng.uniform(2, 15)
    events = rng.uniform(0, n / RATE, int(rng.poisson(rate * n / RATE)) + 1)
    hp = butter(2, rng.uniform(300, 3000), btype="highpass", fs=RATE, output="sos")
    for t0 in events:
        length = int(RATE * rng.uniform(0.002, 0.03))
        i = int(t0 * RATE)
        if i + length >= n:
            continue
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / (length * rng.uniform(0.1, 0.4)))
        x[i:i + length] += burst * db(rng.uniform(-15, 0))
    x = sosfilt(hp, x) if rng.random() < 0.7 else x
    x += 1e-3 * rng.standard_normal(n)
    return (x / rms(x)).astype(np.float32)


def rumble(rng: np.random.Generator, n: int) -> np.ndarray:
    sos = butter(2, rng.uniform(80, 250), btype="lowpass", fs=RATE, output="sos")
    x = sosfilt(sos, shaped_noise(rng, n, -6))
    t = np.arange(n) / RATE
    swell = 1.0 + rng.uniform(0.3, 0.9) * np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * t + rng.uniform(0, 6.3))
    x = x * swell
    return (x / rms(x)).astype(np.float32)


def bursts(rng: np.random.Generator, n: int) -> np.ndarray:
    """Noise that switches on and off (doors, traffic passing)."""
    x = shaped_noise(rng, n, rng.uniform(-6, 0))
    env = np.zeros(n)
    i = 0
    while i < n:
        on = int(RATE * rng.uniform(0.1, 1.0))
        off = int(RATE * rng.uniform(0.1, 1.5))
        ramp = np.minimum(1.0, np.minimum(np.arange(on), np.arange(on)[::-1]) / (0.01 * RATE + 1))
        env[i:i + on] = ramp[:max(0, min(on, n - i))]
        i += on + off
    x = x * env + 0.02 * x
    return (x / rms(x)).astype(np.float32)


def noise(rng: np.random.Generator, n: int, corpus: Corpus) -> np.ndarray:
    kinds = ["colored", "hum", "fan", "babble", "clicks", "rumble", "bursts"]
    probs = np.array([0.25, 0.1, 0.17, 0.18, 0.1, 0.08, 0.12])
    x = np.zeros(n, np.float32)
    for k in range(1 if rng.random() < 0.6 else 2):
        kind = rng.choice(kinds, p=probs)
        if kind == "colored":
            part = shaped_noise(rng, n, rng.uniform(-7, 1))
        elif kind == "hum":
            part = hum(rng, n)
        elif kind == "fan":
            part = fan(rng, n)
        elif kind == "babble":
            part = babble(rng, n, corpus)
        elif kind == "clicks":
            part = clicks(rng, n)
        elif kind == "rumble":
            part = rumble(rng, n)
        else:
            part = bursts(rng, n)
        x += tilt(rng, part) * (db(rng.uniform(-10, 0)) if k else 1.0)
    return x


def speech(rng: np.random.Generator, n: int, corpus: Corpus) -> np.ndarray:
    """n samples of speech: one or two utterances with silence around and between them."""
    x = np.zeros(n, np.float32)
    pos = int(rng.integers(0, RATE // 2)) if rng.random() < 0.7 else 0
    while pos < n:
        u = corpus.utterance(int(rng.integers(len(corpus))))
        if pos == 0 and u.size > n:
            start = int(rng.integers(0, u.size - n))
            u = u[start:]
        take = min(u.size, n - pos)
        x[pos:pos + take] = u[:take] * db(rng.uniform(-4, 0))
        pos += take + int(rng.integers(RATE // 10, RATE))
    return x


def vad_labels(clean: np.ndarray, hop: int = 160, frame: int = 320, floor_db: float = -35.0) -> np.ndarray:
    """Speech activity per hop of the engine's STFT (frame n ends at sample (n + 1) * hop): frame
    energy within floor_db of the loudest frame and above an absolute floor."""
    n = clean.size // hop
    padded = np.concatenate([np.zeros(frame - hop, np.float32), clean[:n * hop]])
    frames = np.lib.stride_tricks.sliding_window_view(padded, frame)[::hop][:n]
    e = 10 * np.log10(np.mean(frames.astype(np.float64) ** 2, axis=1) + 1e-12)
    if e.max() < -70:
        return np.zeros(n, np.float32)
    return ((e > e.max() + floor_db) & (e > -70)).astype(np.float32)


def mixture(rng: np.random.Generator, n: int, corpus: Corpus, noise_corpus: Corpus | None = None,
            snr_range: tuple = (-5.0, 20.0), p_clean: float = 0.08, p_noise_only: float = 0.05,
            level_range: tuple = (-38.0, -16.0)):
    """(noisy, clean, vad labels) of n samples; clean is the target, its active speech at a level
    (dB RMS) drawn from level_range. noise_corpus feeds the babble (defaults to the speech corpus)."""
    kind = rng.random()
    clean = speech(rng, n, corpus) if kind >= p_noise_only else np.zeros(n, np.float32)
    if rng.random() < 0.5:
        clean = tilt(rng, clean, 4.0) if np.any(clean) else clean
    level = db(rng.uniform(*level_range))
    active = clean[np.abs(clean) > 1e-3]
    if active.size:
        clean = clean / rms(active) * level
    if kind < p_noise_only + p_clean and kind >= p_noise_only:
        nz = np.zeros(n, np.float32)
    else:
        nz = noise(rng, n, noise_corpus or corpus)
        snr = rng.uniform(*snr_range)
        ref = level if active.size else db(rng.uniform(-45, -20)) * db(snr)
        nz = nz * ref * db(-snr)
    noisy = clean + nz
    peak = float(np.max(np.abs(noisy)))
    if peak > 0.99:
        clean, noisy = clean * 0.99 / peak, noisy * 0.99 / peak
    return noisy.astype(np.float32), clean.astype(np.float32), vad_labels(clean)
