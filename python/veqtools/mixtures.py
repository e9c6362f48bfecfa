"""Procedural noise and noisy-speech mixtures, for training and for the quality benchmark.

Every function takes a numpy Generator, so a seed fixes a mixture exactly (the benchmark's
held-out set is a list of seeds never used in training). Mixtures run at the corpus's rate
(16 kHz for the shipped model; 48 kHz in mixtures48.py, which adds the full-band noises and the
room, EQ and band-limit augmentations); at 16 kHz the draws are exactly those of before.
"""

from __future__ import annotations

import os

import numpy as np
from scipy.signal import lfilter, sosfilt, butter

RATE = 16000


class Corpus:
    """Utterances of one split written by synth_speech.py or real_speech.py (save_corpus).

    The samples live in SPLIT.audio.npy beside SPLIT.npz and are memory-mapped, so data-loader
    workers share one copy of a 48 kHz corpus; older files keep them inside the npz."""

    def __init__(self, path: str):
        z = np.load(path)
        self.offsets = z["offsets"]
        self.voices = z["voices"]
        self.rate = int(z["rate"]) if "rate" in z else RATE
        self.bands = z["bands"] if "bands" in z else None
        if "audio" in z:
            self.audio = z["audio"]
        else:
            self.audio = np.load(audio_path(path), mmap_mode="r")
        if self.offsets.size < 2 or self.offsets[0] != 0 or self.offsets[-1] != self.audio.size \
                or np.any(np.diff(self.offsets) <= 0):
            raise ValueError(f"{path}: offsets do not cover its {self.audio.size} samples in non-empty utterances")

        self.index = np.arange(len(self.offsets) - 1)

    def __len__(self) -> int:
        return self.index.size

    def utterance(self, i: int) -> np.ndarray:
        j = self.index[i]
        return self.audio[self.offsets[j]:self.offsets[j + 1]].astype(np.float32) / 32767.0

    def select(self, keep: np.ndarray) -> "Corpus":
        """The same corpus seen through the utterances where `keep` (one flag per utterance) holds."""
        keep = np.asarray(keep, bool)
        if keep.shape != self.index.shape:
            raise ValueError(f"select: {keep.size} flags for {self.index.size} utterances")
        if not keep.any():
            raise ValueError("select: no utterance left")
        out = object.__new__(Corpus)
        out.__dict__.update(self.__dict__)
        out.index = self.index[keep]
        return out


def audio_path(path: str) -> str:
    return path[:-4] + ".audio.npy" if path.endswith(".npz") else path + ".audio.npy"


def save_corpus(path: str, clips: list, names: list, rate: int, bands: list | None = None) -> None:
    """Writes utterances (int16 arrays) as a Corpus: PATH (offsets, voices, rate, bands) and the
    samples in PATH's .audio.npy. Each file is written under a temporary name and then renamed, so
    an interrupted run never leaves a corpus that loads with half its audio."""
    if not clips:
        raise ValueError(f"{path}: no utterances to write")
    offsets = np.cumsum([0] + [c.size for c in clips]).astype(np.int64)
    extra = {"bands": np.asarray(bands, np.float32)} if bands is not None else {}
    audio_tmp = audio_path(path) + ".tmp.npy"
    np.save(audio_tmp, np.concatenate(clips).astype(np.int16))
    meta_tmp = path + ".tmp.npz"
    np.savez(meta_tmp, offsets=offsets, voices=np.array(names), rate=np.int64(rate), **extra)
    os.replace(audio_tmp, audio_path(path))
    os.replace(meta_tmp, path)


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


def hum(rng: np.random.Generator, n: int, rate: int = RATE) -> np.ndarray:
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.98, 1.02)
    t = np.arange(n) / rate
    x = np.zeros(n)
    decay = rng.uniform(0.5, 1.0)
    for k in range(1, int(rng.integers(3, 30))):
        if k * f0 > rate / 2 - 100:
            break
        x += decay ** (k - 1) * rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 2 * np.pi))
    x += 0.05 * rng.standard_normal(n) * rng.uniform(0, 1)
    return (x / rms(x)).astype(np.float32)


def fan(rng: np.random.Generator, n: int, rate: int = RATE) -> np.ndarray:
    lo = rng.uniform(60, 1500)
    hi = min(lo * rng.uniform(1.5, 8.0), rate / 2 - 200)
    sos = butter(2, [lo, hi], btype="bandpass", fs=rate, output="sos")
    x = sosfilt(sos, rng.standard_normal(n)) + 0.3 * rng.uniform(0, 1) * shaped_noise(rng, n, -3)
    t = np.arange(n) / rate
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


