"""Five-second clips for the analysis model: speech (synthesised voices and real recordings) degraded
by known amounts of reverb, noise, competing talkers, lossy codecs and packet loss, with each amount
stored beside the audio.

    python3 tools/train/analysis_data.py OUT_DIR [--split train] [--shards 40] [--first 0] [-j 4]
        [--real build/real/corpus] [--wer-fraction 0.15] [--rate 16000]

Needs espeak-ng, flite, ffmpeg (libopus, libmp3lame, libvorbis, libspeex, libcodec2, libgsm), libopus
and pyroomacoustics (tools/train/setup_analysis.sh); --real is the corpus of real_speech.py (without
it, synthesised voices only). Each shard OUT_DIR/SPLIT-NNN.npz holds CLIPS clips: `audio` (float16,
[N, 5 s × --rate], speech at the nominal active level NOMINAL_DB) and one array per quantity (QUANTITIES);
a shard is a function of its split, index, --real and --wer-fraction alone, so any shard can be made
again, and existing shards are kept, so an interrupted run resumes. The level a clip is played at is
drawn again when training, except for clips with a recogniser label (`wer_words` > 0).

Splits (their families: analysis_sources.py):
  train  training families, mixes of any degradations (12 % clean, a third one degradation alone)
  val    training families, other voices and seeds (checkpoint selection)
  test   in-family held-out: the training families with voices never trained on, own seeds
  ood    out-of-family held-out: voices, rooms, codecs and loss models never trained on
In test and ood, GRADED_SHARE of the clips carry one degradation alone at one of five graded amounts
(GRADES; `graded` names it, `grade` 0…4 the amount), the rest are mixes as in training, played at
−45…−10 dBFS. The reserved flite voices and every festival voice are never used here.

Nuisances that change no label: DC offset, rumble below 35 Hz, a stereo rendering mixed down to
mono, and cuts from one recording and background to another (packet loss 0: an abrupt change is no
lost packet).
"""

from __future__ import annotations

import argparse
import os
import random
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy.signal import butter, fftconvolve, sosfilt

from veqtools import analysis_labels as lab
from veqtools import mixtures as mx
from veqtools.train import analysis_sources as src
from veqtools.train import synth_speech as ss

RATE = lab.RATE  # use_rate changes both, for a full-band model's clips
CLIP = lab.CLIP
NOMINAL_DB = lab.NOMINAL_DB
CLIPS_PER_SHARD = 100
SEEDS = {"train": 110_000, "val": 120_000, "test": 130_000, "ood": 140_000}
SPLITS = tuple(SEEDS)
HELD_OUT = ("test", "ood")
GRADED_SHARE = 0.4
LOSS_MODES = ["zero", "repeat", "drop", "opus", "pitch", "noise", "fade"]
EXTRA_CONCEALMENTS = ("pitch", "noise", "fade")  # training shards from analysis_sources.EXTRA_FROM on
# Training shards from TALKER_FROM on lean on what the scores miss most: a single competing talker
# (in about a third of the clips instead of a sixth) and losses concealed by the Opus decoder (also
# in 5 ms packets), and draw the transform coder at its narrower share (the wider one cost the real
# codecs' ranking). Earlier shards and the held-out splits regenerate as before.
TALKER_FROM = 1000
ALONE = ("reverb", "noise", "talker", "babble", "codec", "loss")  # a training clip's one degradation, drawn evenly
ALONE_FROM_TALKER = ALONE[:3] + ("talker",) + ALONE[3:]  # from TALKER_FROM on: the single talker twice as often
DEGRADATIONS = ["reverb", "noise", "talker", "babble", "codec", "loss", "level"]
# five amounts per degradation, faintest first (reverb: target RT60 of the room, s; noise: SNR, dB;
# talker and babble: level relative to the main talker, dB; codec: rung of the split's ladders;
# loss: loss rate; level: active level, dBFS)
GRADES = {"reverb": [0.2, 0.4, 0.6, 0.9, 1.3], "noise": [30.0, 20.0, 12.0, 6.0, 0.0],
          "talker": [-28.0, -21.0, -14.0, -7.0, 0.0], "babble": [-24.0, -17.0, -10.0, -3.0, 4.0],
          "codec": [0, 1, 2, 3, 4], "loss": [0.03, 0.07, 0.12, 0.2, 0.3], "level": [-45.0, -36.0, -28.0, -19.0, -10.0]}

