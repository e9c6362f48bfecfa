"""Five-second clips for the analysis model: synthesised speech degraded by known amounts of reverb,
noise, a second talker, lossy codecs and packet loss, with each amount stored beside the audio.

    python3 tools/train/analysis_data.py OUT_DIR [--split train] [--shards 40] [--jobs 3]

Needs espeak-ng, flite, ffmpeg (libopus, libmp3lame) and sox on the PATH (tools/train/setup_analysis.sh).
Each shard OUT_DIR/SPLIT-NNN.npz holds CLIPS clips: `audio` (float16, [N, 80000], speech at the
nominal active level NOMINAL_DB) and one array per quantity (see QUANTITIES); the level a clip is
played at is chosen again when training, except for clips with a recogniser label (`wer_words` > 0),
whose label was measured at `level_db`. Existing shards are kept, so an interrupted run resumes.

Splits and what they hold out:
  train  train voices of synth_speech.py; train bitrates; noise, room and loss seeds of the train range
  val    train voices, other seeds (checkpoint selection)
  test   the dev voices of synth_speech.py (never trained on), seeds of their own and three bitrates
         never trained on (bench/analysis_quality.py)
The held-out flite voices and every festival voice are never used here.
"""

from __future__ import annotations

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy.signal import fftconvolve

from veqtools import analysis_labels as lab  # noqa: E402
from veqtools import mixtures as mx  # noqa: E402
import synth_speech as ss  # noqa: E402

RATE = lab.RATE
CLIP = lab.CLIP
NOMINAL_DB = lab.NOMINAL_DB
CLIPS_PER_SHARD = 100
SEEDS = {"train": 10_000, "val": 20_000, "test": 30_000}

# (codec, bitrate in kbit/s); the test split adds TEST_CODECS, never trained on.
TRAIN_CODECS = [("opus", 6), ("opus", 8), ("opus", 12), ("opus", 16), ("opus", 24), ("opus", 32),
                ("mp3", 8), ("mp3", 16), ("mp3", 24), ("mp3", 32), ("mp3", 48), ("gsm", 13), ("mulaw", 64),
                ("alaw", 64)]
TEST_CODECS = [("opus", 10), ("opus", 20), ("mp3", 40)]
CODEC_IDS = {c: i + 1 for i, c in enumerate(TRAIN_CODECS + TEST_CODECS)}
LOSS_MODES = ["zero", "repeat", "drop"]

QUANTITIES = ["level_db", "snr_db", "noise_power", "interferer_db", "c50_db", "rt60_s", "drr_db", "codec",
              "codec_lsd_db", "loss_rate", "loss_frame_ms", "loss_mode", "loss_bursty", "wer_words",
              "wer_clean_errors", "wer_errors"]


def voices_for(split: str) -> list[str]:
    voices = ss.voices_for("dev" if split == "test" else "train")
    # The split's own voice list never names a held-out voice; this guards a change there.
    return [v for v in voices if v.split(":")[-1] not in ss.RESERVED_FLITE]


# ---- speech


