"""What the analysis model learns: the physical quantity behind each score, its map onto 0–1, and
the measurements the data generator, the training and the quality benchmark share.

Every map is monotone and clipped to [0, 1]:
  speaker_reverb      clarity C50 of the room response (dB):        (25 − C50) / 30   (no room: 0)
  speaker_loudness    active level of the main talker (dBFS):       (level + 60) / 60
  noise               speech-to-noise ratio (dB), counting the
                      engine's own −65 dBFS analysis noise floor:  (35 − SNR) / 40
  interfering_speech  second talker's active level relative to
                      the main talker (dB):                         (level + 25) / 30 (none: 0)
  codec_degradation   log-spectral distance of the codec's output
                      from its input over active frames (dB):       LSD / 12
  packet_loss         share of frames lost (dropped, zeroed or
                      repeated):                                    rate / 0.3
  risk                rise of the recogniser's word error rate
                      over the clean speech's:                      ΔWER / 0.6 (below 0: 0)
"""

from __future__ import annotations

import math
import os
import re
import tempfile

import numpy as np

RATE = 16000
CLIP = 5 * RATE
NOMINAL_DB = -26.0  # active speech level of the stored clips
FLOOR_DB = -65.0  # the collector's analysis noise floor (processor/noise_generator.h)
NO_REVERB_C50 = 60.0
NO_NOISE_SNR = 99.0
NO_TALKER_DB = -99.0


def clean_clips(q: dict) -> np.ndarray:
    """Which clips of a shard's labels `q` carry no degradation at all (and, in shards that record
    them, no cut to another recording and no DC offset or rumble)."""
    clean = (q["c50_db"] >= NO_REVERB_C50) & (q["snr_db"] >= NO_NOISE_SNR) & (q["codec"] == 0) & \
        (q["loss_rate"] == 0) & (q["interferer_db"] <= NO_TALKER_DB)
    if "cut" in q:
        clean &= (q["cut"] == 0) & (q["nuisance"] == 0)
    return clean

# Output order of the network: head 1 (three risk outputs), then head 2.
HEAD2 = ["speaker_reverb", "speaker_loudness", "noise", "interfering_speech", "interfering_speech",
         "codec_degradation", "packet_loss"]
SCORES = ["risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise", "codec_degradation",
          "packet_loss"]


def clip01(x):
    return np.clip(x, 0.0, 1.0)


def reverb_label(c50_db):
    return clip01((25.0 - np.asarray(c50_db)) / 30.0)


def loudness_label(level_db):
    return clip01((np.asarray(level_db) + 60.0) / 60.0)


def noise_label(snr_db):
    return clip01((35.0 - np.asarray(snr_db)) / 40.0)


def talker_label(rel_db):
    return clip01((np.asarray(rel_db) + 25.0) / 30.0)


def codec_label(lsd_db):
    return clip01(np.asarray(lsd_db) / 12.0)


def loss_label(rate):
    return clip01(np.asarray(rate) / 0.3)


def risk_label(wer_rise):
    return clip01(np.asarray(wer_rise) / 0.6)


def degradation_labels(q: dict, level_db) -> np.ndarray:
    """[N, 7] labels of the six degradation scores of clips with quantities q, played at level_db,
    and a constant column."""
    level = np.asarray(level_db)
    return np.stack([reverb_label(q["c50_db"]), loudness_label(level),
                     noise_label(effective_snr_db(q["snr_db"], level)), talker_label(q["interferer_db"]),
                     codec_label(q["codec_lsd_db"]), loss_label(q["loss_rate"]), np.ones(level.shape)], axis=1)


def fit_risk_proxy(q: dict) -> np.ndarray:
    """Least-squares weights that predict the risk label of the clips with a recogniser label from
    their degradation labels: the risk target of the clips the recogniser did not hear."""
    m = q["wer_words"] > 0
    rise = (q["wer_errors"][m] - q["wer_clean_errors"][m]) / q["wer_words"][m]
    sub = {k: v[m] for k, v in q.items()}
    return np.linalg.lstsq(degradation_labels(sub, sub["level_db"]), risk_label(rise), rcond=None)[0]


