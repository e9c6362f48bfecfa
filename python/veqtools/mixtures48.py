"""Full-band (48 kHz) noisy-speech mixtures: the noises of mixtures.py made at 48 kHz plus noises
with content up to 24 kHz, and the augmentations real recordings need: rooms (synthetic impulse
responses of known RT60), microphone EQ, band limits, levels and light clipping.

Every function takes a numpy Generator, so a seed fixes a mixture exactly. `mixture` draws the
training mixtures; `bench_mixture` makes the benchmark's clips of one named noise kind at one SNR.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
from scipy.signal import butter, fftconvolve, sosfilt

from . import mixtures as mx

RATE = 48000
HOP = 480  # the 48 kHz model's STFT: FFT 960, hop 480
FRAME = 960

HF_KINDS = ["hiss", "whine", "crackle", "air"]
KINDS = mx.KINDS + HF_KINDS
KIND_PROBS = [0.17, 0.06, 0.12, 0.15, 0.08, 0.05, 0.09] + [0.10, 0.05, 0.06, 0.07]


def hiss(rng: np.random.Generator, n: int) -> np.ndarray:
    """White to blue noise above a random corner (tape, preamp and fan hiss)."""
    x = mx.shaped_noise(rng, n, rng.uniform(0, 3))
    x = sosfilt(butter(2, rng.uniform(500, 6000), btype="highpass", fs=RATE, output="sos"), x)
    return (x / mx.rms(x)).astype(np.float32)


def whine(rng: np.random.Generator, n: int) -> np.ndarray:
    """High electronic tones (switching supplies, displays, coil whine): a few partials from 6 to
    22 kHz, drifting slowly, over a little broadband noise."""
    t = np.arange(n) / RATE
    x = np.zeros(n)
    for _ in range(int(rng.integers(1, 4))):
        f = rng.uniform(6000, 22000)
        drift = 1 + rng.uniform(0, 0.004) * np.sin(2 * np.pi * rng.uniform(0.1, 2) * t + rng.uniform(0, 6.3))
        x += rng.uniform(0.3, 1.0) * np.sin(2 * np.pi * f * np.cumsum(drift) / RATE + rng.uniform(0, 6.3))
    x += 0.1 * rng.uniform(0, 1) * mx.shaped_noise(rng, n, 0)
    return (x / mx.rms(x)).astype(np.float32)


def crackle(rng: np.random.Generator, n: int) -> np.ndarray:
    """Dense bright impulses (rain, frying, paper, vinyl): many short high-passed clicks."""
    x = np.zeros(n)
    count = int(rng.poisson(rng.uniform(50, 800) * n / RATE)) + 1
    where = rng.integers(0, n, count)
    x[where] = rng.standard_normal(count) * np.exp(rng.uniform(-3, 0, count))
    decay = np.exp(-np.arange(int(RATE * 0.002)) / (RATE * rng.uniform(0.0001, 0.0008)))
    x = fftconvolve(x, decay)[:n]
    x = sosfilt(butter(2, rng.uniform(1000, 8000), btype="highpass", fs=RATE, output="sos"), x)
    x += 0.05 * mx.shaped_noise(rng, n, rng.uniform(-3, 0))
    return (x / mx.rms(x)).astype(np.float32)


def air(rng: np.random.Generator, n: int) -> np.ndarray:
    """Broadband air flow (ventilation, wind on the capsule, a car at speed): pink to white noise,
    slowly swelling, low-passed somewhere between 6 and 24 kHz."""
    x = mx.shaped_noise(rng, n, rng.uniform(-4, 0))
    top = rng.uniform(6000, 23500)
    x = sosfilt(butter(2, top, btype="lowpass", fs=RATE, output="sos"), x)
    t = np.arange(n) / RATE
    x = x * (1 + rng.uniform(0, 0.6) * np.sin(2 * np.pi * rng.uniform(0.05, 1) * t + rng.uniform(0, 6.3)))
    return (x / mx.rms(x)).astype(np.float32)


def noise_of_kind(rng: np.random.Generator, n: int, corpus: mx.Corpus, kind: str) -> np.ndarray:
    """One noise of a named kind (KINDS) at 48 kHz, unit RMS."""
    full_band = {"hiss": hiss, "whine": whine, "crackle": crackle, "air": air}
    if kind in full_band:
        return full_band[kind](rng, n)
    return mx.noise_of_kind(rng, n, corpus, kind, RATE)


def noise(rng: np.random.Generator, n: int, corpus: mx.Corpus) -> np.ndarray:
    return mx.noise(rng, n, corpus, RATE, KINDS, KIND_PROBS, noise_of_kind)


# -- augmentations --------------------------------------------------------------------------------


def room_impulse(rng: np.random.Generator, rt60: float, drr_db: float) -> np.ndarray:
    """A synthetic room impulse response: the direct path at sample 0, a few early reflections in
    the first 40 ms, then exponentially decaying noise whose decay time falls with frequency (air
    and walls absorb highs first). The energy decay reaches -60 dB at `rt60` in the 0.5-2 kHz band;
    `drr_db` is the direct-to-reverberant energy ratio."""
    length = int(min(rt60 * 1.2, 1.5) * RATE)
    t = np.arange(length) / RATE
    tail = np.zeros(length)
    edges = [0, 500, 2000, 6000, 23900]
    for lo, hi, scale in zip(edges[:-1], edges[1:], (1.15, 1.0, 0.8, 0.55)):
        band = rng.standard_normal(length)
        band = sosfilt(butter(2, [max(lo, 20), hi], btype="bandpass", fs=RATE, output="sos"), band)
        tail += band * 10 ** (-3 * t / (rt60 * scale))  # -60 dB of energy at rt60 * scale
    onset = int(RATE * rng.uniform(0.002, 0.01))
    tail[:onset] = 0
    tail *= np.minimum(1.0, (np.arange(length) - onset).clip(0) / (0.005 * RATE))
    early = np.zeros(length)
    for _ in range(int(rng.integers(2, 7))):
        early[int(RATE * rng.uniform(0.001, 0.04))] += rng.uniform(-0.7, 0.7)
    direct = np.zeros(length)
    direct[0] = 1.0
    reverb = tail / (np.sqrt(np.sum(tail ** 2)) + 1e-12) + early * 0.3
    reverb *= 10 ** (-drr_db / 20) / (np.sqrt(np.sum(reverb ** 2)) + 1e-12)
    return direct + reverb


def biquad_peak(f0: float, gain_db: float, q: float) -> np.ndarray:
    """A peaking EQ section as second-order sections (one row)."""
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / RATE
    alpha = np.sin(w) / (2 * q)
    b0, b1, b2 = 1 + alpha * a, -2 * np.cos(w), 1 - alpha * a
    a0, a1, a2 = 1 + alpha / a, -2 * np.cos(w), 1 - alpha / a
    return np.array([[b0 / a0, b1 / a0, b2 / a0, 1.0, a1 / a0, a2 / a0]])


def random_eq(rng: np.random.Generator, x: np.ndarray) -> np.ndarray:
    """One to three peaking filters of +-8 dB from 80 Hz to 16 kHz: microphones and rooms colour speech."""
    sos = np.concatenate([biquad_peak(float(np.exp(rng.uniform(np.log(80), np.log(16000)))), rng.uniform(-8, 8),
                                      rng.uniform(0.5, 3.0)) for _ in range(int(rng.integers(1, 4)))])
    return sosfilt(sos, x).astype(np.float32)


def band_limit(rng: np.random.Generator) -> np.ndarray:
    """A band limit as a capture or codec would leave it: a steep low-pass at one of the usual edges,
    sometimes with a high-pass too."""
    top = float(rng.choice([3800, 5500, 7600, 10500, 14000, 16000, 20000]))
    sos = butter(8, top, btype="lowpass", fs=RATE, output="sos")
    if rng.random() < 0.3:
        sos = np.concatenate([sos, butter(2, rng.uniform(60, 300), btype="highpass", fs=RATE, output="sos")])
    return sos


@dataclass
class Augment:
    """Probabilities and ranges of the training mixtures' augmentations."""
    p_reverb: float = 0.3
    rt60: tuple = (0.15, 1.0)
    drr_db: tuple = (-3.0, 15.0)
    p_eq: float = 0.4
    p_speech_band: float = 0.15  # the speech alone band-limited (its recording); the target keeps that band
    p_chain_band: float = 0.1  # the whole mixture band-limited (the capture); target and input both
    p_clip: float = 0.05
    clip_share: tuple = (0.0005, 0.01)  # share of samples above the clipping level
    levels: tuple = (-45.0, -12.0)  # speech dB RMS while active
    snr: tuple = (-5.0, 25.0)
    p_clean: float = 0.08
    p_noise_only: float = 0.05