class Talkers:
    """A pool of synthesised utterances (audio and text) per voice, made once per worker."""

    def __init__(self, rng: random.Random, voices: list[str], count: int):
        self.items: list[tuple[str, np.ndarray, str]] = []
        while len(self.items) < count:
            voice = rng.choice(voices)
            text = ss.sentence(rng, [])  # the built-in vocabulary only: every word is in the recogniser's
            try:
                x = ss.synth(voice, text, rng)
            except subprocess.CalledProcessError:
                continue
            if RATE // 2 <= x.size <= CLIP - RATE // 2:
                self.items.append((voice, x, text))

    def talker(self, rng: np.random.Generator, exclude: str | None = None) -> tuple[np.ndarray, list[str], str]:
        """CLIP samples of one voice: whole utterances with pauses, and the words they say."""
        first = self.items[int(rng.integers(len(self.items)))]
        while exclude is not None and first[0] == exclude:
            first = self.items[int(rng.integers(len(self.items)))]
        voice = first[0]
        same = [it for it in self.items if it[0] == voice]
        x = np.zeros(CLIP, np.float32)
        words: list[str] = []
        pos = int(rng.integers(0, RATE // 2))
        item = first
        while pos + item[1].size <= CLIP:
            x[pos:pos + item[1].size] = item[1] * mx.db(rng.uniform(-3, 0))
            words += lab.words(item[2])
            pos += item[1].size + int(rng.integers(RATE // 8, RATE // 2))
            item = same[int(rng.integers(len(same)))]
            if rng.random() < 0.3:
                break
        return x, words, voice


# ---- degradations


def room_response(rng: np.random.Generator, rt60: float, drr_db: float) -> np.ndarray:
    """A synthetic impulse response: a direct path, a few early reflections and an exponentially
    decaying noise tail of the given RT60, scaled so the direct-to-reverberant ratio is drr_db."""
    n = int(RATE * min(1.5 * rt60 + 0.05, 2.0))
    t = np.arange(n) / RATE
    pre = int(rng.integers(16, 80))  # direct sound to first reflections, 1–5 ms
    tail = rng.standard_normal(n) * np.exp(-6.9078 * t / rt60)
    tail[:pre] = 0.0
    for _ in range(int(rng.integers(3, 8))):
        k = int(rng.integers(pre, min(n, pre + int(0.03 * RATE))))
        tail[k] += rng.uniform(-1, 1) * 3 * np.sqrt(np.mean(tail[k:k + 64] ** 2) + 1e-12)
    # A gentle low-pass on the tail: high frequencies decay faster in real rooms.
    a = rng.uniform(0.0, 0.6)
    tail = np.convolve(tail, [1 - a, a])[:n]
    h = np.zeros(n)
    h[0] = 1.0
    tail *= np.sqrt(1.0 / (np.sum(tail ** 2) * mx.db(drr_db) ** 2 + 1e-20))
    return (h + tail).astype(np.float64)


def reverberate(rng: np.random.Generator, x: np.ndarray) -> tuple[np.ndarray, float, float, float]:
    rt60 = float(np.exp(rng.uniform(np.log(0.15), np.log(1.3))))
    drr = float(rng.uniform(-8, 14))
    h = room_response(rng, rt60, drr)
    y = fftconvolve(x, h)[:x.size].astype(np.float32)
    return y, rt60, drr, lab.c50(h)


def noise(rng: np.random.Generator, n: int) -> np.ndarray:
    """The enhancement data's procedural noises, without babble (that is interfering speech here)."""
    kinds = [lambda: mx.shaped_noise(rng, n, rng.uniform(-7, 1)), lambda: mx.hum(rng, n), lambda: mx.fan(rng, n),
             lambda: mx.clicks(rng, n), lambda: mx.rumble(rng, n), lambda: mx.bursts(rng, n)]
    probs = np.array([0.3, 0.12, 0.2, 0.12, 0.1, 0.16])
    x = np.zeros(n, np.float32)
    for k in range(1 if rng.random() < 0.6 else 2):
        part = kinds[int(rng.choice(len(kinds), p=probs))]()
        x += mx.tilt(rng, part) * (mx.db(rng.uniform(-10, 0)) if k else 1.0)
    return x / mx.rms(x)


def run_codec(x: np.ndarray, codec: str, kbps: int) -> np.ndarray:
    """x (16 kHz float, |x| < 1) through a real encoder and decoder, back at 16 kHz, aligned."""
    with tempfile.TemporaryDirectory() as d:
        src, enc, out = os.path.join(d, "in.wav"), os.path.join(d, "enc"), os.path.join(d, "out.wav")
        mx_write_wav(src, x)
        if codec in ("opus", "mp3"):
            lib = {"opus": ["-c:a", "libopus", "-application", "voip", "-vbr", "off"], "mp3": ["-c:a", "libmp3lame"]}
            fmt = {"opus": "ogg", "mp3": "mp3"}[codec]
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src, *lib[codec], "-b:a",
                            f"{kbps}k", "-f", fmt, enc], check=True)
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", enc, "-ar", str(RATE), "-ac", "1",
                            "-c:a", "pcm_s16le", out], check=True)
        else:
            kind = {"gsm": ["-t", "gsm"], "mulaw": ["-t", "raw", "-e", "u-law", "-b", "8"],
                    "alaw": ["-t", "raw", "-e", "a-law", "-b", "8"]}[codec]
            subprocess.run(["sox", src, "-r", "8000", "-c", "1", *kind, enc], check=True)
            subprocess.run(["sox", "-r", "8000", "-c", "1", *kind, enc, "-r", str(RATE), "-b", "16", out], check=True)
        y = mx_read_wav(out)
    return align(y, x)