def effective_snr_db(snr_db, level_db):
    """SNR of the added noise and the engine's floor together, at the level the clip is played at."""
    snr = np.asarray(snr_db, np.float64)
    level = np.asarray(level_db, np.float64)
    noise = 10.0 ** ((level - snr) / 10.0) * (snr < NO_NOISE_SNR - 1)
    floor = 10.0 ** (FLOOR_DB / 10.0)
    return level - 10.0 * np.log10(noise + floor)


# ---- measurements


def frame_powers(x: np.ndarray, frame: int = 320) -> np.ndarray:
    n = x.size // frame
    return np.mean(np.square(x[:n * frame].astype(np.float64)).reshape(n, frame), axis=1)


def active_level_db(x: np.ndarray, floor_db: float = 35.0, rate: int = RATE) -> float:
    """Mean power (dBFS, full-scale sine = 0 dB − 3) of the 20 ms frames within floor_db of the loudest."""
    p = frame_powers(x, rate // 50)
    if p.size == 0 or p.max() <= 0:
        return -120.0
    active = p[p > p.max() * 10.0 ** (-floor_db / 10.0)]
    return float(10.0 * np.log10(active.mean() + 1e-20))


def c50(h: np.ndarray, rate: int = RATE) -> float:
    k = int(0.05 * rate)
    early, late = float(np.sum(h[:k] ** 2)), float(np.sum(h[k:] ** 2))
    return NO_REVERB_C50 if late <= 0 else min(NO_REVERB_C50, 10.0 * math.log10(early / late))


def log_power_frames(x: np.ndarray, fft: int = 512, hop: int = 256) -> np.ndarray:
    n = 1 + max(0, x.size - fft) // hop
    idx = np.arange(fft)[None, :] + hop * np.arange(n)[:, None]
    frames = x[idx] * np.hanning(fft)[None, :]
    return np.abs(np.fft.rfft(frames, axis=1)) ** 2


def log_spectral_distance(ref: np.ndarray, out: np.ndarray, rate: int = RATE) -> float:
    """Mean over the frames within 40 dB of ref's loudest of the RMS difference (dB) of the two log
    power spectra, both floored 50 dB below ref's loudest bin; frames of 32 ms at any rate."""
    fft = 512 * rate // 16000
    a = log_power_frames(ref.astype(np.float64), fft, fft // 2)
    b = log_power_frames(out.astype(np.float64), fft, fft // 2)
    e = a.sum(axis=1)
    active = e > e.max() * 1e-4
    floor = a[active].max() * 1e-5  # differences far below the loudest bin are inaudible
    la, lb = 10 * np.log10(a[active] + floor), 10 * np.log10(b[active] + floor)
    return float(np.mean(np.sqrt(np.mean((la - lb) ** 2, axis=1))))


def draw_level(rng: np.random.Generator) -> float:
    """Mostly ordinary levels, the whole −60…0 dBFS range often enough to learn it."""
    return float(rng.uniform(-42, -12) if rng.random() < 0.5 else rng.uniform(-60, 0))


def clip_rate(width: int) -> int:
    """The sample rate of five-second clips `width` samples long."""
    return width * RATE // CLIP


def resample(x: np.ndarray, rate: int, to: int) -> np.ndarray:
    """x from `rate` to `to` (x itself when they are equal)."""
    if rate == to:
        return x
    from scipy.signal import resample_poly
    return resample_poly(x, to, rate)


_FLOORS: dict[int, np.ndarray] = {}


def engine_floor(n: int = CLIP, rate: int = RATE) -> np.ndarray:
    """The collector's analysis noise for n samples after a reset at the model rate `rate` (same
    generator, seed, pole and calibration as processor/noise_generator.cc)."""
    floor = _FLOORS.get(rate)
    if floor is None or floor.size < n:
        from scipy.signal import lfilter
        pole = np.float32(0.99 ** (16000.0 / rate))
        calib = 400_000
        total = max(n, calib)
        xs = np.empty(total, np.uint32)
        x = 0x5EED1EAF
        for i in range(total):
            x ^= (x << 13) & 0xFFFFFFFF
            x ^= x >> 17
            x ^= (x << 5) & 0xFFFFFFFF
            xs[i] = x
        u = (xs.astype(np.float32) * np.float32(2.0 ** -32) * np.float32(2.0) - np.float32(1.0)).astype(np.float64)
        y = lfilter([1.0 - float(pole)], [1.0, -float(pole)], u)
        gain = math.sqrt(calib / float(np.sum(y[:calib] ** 2))) * 10.0 ** (FLOOR_DB / 20.0)
        floor = _FLOORS[rate] = (gain * y[:max(n, CLIP)]).astype(np.float32)
    return floor[:n]


def played(mix: np.ndarray, level_db: float, rate: int = RATE) -> np.ndarray:
    """A stored clip (speech at NOMINAL_DB) as heard at level_db: gain, 16-bit clipping and the
    engine's analysis floor."""
    y = np.clip(mix.astype(np.float32) * np.float32(10.0 ** ((level_db - NOMINAL_DB) / 20.0)), -1.0, 1.0)
    return y + engine_floor(y.size, rate)


# ---- recogniser labels


def words(text: str) -> list[str]:
    return re.findall(r"[a-z']+", text.lower())


def word_errors(ref: list[str], hyp: list[str]) -> int:
    """Substitutions, insertions and deletions (Levenshtein distance over words)."""
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


class Recogniser:
    """pocketsphinx's en-US acoustic model with a bigram language model of the sentence generator's
    vocabulary (tools/train/synth_speech.py): fast, and every reference word is in its dictionary."""

    def __init__(self, decoder):
        self.decoder = decoder

    @staticmethod
    def create() -> "Recogniser | None":
        try:
            from pocketsphinx import Decoder, get_model_path
        except ImportError:
            return None
        lm, dic = _language_model(os.path.join(get_model_path(), "en-us", "cmudict-en-us.dict"))
        return Recogniser(Decoder(samprate=RATE, loglevel="FATAL", lm=lm, dict=dic))

    def recognise(self, x: np.ndarray) -> list[str]:
        pcm = (np.clip(x, -1, 1) * 32767).astype("<i2").tobytes()
        self.decoder.start_utt()
        self.decoder.process_raw(pcm, full_utt=True)
        self.decoder.end_utt()
        h = self.decoder.hyp()
        return words(h.hypstr) if h is not None else []


def _language_model(cmudict: str) -> tuple[str, str]:
    import collections
    import random

    from veqtools.train import synth_speech as ss
    folder = os.path.join(tempfile.gettempdir(), f"veq-analysis-lm-{os.getpid()}")
    os.makedirs(folder, exist_ok=True)
    lm, dic = os.path.join(folder, "lm.arpa"), os.path.join(folder, "lm.dict")
    rng = random.Random(0)
    uni: collections.Counter = collections.Counter()
    bi: collections.Counter = collections.Counter()
    for _ in range(20000):
        w = ["<s>"] + words(ss.sentence(rng, [])) + ["</s>"]
        uni.update(w)
        bi.update(zip(w, w[1:]))
    discount = 0.5
    total = sum(c for w, c in uni.items() if w != "<s>")
    follow: collections.Counter = collections.Counter()
    types: collections.Counter = collections.Counter()
    for (a, _), c in bi.items():
        follow[a] += c
        types[a] += 1
    lines = ["\\data\\", f"ngram 1={len(uni)}", f"ngram 2={len(bi)}", "", "\\1-grams:"]
    for w, c in sorted(uni.items()):
        p = -99.0 if w == "<s>" else math.log10(c / total)
        bo = math.log10(discount * types[w] / follow[w]) if follow[w] else 0.0
        lines.append(f"{p:.4f} {w} {bo:.4f}")
    lines += ["", "\\2-grams:"]
    for (a, b), c in sorted(bi.items()):
        lines.append(f"{math.log10((c - discount) / follow[a]):.4f} {a} {b}")
    lines += ["", "\\end\\", ""]
    with open(lm, "w") as f:
        f.write("\n".join(lines))
    vocab = set(uni)
    with open(cmudict) as src, open(dic, "w") as out:
        for line in src:
            if re.sub(r"\(\d+\)$", "", line.split(" ", 1)[0]) in vocab:
                out.write(line)
    return lm, dic