@dataclass
class Source:
    """Corpora of utterances and how often each one is drawn."""
    corpora: list
    weights: list = field(default_factory=list)

    def pick(self, rng: np.random.Generator) -> mx.Corpus:
        w = np.asarray(self.weights or [1.0] * len(self.corpora), np.float64)
        return self.corpora[int(rng.choice(len(self.corpora), p=w / w.sum()))]


def clip_softly(rng: np.random.Generator, x: np.ndarray, share: float) -> np.ndarray:
    level = float(np.quantile(np.abs(x), 1 - share))
    if level <= 0:
        return x
    return (np.tanh(x / level) * level if rng.random() < 0.5 else np.clip(x, -level, level)).astype(np.float32)


def mixture(rng: np.random.Generator, n: int, source: Source, noise_source: Source | None = None,
            aug: Augment = Augment(), info: dict | None = None):
    """(noisy, clean, vad labels per 480-sample hop) of n samples at 48 kHz. The target is the
    speech as it reaches the microphone (room, EQ and band limits included): the model removes
    noise and keeps the room. The labels come from the dry speech. `info`, when given, receives
    what was drawn (rt60, band, snr, level...)."""
    info = {} if info is None else info
    kind = rng.random()
    corpus = source.pick(rng)
    dry = mx.speech(rng, n, corpus) if kind >= aug.p_noise_only else np.zeros(n, np.float32)
    clean = dry
    if np.any(clean):
        if rng.random() < aug.p_speech_band:
            sos = band_limit(rng)
            clean = sosfilt(sos, clean).astype(np.float32)
            info["speech_band"] = True
        if rng.random() < aug.p_eq:
            clean = random_eq(rng, clean)
            info["eq"] = True
        if rng.random() < aug.p_reverb:
            rt60, drr = rng.uniform(*aug.rt60), rng.uniform(*aug.drr_db)
            clean = fftconvolve(clean, room_impulse(rng, rt60, drr))[:n].astype(np.float32)
            info.update(rt60=rt60, drr_db=drr)
    level = mx.db(rng.uniform(*aug.levels))
    active = clean[np.abs(clean) > 1e-3 * np.max(np.abs(clean))] if np.any(clean) else clean[:0]
    scale = level / mx.rms(active) if active.size else 1.0
    clean, dry = clean * scale, dry * scale
    info["level_db"] = 20 * np.log10(level)
    if aug.p_noise_only <= kind < aug.p_noise_only + aug.p_clean:
        nz = np.zeros(n, np.float32)
    else:
        nz = noise(rng, n, (noise_source or Source([corpus])).pick(rng))
        snr = rng.uniform(*aug.snr)
        ref = level if active.size else mx.db(rng.uniform(-50, -20)) * mx.db(snr)
        nz = nz * ref * mx.db(-snr)
        info["snr_db"] = snr
    noisy = clean + nz
    if rng.random() < aug.p_chain_band:
        sos = band_limit(rng)
        noisy, clean = sosfilt(sos, noisy).astype(np.float32), sosfilt(sos, clean).astype(np.float32)
        info["chain_band"] = True
    if rng.random() < aug.p_clip and np.any(noisy):
        noisy = clip_softly(rng, noisy, rng.uniform(*aug.clip_share))
        info["clipped"] = True
    peak = float(np.max(np.abs(noisy)))
    if peak > 0.99:
        clean, noisy, dry = clean * 0.99 / peak, noisy * 0.99 / peak, dry * 0.99 / peak
    return noisy.astype(np.float32), clean.astype(np.float32), mx.vad_labels(dry, HOP, FRAME)