def mx_write_wav(path: str, x: np.ndarray) -> None:
    import wave
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())


def mx_read_wav(path: str) -> np.ndarray:
    import wave
    with wave.open(path) as f:
        return np.frombuffer(f.readframes(f.getnframes()), dtype="<i2").astype(np.float32) / 32767.0


def align(y: np.ndarray, x: np.ndarray, max_lag: int = 3000) -> np.ndarray:
    """y shifted so that it lines up with x (codec delay), cut or zero-padded to x's length."""
    n = x.size
    c = fftconvolve(y[:n + max_lag], x[::-1])
    lags = np.arange(-n + 1, c.size - n + 1)
    keep = np.abs(lags) <= max_lag
    lag = int(lags[keep][np.argmax(np.abs(c[keep]))])
    out = np.zeros(n, np.float32)
    if lag >= 0:
        part = y[lag:lag + n]
        out[:part.size] = part
    else:
        part = y[:n + lag]
        out[-lag:-lag + part.size] = part
    return out


def packet_loss(rng: np.random.Generator, x: np.ndarray) -> tuple[np.ndarray, float, int, int, bool]:
    frame_ms = int(rng.choice([10, 20, 30, 40]))
    frame = RATE * frame_ms // 1000
    count = x.size // frame
    rate = float(rng.uniform(0.02, 0.4))
    bursty = bool(rng.random() < 0.5)
    if bursty:  # two-state Gilbert model with mean burst length 2–5 frames and the given loss rate
        burst = rng.uniform(2, 5)
        p_bg = 1.0 / burst
        p_gb = rate * p_bg / (1.0 - rate)
        lost = np.zeros(count, bool)
        bad = rng.random() < rate
        for i in range(count):
            lost[i] = bad
            bad = (rng.random() >= p_bg) if bad else (rng.random() < p_gb)
    else:
        lost = rng.random(count) < rate
    mode = int(rng.integers(len(LOSS_MODES)))
    frames = [x[i * frame:(i + 1) * frame] for i in range(count)]
    out: list[np.ndarray] = []
    last = np.zeros(frame, np.float32)
    for f, gone in zip(frames, lost):
        if not gone:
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
    return y, float(lost.mean()) if count else 0.0, frame_ms, mode, bursty


# ---- one clip


