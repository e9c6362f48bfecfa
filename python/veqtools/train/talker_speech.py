"""Synthesises the competing talkers and the expressive target voices of the talker-aware mixtures
(veqtools.talkers), at 48 kHz.

    python3 tools/train/talker_speech.py OUT_DIR [--jobs 3] [--talker-utts 1500] [--expressive-utts 900]

OUT_DIR/talkers/{train,dev,test}     espeak-ng voices in languages other than English (the
                                     synthesised targets' language): pseudo-words and sentences read
                                     in each language's phonology, a quarter of them loud and high
OUT_DIR/expressive/{train,dev,test}  English targets spoken high (200-400 Hz), acted (pitch, rate and
                                     volume changing within the sentence), with held words, shouted
                                     (veqtools.talkers.shout), and sung (veqtools.talkers.singer)

Each split is a corpus (mixtures.save_corpus); voice names carry the style ('high:en-us+f1',
'singer:alto'), so veqtools.talkers.language_of finds their language.

Splits, fixed before any model was scored on them: the dev and test talkers speak the real corpus'
dev and test languages (real_speech.DEV_LANGUAGES, TEST_LANGUAGES: languages no training mixture
hears, recorded or synthesised) with synth_speech's dev and test variants; training talkers speak
every other espeak-ng language with the training variants. Expressive targets take the variants the
same way; the singer sings as soprano and tenor in training, alto in dev and countertenor in test.
Only espeak-ng and the procedural singer are used: flite, festival and mbrola voices are never called.
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from math import gcd

import numpy as np
from scipy.signal import resample_poly

from veqtools import mixtures as mx
from veqtools import talkers as tk
from veqtools.train import real_speech
from veqtools.train import synth_speech as ss

RATE = 48000

# espeak-ng languages that talk over targets in training: not English, not a held-out language.
HELD_OUT = set(real_speech.DEV_LANGUAGES) | set(real_speech.TEST_LANGUAGES)
TRAIN_LANGUAGES = [
    "af", "am", "an", "ar", "az", "bg", "bn", "bs", "cs", "cy", "eo", "es", "es-419", "et", "eu", "fa", "fi",
    "fr-fr", "fr-be", "ga", "gd", "gu", "he", "hi", "hr", "hy", "id", "is", "ja", "ka", "kk", "kn", "ko", "la",
    "lt", "lv", "mk", "ml", "mr", "ms", "mt", "nb", "ne", "pa", "pl", "pt", "pt-br", "ru", "sk", "sq", "sr", "sv",
    "sw", "ta", "te", "tr", "uk", "ur", "vi", "cmn", "yue",
]
SPLIT_LANGUAGES = {"train": TRAIN_LANGUAGES, "dev": list(real_speech.DEV_LANGUAGES),
                   "test": list(real_speech.TEST_LANGUAGES)}
SPLIT_VARIANTS = {"train": [v for v in ss.ESPEAK_VARIANTS if v not in ss.TEST_VARIANTS and v not in ss.DEV_VARIANTS],
                  "dev": ss.DEV_VARIANTS, "test": ss.TEST_VARIANTS}
SPLIT_SINGERS = {"train": ["soprano", "tenor"], "dev": ["alto"], "test": ["countertenor"]}
STYLES = ["high", "acted", "held", "shout", "sung"]
SYLLABLES = [c + v for c in "bdfgklmnprstvz" for v in "aeiou"] + ["an", "el", "or", "is", "um"]


def pseudo_text(rng: random.Random) -> str:
    words = [" ".join("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))
                      for _ in range(rng.randint(3, 9)))]
    return words[0].capitalize() + rng.choice([".", "?", "!", ","])


def espeak(voice: str, text: str, pitch: int, speed: int, amplitude: int, ssml: bool = False) -> np.ndarray:
    tk.check_voice(voice)
    cmd = ["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-a", str(amplitude), "--stdout"]
    out = subprocess.run(cmd + (["-m"] if ssml else []) + [text], capture_output=True, check=True).stdout
    x, native = ss.read_wav(out)
    g = gcd(native, RATE)
    return resample_poly(x, RATE // g, native // g).astype(np.float32)


def trimmed(x: np.ndarray) -> np.ndarray:
    active = np.flatnonzero(np.abs(x) > 1e-3)
    if not active.size:
        return x[:0]
    margin = RATE // 20
    x = x[max(active[0] - margin, 0):active[-1] + margin]
    return x / (float(np.max(np.abs(x))) or 1.0) * 0.9


def talker_clip(rng: random.Random, split: str) -> tuple[np.ndarray, str]:
    voice = f"{rng.choice(SPLIT_LANGUAGES[split])}+{rng.choice(SPLIT_VARIANTS[split])}"
    text = pseudo_text(rng) if rng.random() < 0.6 else ss.sentence(rng, [])
    loud = rng.random() < 0.25
    x = espeak(voice, text, rng.randint(60, 99) if loud else rng.randint(15, 85), rng.randint(120, 230),
               200 if loud else 150)
    return trimmed(x), voice


def acted_ssml(rng: random.Random, text: str) -> str:
    words = text.split()
    cuts = sorted(rng.sample(range(1, len(words)), min(2, len(words) - 1))) if len(words) > 2 else []
    parts, start = [], 0
    for end in cuts + [len(words)]:
        seg = " ".join(words[start:end])
        pitch, rate = rng.choice(["+30%", "+60%", "+90%", "-10%", "x-high", "high"]), rng.choice(["slow", "medium", "fast", "x-slow"])
        volume = rng.choice(["loud", "x-loud", "medium"])
        seg = f"<emphasis>{seg}</emphasis>" if rng.random() < 0.3 else seg
        parts.append(f'<prosody pitch="{pitch}" rate="{rate}" volume="{volume}" range="x-high">{seg}</prosody>')
        start = end
    return "<speak>" + " ".join(parts) + "</speak>"


def held_ssml(rng: random.Random, text: str) -> str:
    words = text.split()
    out = [f'<prosody rate="{rng.choice(["10%", "20%", "30%"])}">{w}</prosody>' if rng.random() < 0.35 else w
           for w in words]
    return '<speak><prosody pitch="x-high">' + " ".join(out) + "</prosody></speak>"


def expressive_clip(rng: random.Random, nrng: np.random.Generator, split: str) -> tuple[np.ndarray, str]:
    style = rng.choice(STYLES)
    if style == "sung":
        voice = rng.choice(SPLIT_SINGERS[split])
        x = tk.singer(nrng, int(RATE * rng.uniform(2.0, 6.0)), voice, RATE)
        return trimmed(x), f"singer:{voice}"
    voice = f"{rng.choice(ss.ESPEAK_BASES)}+{rng.choice(SPLIT_VARIANTS[split])}"
    text = ss.sentence(rng, [])
    if style == "high":
        x = espeak(voice, text, rng.randint(75, 99), rng.randint(100, 190), 180)
    elif style == "acted":
        x = espeak(voice, acted_ssml(rng, text), rng.randint(40, 90), rng.randint(110, 190), 180, ssml=True)
    elif style == "held":
        x = espeak(voice, held_ssml(rng, text), rng.randint(70, 99), rng.randint(80, 150), 180, ssml=True)
    else:
        x = tk.shout(nrng, espeak(voice, text.upper().replace(".", "!"), rng.randint(70, 99), rng.randint(150, 220), 200))
    return trimmed(x), f"{style}:{voice}"


def job(args: tuple) -> tuple[list, list]:
    what, split, seed, count = args
    rng, nrng = random.Random(seed), np.random.default_rng(seed)
    if what == "talkers":
        return ss.collect(lambda: talker_clip(rng, split), count, RATE)
    return ss.collect(lambda: expressive_clip(rng, nrng, split), count, RATE)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--talker-utts", type=int, default=1500, help="training talkers (dev and test: a tenth each)")
    ap.add_argument("--expressive-utts", type=int, default=900, help="training expressive targets (dev, test: 120)")
    args = ap.parse_args()
    seeds = {("talkers", "train"): 41_000, ("talkers", "dev"): 42_000, ("talkers", "test"): 43_000,
             ("expressive", "train"): 44_000, ("expressive", "dev"): 45_000, ("expressive", "test"): 46_000}
    counts = {"talkers": {"train": args.talker_utts, "dev": max(args.talker_utts // 10, 30), "test": max(args.talker_utts // 10, 30)},
              "expressive": {"train": args.expressive_utts, "dev": 120, "test": 120}}
    for what in ("talkers", "expressive"):
        os.makedirs(os.path.join(args.out, what), exist_ok=True)
        for split in ("dev", "test", "train"):
            per = -(-counts[what][split] // args.jobs)
            tasks = [(what, split, seeds[(what, split)] + j, per) for j in range(args.jobs)]
            clips, names = [], []
            with ProcessPoolExecutor(args.jobs) as ex:
                for c, n in ex.map(job, tasks):
                    clips += c
                    names += n
            mx.save_corpus(os.path.join(args.out, what, f"{split}.npz"), clips, names, RATE)
            print(f"{what} {split}: {len(clips)} utterances, {sum(c.size for c in clips) / RATE / 3600:.2f} h, "
                  f"{len(set(names))} voices", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
