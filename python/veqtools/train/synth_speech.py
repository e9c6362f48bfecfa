"""Synthesises the speech corpus for training and evaluation with espeak-ng and flite.

Voices are split three ways so that nothing used for evaluation is used for training or tuning:
  train  espeak-ng voices and variants (minus the dev and test variants) and flite's awb and rms
  dev    a few espeak-ng variants never used in training; checkpoint selection only
  test   other espeak-ng variants, never trained or tuned on (evaluation only: bench/quality.py)
flite's slt and kal voices are reserved for others' evaluation: never synthesised here.

    python3 tools/train/synth_speech.py OUT_DIR [--train-utts 6000] [--jobs 6] [--rate 16000]

Writes each split as a corpus (mixtures.save_corpus): OUT_DIR/SPLIT.audio.npy (int16 at --rate,
utterances back to back) and OUT_DIR/SPLIT.npz (`offsets`: start of each utterance plus the end,
`voices`: one name per utterance, `rate`).
At 48 kHz the voices keep their own band (espeak-ng 11 kHz, flite 8 kHz): the rate only saves
the full-band training a resampling step.
"""

from __future__ import annotations

import argparse
import io
import os
import random
import subprocess
import sys
import wave
from concurrent.futures import ProcessPoolExecutor
from math import gcd

import numpy as np
from scipy.signal import resample_poly

from veqtools import mixtures as mx

RATE = 16000

ESPEAK_BASES = ["en", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-029", "en-gb-x-gbcwmd",
                "en-us-nyc"]
ESPEAK_VARIANTS = [
    "", "m1", "m2", "m3", "m4", "m5", "m6", "m8", "f1", "f2", "f3", "f4", "adam", "Alex", "Alicia", "Andrea",
    "Andy", "Annie", "antonio", "aunty", "belinda", "benjamin", "boris", "caleb", "david", "Denis", "Diogo", "ed",
    "edward", "edward2", "Gene", "Gene2", "gustave", "Henrique", "Hugo", "iven", "iven2", "iven3", "iven4", "Jacky",
    "john", "kaukovalta", "Lee", "linda", "marcelo", "Marco", "Mario", "max", "Michael", "michel", "miguel",
    "Mike", "Nguyen", "pablo", "paul", "pedro", "quincy", "rob", "robert", "steph", "steph3", "Storm", "zac",
    "anika", "AnxiousAndy", "grandpa", "grandma", "klatt", "klatt2", "klatt4", "klatt5", "klatt6", "norbert",
    "sandro", "shelby", "travis", "victor", "croak",
]
DEV_VARIANTS = ["m7", "f5", "klatt3", "steph2"]
TEST_VARIANTS = ["m3", "f2", "klatt4", "Annie", "edward", "iven2"]
TRAIN_FLITE = ["awb", "rms"]
# Held for others' evaluation: never synthesised, whatever a voice list says.
RESERVED_FLITE = ("slt", "kal", "kal16")

NOUNS = """time person year way day thing man world life hand part child eye woman place work week case point
government company number group problem fact water room mother area money story month lot right study book job
word business issue side kind head house service friend father power hour game line end member law car city
community name president team minute idea kid body information back parent face others level office door
health art war history party result change morning reason research girl guy moment air teacher force education
garden window river mountain kitchen letter music table street village doctor market station picture paper
island bridge forest train animal letter answer question weather engine coffee dinner island orange""".split()
VERBS = """see find take give tell feel become leave put mean keep let begin seem help show hear play run move
like live believe hold bring write provide sit stand lose pay meet include continue set learn change lead
understand watch follow stop create speak read allow add spend grow open walk win offer remember love consider
appear buy wait serve die send expect build stay fall cut reach kill remain suggest raise pass sell require
report decide pull carry paint cook clean fix check visit""".split()
ADJS = """good new first last long great little own other old right big high different small large next early
young important few public bad same able red blue green quiet loud bright dark warm cold happy strange simple
heavy empty full quick slow gentle careful modern ancient tiny huge broken""".split()
ADVS = """quickly slowly always never often sometimes really almost nearly carefully quietly suddenly finally
probably clearly simply""".split()
PREPS = "in on under near behind beside across through over around after before with without into".split()
NAMES = """Anna Peter Maria John Lucy David Sarah Michael Emma Thomas Grace Daniel Olivia James Laura Robert""".split()


def word_list() -> list[str]:
    path = "/usr/share/dict/american-english"
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="ignore") as f:
        return [w.strip() for w in f if w.strip().isalpha() and w.strip().islower() and 3 <= len(w.strip()) <= 10]


