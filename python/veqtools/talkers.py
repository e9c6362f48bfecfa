"""Competing speech and expressive voices for the 48 kHz mixtures.

Other people talking is a noise family of its own: the enhancer must keep the talker it hears and
remove the others, which no stationary noise teaches it. This module draws

  competing talkers  one to eight voices in languages other than the target's (a talker in the
                     target's own language is not babble to a listener either), some loud and
                     pressed as if shouting, a single one 3-10 dB under the target, babble that
                     starts before the target (a lead-in) and babble-only clips;
  sung voices        `singer`: a glottal pulse train with vibrato, jitter and breath noise through
                     vowel formants, held notes at 150-420 Hz: long steady harmonics that a denoiser
                     must not take for a tonal noise.

The expressive espeak-ng voices (high pitch, shouted, acted, held vowels) are synthesised ahead by
veqtools.train.talker_speech into corpora; `mixture` draws targets from them like any corpus and
makes some of their clips clean-only, where the training's level term holds them at their level.

Every function takes a numpy Generator, so a seed fixes a mixture exactly.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

import numpy as np
from scipy.signal import butter, fftconvolve, sosfilt

from . import mixtures as mx
from . import mixtures48 as m48

RATE = m48.RATE

# Sources held for others' evaluation: a corpus naming one of these voices is refused outright.
REFUSED_VOICE = re.compile(r"(^|[:/])(slt|kal|kal16)($|\b)|hedgewars|megaglest|festvox-(?!ru\b)|festival|^mb-",
                           re.IGNORECASE)


def check_voice(name: str) -> str:
    if REFUSED_VOICE.search(str(name)):
        raise ValueError(f"voice {name!r} comes from a source reserved for evaluation")
    return str(name)


def language_of(voice: str) -> str:
    """The language of a corpus voice name: espeak-ng 'da+m3' or 'en-us+f2' -> 'da', 'en'; real
    groups 'klettres/de', 'tuxpaint/pt_BR' -> 'de', 'pt'; 'festvox-ru/...' 'ru', 'fillets/...' 'cs';
    flite English; expressive voices 'high:en+f1' -> 'en'; the singer sings vowels: ''."""
    v = str(voice)
    if ":" in v:
        kind, _, rest = v.partition(":")
        if kind == "flite":
            return "en"
        if kind == "singer":
            return ""
        v = rest
    if v.startswith("festvox-ru"):
        return "ru"
    if v.startswith("fillets/"):
        return "cs"
    if "/" in v:
        v = v.split("/", 1)[1]
    return re.split(r"[-_@+]", v)[0].lower()


# -- the singer ---------------------------------------------------------------------------------

# Formants (Hz) of five sung vowels per voice type, with their bandwidths and levels (dB).
FORMANTS = {
    "soprano": {"a": (800, 1150, 2900, 3900, 4950), "e": (350, 2000, 2800, 3600, 4950),
                "i": (270, 2140, 2950, 3900, 4950), "o": (450, 800, 2830, 3800, 4950),
                "u": (325, 700, 2700, 3800, 4950)},
    "alto": {"a": (800, 1150, 2800, 3500, 4950), "e": (400, 1600, 2700, 3300, 4950),
             "i": (350, 1700, 2700, 3700, 4950), "o": (450, 800, 2830, 3500, 4950),
             "u": (325, 700, 2530, 3500, 4950)},
    "tenor": {"a": (650, 1080, 2650, 2900, 3250), "e": (400, 1700, 2600, 3200, 3580),
              "i": (290, 1870, 2800, 3250, 3540), "o": (400, 800, 2600, 2800, 3000),
              "u": (350, 600, 2700, 2900, 3300)},
    "countertenor": {"a": (660, 1120, 2750, 3000, 3350), "e": (440, 1800, 2700, 3000, 3300),
                     "i": (270, 1850, 2900, 3350, 3590), "o": (430, 820, 2700, 3000, 3300),
                     "u": (370, 630, 2750, 3000, 3400)},
}
BANDWIDTHS = (80.0, 90.0, 120.0, 130.0, 140.0)
FORMANT_DB = (0.0, -6.0, -20.0, -24.0, -30.0)
BREATH_BAND = butter(6, 12000, btype="lowpass", fs=RATE, output="sos")  # aspiration, under the harmonics
PITCH = {"soprano": (250.0, 420.0), "alto": (190.0, 350.0), "tenor": (150.0, 300.0), "countertenor": (200.0, 380.0)}


def _envelope(f: np.ndarray, formants: tuple) -> np.ndarray:
    h = np.zeros_like(f)
    for fc, bw, g in zip(formants, BANDWIDTHS, FORMANT_DB):
        h += mx.db(g) / np.sqrt(1.0 + ((f - fc) / (bw / 2)) ** 2)
    return h


def singer(rng: np.random.Generator, n: int, voice: str = "soprano", rate: int = RATE) -> np.ndarray:
    """n samples of one voice singing held vowels: notes of 0.3-2 s on a scale within the voice's
    range, vibrato (4.5-6.5 Hz, 0.5-3 %), jitter, shimmer, breath noise, legato or with short
    breaths between notes. Harmonics are summed up to 20 kHz, each weighted by the vowel's formant
    envelope and a source slope, so the clip is band-limited by construction. Peak 0.9."""
    lo, hi = PITCH[voice]
    table = FORMANTS[voice]
    scale = rng.uniform(0.94, 1.06)  # one singer's vocal tract
    tilt = rng.uniform(-12.0, -6.0)  # source slope, dB per octave: pressed to breathy
    vib_rate, vib_depth = rng.uniform(4.5, 6.5), rng.uniform(0.005, 0.03)
    root = np.exp(rng.uniform(np.log(lo), np.log(hi / 1.5)))
    steps = np.array([0, 2, 4, 5, 7, 9, 11, 12])
    x = np.zeros(n)
    t0 = int(rng.integers(0, rate // 4))
    phase0 = rng.uniform(0, 2 * np.pi)
    while t0 < n:
        length = min(int(rate * rng.uniform(0.3, 2.0)), n - t0)
        if length < rate // 20:
            break
        f0 = min(root * 2 ** (rng.choice(steps) / 12), hi)
        t = np.arange(length) / rate
        onset = min(1.0, rng.uniform(0.2, 0.6) / max(length / rate, 1e-3))  # vibrato grows in
        vib = 1 + vib_depth * np.sin(2 * np.pi * vib_rate * t + phase0) * np.clip(t / (onset * length / rate + 1e-3), 0, 1)
        jitter = 1 + 0.003 * np.cumsum(rng.standard_normal(length)) / np.sqrt(rate)
        f = f0 * vib * jitter
        phase = 2 * np.pi * np.cumsum(f) / rate
        formants = np.array(table[str(rng.choice(list(table)))]) * scale
        k = np.arange(1, int(20000 / (f0 * (1 + vib_depth))) + 1)
        amps = _envelope(k * f0, formants) * (k.astype(float) ** (tilt / 6.0206))
        note = np.zeros(length)
        for ki, a in zip(k, amps):
            note += a * np.sin(ki * phase)
        shimmer = 1 + 0.05 * np.convolve(rng.standard_normal(length), np.ones(480) / 480, mode="same") * np.sqrt(480)
        breath = sosfilt(BREATH_BAND, mx.shaped_noise(rng, length, -1)) * mx.rms(note) * mx.db(rng.uniform(-35, -22))
        attack = min(int(rate * rng.uniform(0.02, 0.12)), length // 3)
        release = min(int(rate * rng.uniform(0.05, 0.2)), length // 3)
        env = np.ones(length)
        env[:attack] = np.linspace(0, 1, attack)
        env[length - release:] *= np.linspace(1, 0, release)
        x[t0:t0 + length] += (note * shimmer + breath) * env * mx.db(rng.uniform(-4, 0))
        t0 += length - (release // 2 if rng.random() < 0.6 else -int(rate * rng.uniform(0.1, 0.5)))
        phase0 = float(phase[-1]) if length else phase0
    peak = float(np.max(np.abs(x))) or 1.0
    return (x / peak * 0.9).astype(np.float32)


# -- competing talkers ----------------------------------------------------------------------------


class TalkerPool:
    """Utterances that may talk over a target: corpora with one language per utterance. Refuses a
    corpus that names a reserved voice."""

    def __init__(self, corpora: list, weights: list | None = None):
        if not corpora:
            raise ValueError("a talker pool needs at least one corpus")
        self.corpora = corpora
        self.weights = np.asarray(weights or [1.0] * len(corpora), np.float64)
        self.languages = []
        for c in corpora:
            for v in set(c.voices[c.index].tolist()):
                check_voice(v)
            self.languages.append(np.array([language_of(v) for v in c.voices[c.index]]))

    def draw(self, rng: np.random.Generator, exclude: set) -> np.ndarray:
        """One utterance whose language is not in `exclude` (none found in 50 tries: any)."""
        w = self.weights / self.weights.sum()
        for _ in range(50):
            j = int(rng.choice(len(self.corpora), p=w))
            i = int(rng.integers(len(self.corpora[j])))
            if self.languages[j][i] not in exclude:
                break
        return self.corpora[j].utterance(i)


def shout(rng: np.random.Generator, x: np.ndarray) -> np.ndarray:
    """A pressed, loud rendering of a voice: the spectrum tilted up (more energy in the upper
    harmonics, as in raised effort) and the peaks compressed."""
    y = np.concatenate([x[:1], x[1:] - rng.uniform(0.5, 0.9) * x[:-1]])
    y = y / (mx.rms(y) + 1e-9) * mx.rms(x)
    drive = rng.uniform(1.5, 4.0)
    peak = float(np.max(np.abs(y))) or 1.0
    return (np.tanh(y / peak * drive) * peak / np.tanh(drive)).astype(np.float32)


def talker_stream(rng: np.random.Generator, n: int, pool: TalkerPool, exclude: set, loud: bool = False) -> np.ndarray:
    """n samples of one talker: utterances of one drawn voice's pool with short pauses, entering
    mid-sentence; `loud` renders them shouted. Unit RMS."""
    x = np.zeros(n, np.float32)
    pos = -int(rng.integers(0, RATE))
    while pos < n:
        u = pool.draw(rng, exclude)
        if loud:
            u = shout(rng, u)
        u = u / (mx.rms(u[np.abs(u) > 1e-3]) if np.any(np.abs(u) > 1e-3) else 1.0)
        a, b = max(pos, 0), min(pos + u.size, n)
        if b > a:
            x[a:b] += u[a - pos:b - pos] * mx.db(rng.uniform(-3, 0))
        pos += u.size + int(RATE * rng.uniform(0.05, 0.6))
    return (x / mx.rms(x)).astype(np.float32)


def competing(rng: np.random.Generator, n: int, pool: TalkerPool, exclude: set, talkers: int,
              p_loud: float = 0.25, p_room: float = 0.5) -> np.ndarray:
    """Competing speech of `talkers` voices (none in the languages of `exclude`), each at its own
    level and some shouted, in a shared room half the time. Unit RMS."""
    x = np.zeros(n, np.float32)
    for _ in range(talkers):
        loud = rng.random() < p_loud
        x += talker_stream(rng, n, pool, exclude, loud) * mx.db(rng.uniform(-8, 0) + (4 if loud else 0))
    if rng.random() < p_room:
        ir = m48.room_impulse(rng, rng.uniform(0.2, 0.9), rng.uniform(-3, 8))
        x = fftconvolve(x, ir)[:n].astype(np.float32)
    return (x / mx.rms(x)).astype(np.float32)


# -- mixtures --------------------------------------------------------------------------------------


@dataclass
class TalkerMix:
    """What the talker-aware mixtures draw beyond mixtures48's."""
    pool: TalkerPool
    expressive: list | None = None  # corpora of expressive targets (the clean share below applies)
    p_competing: float = 0.4  # share of noisy or noise-only mixtures whose noise is competing speech
    p_single: float = 0.35  # of those: one talker, 3-10 dB under the target
    talkers: tuple = (2, 8)
    single_snr: tuple = (3.0, 10.0)
    babble_snr: tuple = (-5.0, 20.0)
    p_lead_in: float = 0.5  # babble alone before the target starts
    lead_in: tuple = (0.5, 3.0)
    p_under: float = 0.3  # a stationary noise of mixtures48 beneath the talkers
    p_clean_expressive: float = 0.35