def clip(rng: np.random.Generator, talkers: Talkers, codecs: list[tuple[str, int]], recognise: bool,
         decoder) -> tuple[np.ndarray, dict]:
    q = {k: 0.0 for k in QUANTITIES}
    speech, words, voice = talkers.talker(rng)
    # Alone, in combinations, or clean: each degradation is on with its own probability.
    style = rng.random()
    if style < 0.12:
        on = set()
    elif style < 0.45:
        on = {["reverb", "noise", "talker", "codec", "loss"][int(rng.integers(5))]}
    else:
        on = {d for d, p in (("reverb", 0.4), ("noise", 0.5), ("talker", 0.3), ("codec", 0.4), ("loss", 0.3))
              if rng.random() < p}
    q["c50_db"], q["snr_db"], q["interferer_db"] = lab.NO_REVERB_C50, lab.NO_NOISE_SNR, lab.NO_TALKER_DB
    dry = speech
    if "reverb" in on:
        speech, q["rt60_s"], q["drr_db"], q["c50_db"] = reverberate(rng, speech)
    level = lab.active_level_db(speech)
    gain = mx.db(NOMINAL_DB - level)
    speech = speech * gain
    mix = speech.copy()
    if "talker" in on:
        other, _, _ = talkers.talker(rng, exclude=voice)
        q["interferer_db"] = float(rng.uniform(-25, 5))
        mix += other * mx.db(NOMINAL_DB + q["interferer_db"] - lab.active_level_db(other))
    if "noise" in on:
        q["snr_db"] = float(rng.uniform(-5, 40))
        nz = noise(rng, CLIP) * mx.db(NOMINAL_DB - q["snr_db"])
        q["noise_power"] = float(np.mean(nz.astype(np.float64) ** 2))
        mix += nz
    if "codec" in on:
        codec, kbps = codecs[int(rng.integers(len(codecs)))]
        peak = float(np.max(np.abs(mix))) + 1e-9
        scale = min(1.0, 0.9 / peak)
        coded = run_codec(mix * scale, codec, kbps) / scale
        q["codec"] = CODEC_IDS[(codec, kbps)]
        q["codec_lsd_db"] = lab.log_spectral_distance(mix, coded)
        mix = coded
    if "loss" in on:
        mix, q["loss_rate"], q["loss_frame_ms"], q["loss_mode"], bursty = packet_loss(rng, mix)
        q["loss_bursty"] = float(bursty)
    q["level_db"] = lab.draw_level(rng)
    if recognise and decoder is not None:
        played = lab.played(mix, q["level_db"])
        clean = np.clip(dry * mx.db(NOMINAL_DB - lab.active_level_db(dry)), -1, 1)  # before the room too
        q["wer_words"] = len(words)
        q["wer_clean_errors"] = lab.word_errors(words, decoder.recognise(clean))
        q["wer_errors"] = lab.word_errors(words, decoder.recognise(played))
    return mix.astype(np.float16), q


def shard(args: tuple[str, str, int, int, float]) -> str:
    out_dir, split, index, jobs_seed, wer_fraction = args
    path = os.path.join(out_dir, f"{split}-{index:03d}.npz")
    if os.path.exists(path):
        return path
    seed = SEEDS[split] + index
    rng = np.random.default_rng(seed)
    pick = random.Random(seed)
    # A few voices per shard, so that a clip's talker says several different sentences.
    talkers = Talkers(pick, pick.sample(voices_for(split), 8), 60)
    codecs = TRAIN_CODECS + (TEST_CODECS if split == "test" else [])
    decoder = lab.Recogniser.create()
    audio, qs = [], []
    for i in range(CLIPS_PER_SHARD):
        x, q = clip(rng, talkers, codecs, rng.random() < wer_fraction, decoder)
        audio.append(x)
        qs.append(q)
    tmp = os.path.join(out_dir, f".{split}-{index:03d}.partial.npz")  # outside the split's file pattern
    np.savez(tmp, audio=np.stack(audio), **{k: np.array([q[k] for q in qs], np.float32) for k in QUANTITIES})
    os.replace(tmp, path)
    return path


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--split", choices=sorted(SEEDS), default="train")
    ap.add_argument("--shards", type=int, default=40)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--wer-fraction", type=float, default=0.2,
                    help="share of clips labelled by the recogniser (slow); the rest leave the risk unlabelled")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tasks = [(args.out, args.split, i, 0, args.wer_fraction) for i in range(args.first, args.first + args.shards)]
    with ProcessPoolExecutor(args.jobs) as ex:
        for path in ex.map(shard, tasks):
            print(path, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