def clicks(rng: np.random.Generator, n: int, rate: int = RATE) -> np.ndarray:
    """Keyboard-like and click transients: short decaying coloured bursts at random times."""
    x = np.zeros(n)
    per_second = rng.uniform(2, 15)
    events = rng.uniform(0, n / rate, int(rng.poisson(per_second * n / rate)) + 1)
    hp = butter(2, rng.uniform(300, 3000), btype="highpass", fs=rate, output="sos")
    for t0 in events:
        length = int(rate * rng.uniform(0.002, 0.03))
        i = int(t0 * rate)
        if i + length >= n:
            continue
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / (length * rng.uniform(0.1, 0.4)))
        x[i:i + length] += burst * db(rng.uniform(-15, 0))
    x = sosfilt(hp, x) if rng.random() < 0.7 else x
    x += 1e-3 * rng.standard_normal(n)
    return (x / rms(x)).astype(np.float32)


def rumble(rng: np.random.Generator, n: int, rate: int = RATE) -> np.ndarray:
    sos = butter(2, rng.uniform(80, 250), btype="lowpass", fs=rate, output="sos")
    x = sosfilt(sos, shaped_noise(rng, n, -6))
    t = np.arange(n) / rate
    swell = 1.0 + rng.uniform(0.3, 0.9) * np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * t + rng.uniform(0, 6.3))
    x = x * swell
    return (x / rms(x)).astype(np.float32)


def bursts(rng: np.random.Generator, n: int, rate: int = RATE) -> np.ndarray:
    """Noise that switches on and off (doors, traffic passing)."""
    x = shaped_noise(rng, n, rng.uniform(-6, 0))
    env = np.zeros(n)
    i = 0
    while i < n:
        on = int(rate * rng.uniform(0.1, 1.0))
        off = int(rate * rng.uniform(0.1, 1.5))
        ramp = np.minimum(1.0, np.minimum(np.arange(on), np.arange(on)[::-1]) / (0.01 * rate + 1))
        env[i:i + on] = ramp[:max(0, min(on, n - i))]
        i += on + off
    x = x * env + 0.02 * x
    return (x / rms(x)).astype(np.float32)


KINDS = ["colored", "hum", "fan", "babble", "clicks", "rumble", "bursts"]
KIND_PROBS = [0.25, 0.1, 0.17, 0.18, 0.1, 0.08, 0.12]


def noise_of_kind(rng: np.random.Generator, n: int, corpus: Corpus, kind: str, rate: int = RATE) -> np.ndarray:
    """One noise of a named kind (KINDS), unit RMS."""
    makers = {
        "colored": lambda: shaped_noise(rng, n, rng.uniform(-7, 1)),
        "hum": lambda: hum(rng, n, rate),
        "fan": lambda: fan(rng, n, rate),
        "babble": lambda: babble(rng, n, corpus),
        "clicks": lambda: clicks(rng, n, rate),
        "rumble": lambda: rumble(rng, n, rate),
        "bursts": lambda: bursts(rng, n, rate),
    }
    if kind not in makers:
        raise ValueError(f"unknown noise kind {kind!r}")
    return makers[kind]()


def noise(rng: np.random.Generator, n: int, corpus: Corpus, rate: int = RATE, kinds: list | None = None,
          probs: list | None = None, make=None) -> np.ndarray:
    """One noise kind, or two at different levels; `make(rng, n, corpus, kind)` makes a part."""
    kinds, probs = kinds or KINDS, np.array(probs or KIND_PROBS)
    make = make or (lambda r, m, c, k: noise_of_kind(r, m, c, k, rate))
    x = np.zeros(n, np.float32)
    for k in range(1 if rng.random() < 0.6 else 2):
        kind = rng.choice(kinds, p=probs)
        part = make(rng, n, corpus, kind)
        x += tilt(rng, part) * (db(rng.uniform(-10, 0)) if k else 1.0)
    return x


def speech(rng: np.random.Generator, n: int, corpus: Corpus) -> np.ndarray:
    """n samples of speech: one or two utterances with silence around and between them."""
    rate = corpus.rate
    x = np.zeros(n, np.float32)
    pos = int(rng.integers(0, rate // 2)) if rng.random() < 0.7 else 0
    while pos < n:
        u = corpus.utterance(int(rng.integers(len(corpus))))
        if pos == 0 and u.size > n:
            start = int(rng.integers(0, u.size - n))
            u = u[start:]
        take = min(u.size, n - pos)
        x[pos:pos + take] = u[:take] * db(rng.uniform(-4, 0))
        pos += take + int(rng.integers(rate // 10, rate))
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