def bench_mixture(rng: np.random.Generator, n: int, corpus: mx.Corpus, kind: str, snr_db: float,
                  level_db: float, noise_corpus: mx.Corpus | None = None):
    """(noisy, clean, noise) of n samples at 48 kHz: speech (dry, as recorded) at level_db while
    active, one noise of `kind` at snr_db below it; nothing else drawn, so the benchmark's rows
    differ only in what they name."""
    clean = mx.speech(rng, n, corpus)
    active = clean[np.abs(clean) > 1e-3]
    clean = clean / mx.rms(active) * mx.db(level_db)
    nz = noise_of_kind(rng, n, noise_corpus or corpus, kind) * mx.db(level_db - snr_db)
    noisy = clean + nz
    peak = float(np.max(np.abs(noisy)))
    if peak > 0.99:
        clean, nz, noisy = clean * 0.99 / peak, nz * 0.99 / peak, noisy * 0.99 / peak
    return noisy.astype(np.float32), clean.astype(np.float32), nz.astype(np.float32)


def worker_rng(seed: int, worker: int, start: int) -> np.random.Generator:
    """The generator of one data-loader worker: the same (seed, worker, start step) gives the same
    mixtures, so a command repeats its data, and a resumed run draws new ones from its step on."""
    return np.random.default_rng([seed, worker, start])