QUANTITIES = ["level_db", "snr_db", "noise_power", "interferer_db", "c50_db", "rt60_s", "drr_db", "codec",
              "codec_lsd_db", "loss_rate", "loss_frame_ms", "loss_mode", "loss_bursty", "wer_words",
              "wer_clean_errors", "wer_errors", "room_kind", "talker_kind", "source", "graded", "grade", "cut",
              "nuisance"]
SOURCES = ["synth-en", "synth-other", "real"]
RATES = (16000, 24000, 48000)  # rates every codec family's encoder can be fed from


def use_rate(rate: int) -> None:
    """Makes the clips at `rate` (Hz) from here on: the same families and labels, with the band above
    8 kHz too. At 16 kHz every shard is what it always was."""
    global RATE, CLIP
    RATE, CLIP = rate, 5 * rate
    src.RATE = rate


def voices_for(split: str) -> list[str]:
    en, other = src.synth_voices("ood" if split == "ood" else split)
    voices = en + other
    # The split's own voice list never names a held-out voice; this guards a change there.
    return [v for v in voices if v.split(":")[-1] not in ss.RESERVED_FLITE]


# ---- speech


class Talkers:
    """A pool of utterances (audio, words or None, voice, source) of a split, made once per shard:
    synthesised English voices (whose words the recogniser knows), other-language voices, and real
    recordings when a corpus is given."""

    def __init__(self, rng: np.random.Generator, split: str, count: int, real: src.RealSpeech | None):
        en, other = src.synth_voices(split)
        pick = random.Random(int(rng.integers(1 << 30)))
        en_v, other_v = pick.sample(en, min(6, len(en))), pick.sample(other, min(4, len(other)))
        groups = sorted(set(real.groups)) if real is not None and len(real) else []
        real_groups = pick.sample(groups, min(6, len(groups)))
        self.items: list[tuple[np.ndarray, list[str] | None, str, int]] = []
        tries = 0
        while len(self.items) < count and tries < count * 4:
            tries += 1
            r = rng.random()
            if real_groups and r < 0.3:
                group = real_groups[int(rng.integers(len(real_groups)))]
                ks = [k for k, g in enumerate(real.groups) if g == group]
                x = real.utterance(ks[int(rng.integers(len(ks)))])
                item = (x, None, group, 2)
            else:
                english = r < 0.75 or not other_v
                voice = (en_v if english else other_v)[int(rng.integers(len(en_v if english else other_v)))]
                text = ss.sentence(pick, [])  # the built-in vocabulary: every word is in the recogniser's
                try:
                    x = src.synth(voice, text, rng)
                except Exception:  # noqa: BLE001 - a voice that fails on a text is skipped
                    continue
                item = (x, lab.words(text) if english else None, voice, 0 if english else 1)
            if RATE // 4 <= x.size <= CLIP - RATE // 4:
                self.items.append(item)
        if not self.items:
            raise RuntimeError(f"no utterance could be made for {split}")

    def talker(self, rng: np.random.Generator, exclude: str | None = None, span: tuple[int, int] | None = None
               ) -> tuple[np.ndarray, list[str] | None, str, int]:
        """CLIP samples of one voice inside span (the whole clip if None): utterances with pauses of
        0.1–1.2 s, and their words (None when some utterance has no known text)."""
        span = span or (0, CLIP)
        choices = [it for it in self.items if it[2] != exclude] or self.items
        first = choices[int(rng.integers(len(choices)))]
        voice = first[2]
        same = [it for it in self.items if it[2] == voice]
        x = np.zeros(CLIP, np.float32)
        words: list[str] | None = []
        pos = span[0] + int(rng.integers(0, RATE // 2))
        item = first
        while pos + item[0].size <= span[1]:
            x[pos:pos + item[0].size] = item[0] * mx.db(rng.uniform(-3, 0))
            words = None if words is None or item[1] is None else words + item[1]
            pos += item[0].size + int(rng.integers(RATE // 10, int(1.2 * RATE)))
            item = same[int(rng.integers(len(same)))]
            if rng.random() < 0.25:
                break
        if pos == span[0] or not np.any(x):  # nothing fitted: one utterance, cut to the span
            n = min(first[0].size, span[1] - span[0])
            x[span[0]:span[0] + n] = first[0][:n]
            words = None
        return x, words, voice, first[3]


# ---- degradations


def room_response(rng: np.random.Generator, rt60: float, drr_db: float) -> np.ndarray:
    """A synthetic impulse response: a direct path, a few early reflections and an exponentially
    decaying noise tail of the given RT60, scaled so the direct-to-reverberant ratio is drr_db."""
    n = int(RATE * min(1.5 * rt60 + 0.05, 2.0))
    t = np.arange(n) / RATE
    pre = int(rng.integers(RATE // 1000, RATE // 200))  # direct sound to first reflections, 1–5 ms
    tail = rng.standard_normal(n) * np.exp(-6.9078 * t / rt60)
    tail[:pre] = 0.0
    for _ in range(int(rng.integers(3, 8))):
        k = int(rng.integers(pre, min(n, pre + int(0.03 * RATE))))
        tail[k] += rng.uniform(-1, 1) * 3 * np.sqrt(np.mean(tail[k:k + RATE // 250] ** 2) + 1e-12)
    # A gentle low-pass on the tail: high frequencies decay faster in real rooms.
    a = rng.uniform(0.0, 0.6)
    tail = np.convolve(tail, [1 - a, a])[:n]
    h = np.zeros(n)
    h[0] = 1.0
    tail *= np.sqrt(1.0 / (np.sum(tail ** 2) * mx.db(drr_db) ** 2 + 1e-20))
    return (h + tail).astype(np.float64)


def high_noise(rng: np.random.Generator, n: int, kind: str) -> np.ndarray:
    """A noise of the full-band enhancement data with content above 8 kHz (hiss, whine, crackle, air),
    made at 48 kHz and brought to the clip rate."""
    from veqtools import mixtures48 as mx48
    x = lab.resample(getattr(mx48, kind)(rng, -(-n * mx48.RATE // RATE)), mx48.RATE, RATE)[:n]
    return (x / (mx.rms(x) + 1e-12)).astype(np.float32)


def noise(rng: np.random.Generator, n: int) -> np.ndarray:
    """The enhancement data's procedural noises, without babble (that is interfering speech here); at
    rates above 16 kHz also those with content above 8 kHz."""
    kinds = [lambda: mx.shaped_noise(rng, n, rng.uniform(-7, 1)), lambda: mx.hum(rng, n, RATE),
             lambda: mx.fan(rng, n, RATE), lambda: mx.clicks(rng, n, RATE), lambda: mx.rumble(rng, n, RATE),
             lambda: mx.bursts(rng, n, RATE)]
    probs = np.array([0.3, 0.12, 0.2, 0.12, 0.1, 0.16])
    if RATE > 16000:
        kinds += [lambda k=k: high_noise(rng, n, k) for k in ("hiss", "whine", "crackle", "air")]
        probs = np.concatenate([probs * 0.7, [0.1, 0.06, 0.07, 0.07]])
    x = np.zeros(n, np.float32)
    for k in range(1 if rng.random() < 0.6 else 2):
        part = kinds[int(rng.choice(len(kinds), p=probs))]()
        x += mx.tilt(rng, part) * (mx.db(rng.uniform(-10, 0)) if k else 1.0)
    return x / mx.rms(x)


def pitch_period(h: np.ndarray) -> int:
    """The pitch period (samples, 2.5–16 ms) of the end of h by autocorrelation; 10 ms if h is too short."""
    lo, hi = RATE // 400, RATE // 62
    seg = h[-3 * hi:].astype(np.float64)
    if seg.size < 3 * hi or not np.any(seg):
        return RATE // 100
    ref = seg[-hi:]
    corr = [np.dot(ref, seg[-hi - lag:seg.size - lag]) for lag in range(lo, hi)]
    return lo + int(np.argmax(corr))


def conceal(rng: np.random.Generator, x: np.ndarray, lost: np.ndarray, frame: int, mode: str) -> np.ndarray:
    """x with each burst of lost frames replaced by a concealment, as receivers do: the last pitch
    period repeated ("pitch"), noise shaped like the last good frame ("noise"), or the last frame
    faded out ("fade"); each decays through the burst and fades into the next good frame."""
    y = x.astype(np.float32).copy()
    xf = RATE * 3 // 1000
    decay = float(rng.uniform(0.4, 0.9))  # gain per lost frame
    k = 0
    while k < lost.size:
        if not lost[k]:
            k += 1
            continue
        end = k
        while end < lost.size and lost[end]:
            end += 1
        a, b = k * frame, min(end * frame, y.size)
        n = b - a + xf
        hist = y[max(0, a - 3 * frame):a]
        if hist.size < frame:
            c = np.zeros(n, np.float32)
        elif mode == "pitch":
            period = pitch_period(hist)
            c = np.resize(hist[-period:], n)
        elif mode == "noise":
            mag = np.abs(np.fft.rfft(hist[-frame:] * np.hanning(frame)))
            c = np.concatenate([np.fft.irfft(mag * np.exp(2j * np.pi * rng.random(mag.size)), frame)
                                for _ in range(n // frame + 1)])[:n] * 1.6  # the Hann window's power, undone
        else:
            c = np.resize(hist[-frame:], n) * np.clip(1 - np.arange(n) / (2 * frame), 0, 1)
        c = c * decay ** (np.arange(n) / frame)
        y[a:b] = c[:b - a]
        tail = min(xf, y.size - b)
        if tail > 0:  # the concealment runs on into the next good frame, fading out
            ramp = np.linspace(1, 0, tail)
            y[b:b + tail] = c[b - a:b - a + tail] * ramp + y[b:b + tail] * (1 - ramp)
        k = end
    return y


def packet_loss(rng: np.random.Generator, x: np.ndarray, out_of_family: bool = False, rate: float | None = None,
                extra: bool = False, talky: bool = False) -> tuple[np.ndarray, float, int, int, bool]:
    """x with packets lost: frames dropped, zeroed or repeated, or Opus packets concealed by the real
    decoder; extra: also the concealments of EXTRA_CONCEALMENTS; talky: the loss mix of shards from
    TALKER_FROM on. Returns (audio, loss rate, frame ms, mode, bursty)."""
    rate = float(rng.uniform(0.02, 0.4)) if rate is None else rate
    concealed = extra and not out_of_family and rng.random() < (0.3 if talky else src.EXTRA_SHARE)
    opus = not concealed and (out_of_family or (src.opus_available() and rng.random() < (0.55 if talky else 0.35)))
    if concealed:
        frame_ms = int(rng.choice([10, 20, 30, 40, 50, 80]))
    elif opus:
        frame_ms = int(rng.choice([40, 60] if out_of_family else [5, 10, 20] if talky else [10, 20]))
    else:
        frame_ms = int(rng.choice([10, 20, 30, 40]))
    frame = RATE * frame_ms // 1000
    count = x.size // frame
    bursty = bool(rng.random() < 0.5)
    lost = src.loss_pattern(rng, count, rate, bursty, 8.0 if concealed else 10.0 if out_of_family else 5.0)
    measured = float(lost.mean()) if count else 0.0
    if concealed:
        mode = str(rng.choice(EXTRA_CONCEALMENTS))
        return conceal(rng, x, lost, frame, mode), measured, frame_ms, LOSS_MODES.index(mode), bursty
    if opus:
        y = src.opus_with_loss(x, lost, frame, int(rng.integers(12, 49)), int(rng.integers(0, 11)))
        return y, measured, frame_ms, LOSS_MODES.index("opus"), bursty
    mode = int(rng.integers(3))
    out: list[np.ndarray] = []
    last = np.zeros(frame, np.float32)
    for k in range(count):
        f = x[k * frame:(k + 1) * frame]
        if not lost[k]:
            out.append(f)
            last = f
        elif LOSS_MODES[mode] == "zero":
            out.append(np.zeros(frame, np.float32))
        elif LOSS_MODES[mode] == "repeat":
            out.append(last)
    y = np.zeros(x.size, np.float32)
    if out:
        cat = np.concatenate(out)
        y[:cat.size] = cat
    return y, measured, frame_ms, mode, bursty


def room(rng: np.random.Generator, split: str, rt60: float | None = None) -> tuple[np.ndarray, int]:
    """(impulse response, kind: 1 synthetic tail, 2 image-source shoebox) of the split's families."""
    if split == "ood":
        return src.shoebox_response(rng, True, rt60), 2
    if rng.random() < 0.5:
        rt60 = float(np.exp(rng.uniform(np.log(0.15), np.log(1.3)))) if rt60 is None else rt60
        return room_response(rng, rt60, float(rng.uniform(-8, 14))), 1
    return src.shoebox_response(rng, False, rt60), 2


def babble(rng: np.random.Generator, talkers: Talkers, exclude: str) -> np.ndarray:
    """3–8 talkers, each on for its own stretch of the window, at equal levels within ±4 dB."""
    x = np.zeros(CLIP, np.float32)
    for _ in range(int(rng.integers(3, 9))):
        a = int(rng.integers(0, CLIP // 2))
        b = int(rng.integers(a + RATE, CLIP + 1))
        other, _, _, _ = talkers.talker(rng, exclude=exclude, span=(a, b) if rng.random() < 0.5 else (0, CLIP))
        if np.any(other):
            x += other * mx.db(-lab.active_level_db(other, rate=RATE) - 20 + rng.uniform(-4, 4))
    return x


def second_talker(rng: np.random.Generator, talkers: Talkers, exclude: str) -> np.ndarray:
    """One other voice that starts and stops inside the window (at least a second of it)."""
    a = int(rng.integers(0, CLIP - RATE * 2)) if rng.random() < 0.6 else 0
    b = int(rng.integers(a + RATE * 2, CLIP + 1)) if rng.random() < 0.6 else CLIP
    other, _, _, _ = talkers.talker(rng, exclude=exclude, span=(a, b))
    return other


def stereo_mixdown(rng: np.random.Generator, x: np.ndarray) -> np.ndarray:
    """x as a stereo recording (its two channels apart by a delay and a gain) averaged to mono."""
    d = int(rng.integers(1, 30))
    g = mx.db(rng.uniform(-6, 0))
    y = x.copy()
    y[d:] += g * x[:-d]
    return (0.5 * y).astype(np.float32)


def rumble(rng: np.random.Generator, n: int) -> np.ndarray:
    """Low-frequency rumble below the speech band (8–35 Hz), unit RMS."""
    t = np.arange(n) / RATE
    if rng.random() < 0.5:
        x = np.sin(2 * np.pi * rng.uniform(8, 35) * t + rng.uniform(0, 6.3))
    else:
        x = sosfilt(butter(4, rng.uniform(15, 35), fs=RATE, output="sos"), rng.standard_normal(n))
    return (x / (mx.rms(x) + 1e-12)).astype(np.float32)


# ---- one clip


def clip(rng: np.random.Generator, split: str, talkers: Talkers, recognise: bool, decoder,
         graded: tuple[str, int] | None = None, train_shard: int = -1) -> tuple[np.ndarray, dict]:
    """One clip and its quantities. graded=(degradation, grade): that degradation alone at that
    amount (the held-out splits' graded clips); otherwise any mix, as in training. train_shard: the
    index of the training shard it goes into, which decides the codecs and concealments it may draw
    (those added from analysis_sources.MORE_CODECS_FROM, EXTRA_FROM and WIDE_TRANSFORM_FROM on, and the
    mended settings from MENDED_FROM on, the mild coders from MILD_FROM on) and its mix (TALKER_FROM)."""
    ood = split == "ood"
    extra = train_shard >= src.EXTRA_FROM
    talky = train_shard >= TALKER_FROM

    def draw_codec() -> tuple:
        return src.random_codec(rng, ood, train_shard >= src.MORE_CODECS_FROM, extra,
                                src.WIDE_TRANSFORM_FROM <= train_shard < TALKER_FROM, train_shard >= src.MENDED_FROM,
                                train_shard >= src.MILD_FROM)

    q = {k: 0.0 for k in QUANTITIES}
    speech, words, voice, q["source"] = talkers.talker(rng)
    if graded is not None:
        on = {graded[0]}
        q["graded"], q["grade"] = DEGRADATIONS.index(graded[0]) + 1, graded[1]
        amount = GRADES[graded[0]][graded[1]]
    else:
        amount = None
        style = rng.random()
        if style < 0.12:
            on = set()
        elif style < 0.45:
            kinds = ALONE_FROM_TALKER if talky else ALONE
            on = {kinds[int(rng.integers(len(kinds)))]}
        else:
            on = {d for d, p in (("reverb", 0.4), ("noise", 0.5), ("talker", 0.4 if talky else 0.2), ("babble", 0.12),
                                 ("codec", 0.4), ("loss", 0.3)) if rng.random() < p}
            if "talker" in on and "babble" in on:
                on.discard("babble" if rng.random() < 0.5 else "talker")
    q["c50_db"], q["snr_db"], q["interferer_db"] = lab.NO_REVERB_C50, lab.NO_NOISE_SNR, lab.NO_TALKER_DB
    nuisance = graded is None and rng.random() < 0.25
    cut = graded is None and not ({"talker", "babble", "loss"} & on) and rng.random() < 0.06
    dry = speech
    if cut:
        # a cut to another recording: another voice from a point on, with its own level and background
        at = int(rng.integers(CLIP // 4, 3 * CLIP // 4))
        other, _, _, _ = talkers.talker(rng, exclude=voice, span=(at, CLIP))
        speech = speech.copy()
        speech[at:] = other[at:] * mx.db(rng.uniform(-6, 6))
        words = None
        q["cut"] = at / RATE
    if "reverb" in on:
        h, q["room_kind"] = room(rng, split, amount)
        speech = fftconvolve(speech, h)[:speech.size].astype(np.float32)
        q["c50_db"], q["rt60_s"], q["drr_db"] = lab.c50(h, RATE), src.rt60_of(h), src.drr_of(h)
    if nuisance and rng.random() < 0.4:
        speech = stereo_mixdown(rng, speech)
        q["nuisance"] += 1
    level = lab.active_level_db(speech, rate=RATE)
    speech = speech * mx.db(NOMINAL_DB - level)
    mix = speech.copy()
    if "talker" in on or "babble" in on:
        kind = "talker" if "talker" in on else "babble"
        other = second_talker(rng, talkers, voice) if kind == "talker" else babble(rng, talkers, voice)
        q["talker_kind"] = 1 if kind == "talker" else 2
        if amount is not None:
            q["interferer_db"] = amount
        else:
            q["interferer_db"] = float(rng.uniform(-30, 0) if kind == "talker" else rng.uniform(-25, 5))
        if np.any(other):
            mix += other * mx.db(NOMINAL_DB + q["interferer_db"] - lab.active_level_db(other, rate=RATE))
        else:
            q["interferer_db"], q["talker_kind"] = lab.NO_TALKER_DB, 0
    if "noise" in on:
        q["snr_db"] = float(rng.uniform(-5, 40)) if amount is None else amount
        nz = noise(rng, CLIP)
        if cut:  # the background changes at the cut too
            nz[int(q["cut"] * RATE):] = noise(rng, CLIP)[int(q["cut"] * RATE):]
        nz = nz * mx.db(NOMINAL_DB - q["snr_db"])
        q["noise_power"] = float(np.mean(nz.astype(np.float64) ** 2))
        mix += nz
    if "codec" in on:
        if amount is not None:
            ladders = src.LADDERS[split if split in src.LADDERS else "test"]
            spec = ladders[int(rng.integers(len(ladders)))][int(amount)]
        else:
            spec = draw_codec()
        peak = float(np.max(np.abs(mix))) + 1e-9
        scale = min(1.0, 0.9 / peak)
        coded = src.run_codec(mix * scale, spec)
        if amount is None and rng.random() < 0.15:  # a tandem: a second codec of the same families
            coded = src.run_codec(np.clip(coded, -1, 1), draw_codec())
        coded = coded / scale
        q["codec"] = src.CODEC_FAMILIES.index(spec[0]) + 1
        q["codec_lsd_db"] = lab.log_spectral_distance(mix, coded, RATE)
        mix = coded
    if "loss" in on:
        mix, q["loss_rate"], q["loss_frame_ms"], q["loss_mode"], bursty = packet_loss(rng, mix, ood, amount, extra, talky)
        q["loss_bursty"] = float(bursty)
    if nuisance:
        if rng.random() < 0.5:
            mix = mix + np.float32(rng.uniform(-1, 1) * 0.5 * mx.db(NOMINAL_DB))  # DC offset up to half the RMS
            q["nuisance"] += 2
        if rng.random() < 0.5:
            mix = mix + rumble(rng, CLIP) * mx.db(NOMINAL_DB + rng.uniform(-25, 0))
            q["nuisance"] += 4
    if graded is not None:
        q["level_db"] = amount if graded[0] == "level" else NOMINAL_DB
    elif split in HELD_OUT:
        q["level_db"] = float(rng.uniform(-45, -10))
    else:
        q["level_db"] = lab.draw_level(rng)
    if recognise and decoder is not None and words:
        played = lab.played(mix, q["level_db"], RATE)
        clean = np.clip(dry * mx.db(NOMINAL_DB - lab.active_level_db(dry, rate=RATE)), -1, 1)  # before the room too
        q["wer_words"] = len(words)
        q["wer_clean_errors"] = lab.word_errors(words, decoder.recognise(heard_by_recogniser(clean)))
        q["wer_errors"] = lab.word_errors(words, decoder.recognise(heard_by_recogniser(played)))
    return mix.astype(np.float16), q


def heard_by_recogniser(x: np.ndarray) -> np.ndarray:
    """x at the recogniser's 16 kHz."""
    return lab.resample(x, RATE, lab.RATE).astype(np.float32, copy=False)


_REAL: dict = {}


def real_speech(folder: str | None, split: str) -> src.RealSpeech | None:
    """The split's real recordings, loaded once per worker."""
    if not folder:
        return None
    if (folder, split) not in _REAL:
        packages = src.OOD_PACKAGES if split == "ood" else src.TRAIN_PACKAGES
        _REAL[(folder, split)] = src.RealSpeech(folder, packages, src.REAL_SPLITS[split])
    return _REAL[(folder, split)]


def shard(args: tuple) -> str:
    out_dir, split, index, real, wer_fraction, clips, rate = args
    use_rate(rate)
    path = os.path.join(out_dir, f"{split}-{index:03d}.npz")
    if os.path.exists(path):
        return path
    seed = SEEDS[split] + index
    rng = np.random.default_rng(seed)
    talkers = Talkers(rng, split, 40, real_speech(real, split))
    decoder = lab.Recogniser.create() if wer_fraction > 0 else None
    audio, qs = [], []
    for i in range(clips):
        graded = None
        if split in HELD_OUT and rng.random() < GRADED_SHARE:
            d = DEGRADATIONS[int(rng.integers(len(DEGRADATIONS)))]
            graded = (d, int(rng.integers(5)))
        x, q = clip(rng, split, talkers, rng.random() < wer_fraction, decoder, graded,
                    index if split == "train" else -1)
        audio.append(x)
        qs.append(q)
    tmp = os.path.join(out_dir, f".{split}-{index:03d}.partial.npz")  # outside the split's file pattern
    np.savez(tmp, audio=np.stack(audio), **{k: np.array([q[k] for q in qs], np.float32) for k in QUANTITIES})
    os.replace(tmp, path)
    return path


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--split", choices=SPLITS, default="train")
    ap.add_argument("--shards", type=int, default=40)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--real", help="corpus folder of real_speech.py (real recordings beside the synthesised voices)")
    ap.add_argument("--clips", type=int, default=CLIPS_PER_SHARD, help="clips per shard")
    ap.add_argument("--wer-fraction", type=float, default=0.15,
                    help="share of clips labelled by the recogniser (slow); the rest leave the risk unlabelled")
    ap.add_argument("--rate", type=int, choices=RATES, default=lab.RATE,
                    help="sample rate of the clips (above 16 kHz: data for a full-band model)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tasks = [(args.out, args.split, i, args.real, args.wer_fraction, args.clips, args.rate)
             for i in range(args.first, args.first + args.shards)]
    with ProcessPoolExecutor(args.jobs) as ex:
        for path in ex.map(shard, tasks):
            print(path, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