def sentence(rng: random.Random, extra: list[str]) -> str:
    def noun() -> str:
        if extra and rng.random() < 0.3:
            return rng.choice(extra)
        return rng.choice(NOUNS)

    def np_() -> str:
        if rng.random() < 0.15:
            return rng.choice(NAMES)
        det = rng.choice(["the", "a", "my", "your", "this", "that", "every", "our"])
        adj = rng.choice(ADJS) + " " if rng.random() < 0.5 else ""
        return f"{det} {adj}{noun()}"

    def vp() -> str:
        v = rng.choice(VERBS)
        tense = rng.random()
        v = {True: v + "s", False: "will " + v}[tense < 0.5] if tense < 0.8 else "did not " + v
        adv = " " + rng.choice(ADVS) if rng.random() < 0.3 else ""
        pp = f" {rng.choice(PREPS)} {np_()}" if rng.random() < 0.6 else ""
        return f"{v} {np_()}{adv}{pp}"

    forms = [
        lambda: f"{np_()} {vp()}.",
        lambda: f"{np_()} {vp()}, and {np_()} {vp()}.",
        lambda: f"Why did {np_()} {rng.choice(VERBS)} {np_()}?",
        lambda: f"When {np_()} {vp()}, {np_()} {vp()}.",
        lambda: f"{rng.choice(NAMES)} said that {np_()} {vp()}.",
        lambda: f"Please {rng.choice(VERBS)} {np_()} {rng.choice(PREPS)} {np_()}.",
    ]
    s = rng.choice(forms)()
    return s[0].upper() + s[1:]


def read_wav(data: bytes) -> tuple[np.ndarray, int]:
    with wave.open(io.BytesIO(data)) as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32) / 32768.0
    return x, rate


def synth(voice: str, text: str, rng: random.Random, rate: int = RATE) -> np.ndarray:
    if voice.startswith("flite:"):
        name = voice.split(":", 1)[1]
        if name in RESERVED_FLITE:
            raise ValueError(f"flite voice {name!r} is reserved for evaluation and never synthesised")
        out = subprocess.run(["flite", "-voice", name, "-t", text, "-o", "/dev/stdout"], capture_output=True,
                             check=True).stdout
    else:
        pitch, speed = rng.randint(20, 80), rng.randint(120, 210)
        out = subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-a", "150",
                              "--stdout", text], capture_output=True, check=True).stdout
    x, native = read_wav(out)
    if native != rate:
        g = gcd(native, rate)
        x = resample_poly(x, rate // g, native // g).astype(np.float32)
    # Trim long silent ends; keep a short natural margin (50 ms).
    active = np.flatnonzero(np.abs(x) > 1e-3)
    if active.size:
        margin = rate // 20
        x = x[max(active[0] - margin, 0):active[-1] + margin]
    peak = float(np.max(np.abs(x))) or 1.0
    return x / peak * 0.9


def job(args: tuple[str, int, int, list[str], int]) -> tuple[list[np.ndarray], list[str]]:
    split, seed, count, voices, rate = args
    rng = random.Random(seed)
    extra = word_list()

    def one() -> tuple[np.ndarray, str]:
        voice = rng.choice(voices)
        n = rng.choice([1, 1, 2])
        return synth(voice, " ".join(sentence(rng, extra) for _ in range(n)), rng, rate), voice

    return collect(one, count, rate)


def collect(make, count: int, rate: int) -> tuple[list[np.ndarray], list[str]]:
    """count draws of make() -> (float clip, name) as int16 clips; a failed synthesis or a clip under
    half a second is skipped rather than retried, so a seed always draws the same sequence."""
    clips, names = [], []
    for _ in range(count):
        try:
            x, name = make()
        except subprocess.CalledProcessError:
            continue
        if x.size < rate // 2:
            continue
        clips.append((x * 32767.0).astype(np.int16))
        names.append(name)
    return clips, names


def voices_for(split: str) -> list[str]:
    if split == "train":
        return [f"{b}+{v}" if v else b for b in ESPEAK_BASES for v in ESPEAK_VARIANTS if v not in TEST_VARIANTS] + \
               [f"flite:{v}" for v in TRAIN_FLITE] * 40
    if split == "dev":
        return [f"{b}+{v}" for b in ESPEAK_BASES for v in DEV_VARIANTS]
    return [f"{b}+{v}" for b in ESPEAK_BASES for v in TEST_VARIANTS]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--train-utts", type=int, default=6000)
    ap.add_argument("--dev-utts", type=int, default=240)
    ap.add_argument("--test-utts", type=int, default=180)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--rate", type=int, default=RATE, choices=(16000, 48000))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    seeds = {"train": 1000, "dev": 2000, "test": 3000}
    for split, total in (("dev", args.dev_utts), ("test", args.test_utts), ("train", args.train_utts)):
        per = -(-total // args.jobs)
        tasks = [(split, seeds[split] + j, per, voices_for(split), args.rate) for j in range(args.jobs)]
        clips, names = [], []
        with ProcessPoolExecutor(args.jobs) as ex:
            for c, n in ex.map(job, tasks):
                clips += c
                names += n
        mx.save_corpus(os.path.join(args.out, f"{split}.npz"), clips, names, args.rate)
        print(f"{split}: {len(clips)} utterances, {sum(c.size for c in clips) / args.rate / 3600:.2f} h", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