def speech_voices(rng: np.random.Generator, n: int, corpus: mx.Corpus) -> tuple[np.ndarray, set]:
    """mixtures.speech, and the voices it drew (for the languages a babble must avoid)."""
    rate = corpus.rate
    x = np.zeros(n, np.float32)
    voices = set()
    pos = int(rng.integers(0, rate // 2)) if rng.random() < 0.7 else 0
    while pos < n:
        i = int(rng.integers(len(corpus)))
        voices.add(str(corpus.voices[corpus.index[i]]))
        u = corpus.utterance(i)
        if pos == 0 and u.size > n:
            u = u[int(rng.integers(0, u.size - n)):]
        take = min(u.size, n - pos)
        x[pos:pos + take] = u[:take] * mx.db(rng.uniform(-4, 0))
        pos += take + int(rng.integers(rate // 10, rate))
    return x, voices


def exclusions(voices: set) -> set:
    """Languages no competing talker may speak: the target's (English for voices of no language)."""
    return {language_of(v) or "en" for v in voices}


def mixture(rng: np.random.Generator, n: int, source: m48.Source, mix: TalkerMix,
            aug: m48.Augment = m48.Augment(), info: dict | None = None):
    """(noisy, clean, vad labels per 480-sample hop) of n samples at 48 kHz, as mixtures48.mixture
    (rooms, EQ, band limits, levels, clipping; the target keeps its room) with competing talkers as
    a noise family: a share `p_competing` of the noisy and noise-only clips carry babble of 2-8
    talkers or a single talker 3-10 dB under the target, some with a lead-in of babble alone before
    the target. Clips of the expressive corpora are clean-only at `p_clean_expressive`.
    `info` receives what was drawn (kind, talkers, snr_db, lead_in...)."""
    info = {} if info is None else info
    corpus = source.pick(rng)
    expressive = any(corpus is c for c in (mix.expressive or []))
    p_clean = mix.p_clean_expressive if expressive else aug.p_clean
    roll = rng.random()
    noise_only, clean_only = roll < aug.p_noise_only, aug.p_noise_only <= roll < aug.p_noise_only + p_clean
    talk = not clean_only and rng.random() < mix.p_competing
    single = talk and rng.random() < mix.p_single
    lead = int(RATE * rng.uniform(*mix.lead_in)) if talk and not noise_only and rng.random() < mix.p_lead_in else 0
    lead = min(lead, n // 2)
    dry, voices = (np.zeros(n, np.float32), set()) if noise_only else speech_voices(rng, n - lead, corpus)
    if lead:
        dry = np.concatenate([np.zeros(lead, np.float32), dry])
    info.update(expressive=expressive, lead_in=lead / RATE, kind="clean" if clean_only else "noise")
    clean = dry
    if np.any(clean):
        if rng.random() < aug.p_speech_band:
            clean = sosfilt(m48.band_limit(rng), clean).astype(np.float32)
        if rng.random() < aug.p_eq:
            clean = m48.random_eq(rng, clean)
        if rng.random() < aug.p_reverb:
            ir = m48.room_impulse(rng, rng.uniform(*aug.rt60), rng.uniform(*aug.drr_db))
            clean = fftconvolve(clean, ir)[:n].astype(np.float32)
    level = mx.db(rng.uniform(*aug.levels))
    active = clean[np.abs(clean) > 1e-3 * np.max(np.abs(clean))] if np.any(clean) else clean[:0]
    scale = level / mx.rms(active) if active.size else 1.0
    clean, dry = clean * scale, dry * scale
    if clean_only:
        nz = np.zeros(n, np.float32)
    else:
        if talk:
            count = 1 if single else int(rng.integers(mix.talkers[0], mix.talkers[1] + 1))
            nz = competing(rng, n, mix.pool, exclusions(voices) if voices else {"en"}, count)
            if rng.random() < mix.p_under:
                nz = nz + m48.noise(rng, n, corpus) * mx.db(rng.uniform(-25, -10))
            snr = rng.uniform(*(mix.single_snr if single else mix.babble_snr))
            info.update(kind="talker" if single else "babble", talkers=count)
        else:
            nz = m48.noise(rng, n, corpus)
            snr = rng.uniform(*aug.snr)
        ref = level if active.size else mx.db(rng.uniform(-50, -20)) * mx.db(snr)
        nz = (nz * ref * mx.db(-snr)).astype(np.float32)
        info["snr_db"] = snr
    noisy = clean + nz
    if rng.random() < aug.p_chain_band:
        sos = m48.band_limit(rng)
        noisy, clean = sosfilt(sos, noisy).astype(np.float32), sosfilt(sos, clean).astype(np.float32)
    if rng.random() < aug.p_clip and np.any(noisy):
        noisy = m48.clip_softly(rng, noisy, rng.uniform(*aug.clip_share))
    peak = float(np.max(np.abs(noisy)))
    if peak > 0.99:
        clean, noisy, dry = clean * 0.99 / peak, noisy * 0.99 / peak, dry * 0.99 / peak
    return noisy.astype(np.float32), clean.astype(np.float32), mx.vad_labels(dry, m48.HOP, m48.FRAME)


def bench_mixture(rng: np.random.Generator, n: int, corpus: mx.Corpus, pool: TalkerPool, kind: str,
                  snr_db: float, level_db: float, lead_in: float = 0.0):
    """(noisy, clean, noise) of n samples: the benchmark's clip of a competing-speech kind
    ('babble': 2-8 talkers, 'talker': one) at snr_db under the target, whose speech starts after
    `lead_in` seconds of the competing speech alone. Talkers avoid the target's languages."""
    lead = int(RATE * lead_in)
    clean, voices = speech_voices(rng, n - lead, corpus)
    clean = np.concatenate([np.zeros(lead, np.float32), clean])
    active = clean[np.abs(clean) > 1e-3]
    clean = clean / mx.rms(active) * mx.db(level_db)
    count = 1 if kind == "talker" else int(rng.integers(2, 9))
    nz = competing(rng, n, pool, exclusions(voices), count) * mx.db(level_db - snr_db)
    noisy = clean + nz
    peak = float(np.max(np.abs(noisy)))
    if peak > 0.99:
        clean, nz, noisy = clean * 0.99 / peak, nz * 0.99 / peak, noisy * 0.99 / peak
    return noisy.astype(np.float32), clean.astype(np.float32), nz.astype(np.float32)
