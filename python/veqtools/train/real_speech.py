"""Real recorded speech from Debian data packages, checked clip by clip and resampled to 48 kHz.

    python3 tools/train/real_speech.py OUT_DIR [--work build/real] [--jobs 3]

Steps:
  fetch    `apt-get download` each package of PACKAGES into WORK/debs, `dpkg-deb -x` into WORK/pkgs
           (nothing is installed; a package already downloaded or unpacked is reused); only the
           names below are ever fetched
  scan     decode every speech clip once (copies of one recording are measured once), measure it
           (native rate, duration, level, clipping, noise floor, speech band) and keep it or drop it
           with a reason; trims silent ends, resamples to 48 kHz (about 10 minutes on 3 cores)
  write    OUT_DIR/{train,dev,test}.npz + .audio.npy (mixtures.Corpus, int16 at 48 kHz, with each
           clip's estimated band in `bands`) and OUT_DIR/manifest.jsonl, one line per clip found

The held-out split is by language over every package (`split_of`), fixed before any model was
scored on it: a language's speakers in tuxpaint, klettres and ktuberling may be one person, so a
language is never split between training and evaluation.
  test   da, el, nl, ro, sl                (real voices for bench/quality.py; full band)
  dev    ca, it, de, hu                    (checkpoint choice; de and hu for full-band clips)
  train  every other language, all of festvox-ru (one Russian speaker, 16 kHz) and of
         fillets-ng-data-cs (Czech dialogue, 22 kHz)
Band-limited clips stay in training as variety; the bench draws only clips whose band reaches
16 kHz (`--min-band` there).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from math import gcd

import numpy as np
from scipy.signal import resample_poly

from veqtools import mixtures as mx

RATE = 48000

# The only packages this script fetches. Recordings reserved for evaluation by others (the game
# voices of hedgewars-data and megaglest-data, festival's own voices other than festvox-ru) are
# never named here and are refused below.
PACKAGES = ("tuxpaint-stamps-default", "klettres-data", "ktuberling-data", "festvox-ru", "fillets-ng-data-cs")
REFUSED = re.compile(r"^(hedgewars-data|megaglest-data|festvox-(?!ru$).*|festival-.*|flite.*)$")

TEST_LANGUAGES = ("da", "el", "nl", "ro", "sl")
DEV_LANGUAGES = ("ca", "it", "de", "hu")
AUDIO_EXTENSIONS = (".ogg", ".wav", ".opus", ".flac")

MIN_SECONDS = 0.25
MAX_SECONDS = 30.0
MIN_LEVEL_DB = -55.0  # active speech RMS, dBFS
MIN_SNR_DB = 15.0  # active speech over the clip's own floor: a noisy clip is no clean target
MAX_CLIPPED = 0.002  # share of samples at full scale


def checked_package(name: str) -> str:
    if name not in PACKAGES or REFUSED.match(name):
        raise ValueError(f"package {name!r} is not one this script may fetch")
    return name


def fetch(work: str, packages: tuple = PACKAGES) -> dict[str, str]:
    """{package: unpacked root}. Downloads with apt-get into WORK/debs and unpacks with dpkg-deb."""
    debs, pkgs = os.path.join(work, "debs"), os.path.join(work, "pkgs")
    os.makedirs(debs, exist_ok=True)
    os.makedirs(pkgs, exist_ok=True)
    roots = {}
    for name in map(checked_package, packages):
        root = os.path.join(pkgs, name)
        done = os.path.join(pkgs, f".{name}.unpacked")
        if not os.path.exists(done):
            deb = [f for f in os.listdir(debs) if f.startswith(name + "_") and f.endswith(".deb")]
            if not deb:
                # a package name passed as one argv element, never through a shell
                subprocess.run(["apt-get", "download", name], cwd=debs, check=True)
                deb = [f for f in os.listdir(debs) if f.startswith(name + "_") and f.endswith(".deb")]
            if len(deb) != 1:
                raise RuntimeError(f"expected one {name} .deb in {debs}, found {deb}")
            tmp = root + ".tmp"
            subprocess.run(["rm", "-rf", "--", tmp], check=True)
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb[0]), tmp], check=True)
            subprocess.run(["rm", "-rf", "--", root], check=True)
            os.rename(tmp, root)
            open(done, "w").close()
        roots[name] = root
    return roots


# -- which files are speech, and whose ----------------------------------------------------------


def clip_group(package: str, rel: str) -> tuple[str, str] | None:
    """(language, speaker group) of a clip path inside its package, or None for a file that is
    not speech (tuxpaint's sound effects, documentation)."""
    parts = rel.split("/")
    name = parts[-1]
    if not name.lower().endswith(AUDIO_EXTENSIONS):
        return None
    if package == "tuxpaint-stamps-default":
        # spoken descriptions are STAMP_desc[_LANG].ogg; everything else is a sound effect
        m = re.match(r".*_desc(?:_([A-Za-z@_]+))?\.ogg$", name)
        if not m:
            return None
        lang = m.group(1) or "en"
        return lang, f"tuxpaint/{lang}"
    if package == "klettres-data":
        if "klettres" not in parts or len(parts) < 3:
            return None
        lang = parts[parts.index("klettres") + 1]
        return lang, f"klettres/{lang}"
    if package == "ktuberling-data":
        if "sounds" not in parts or parts.index("sounds") + 3 != len(parts):
            return None
        lang = parts[-2]
        return lang, f"ktuberling/{lang}"
    if package == "festvox-ru":
        if "/wav/" not in rel:
            return None
        return "ru", "festvox-ru/nsh"
    if package == "fillets-ng-data-cs":
        # LEVEL-CHARACTER-LINE.ogg: the character (m small fish, v big fish, ...) is the speaker
        fields = os.path.splitext(name)[0].split("-")
        return "cs", f"fillets/{fields[1] if len(fields) > 2 else 'other'}"
    return None


def base_language(lang: str) -> str:
    return re.split(r"[_@]", lang)[0]


def split_of(lang: str) -> str:
    lang = base_language(lang)
    if lang in TEST_LANGUAGES:
        return "test"
    if lang in DEV_LANGUAGES:
        return "dev"
    return "train"


# -- measuring a clip ------------------------------------------------------------------------------


def frame_db(x: np.ndarray, rate: int, ms: float = 20.0) -> np.ndarray:
    n = max(int(rate * ms / 1000), 1)
    k = x.size // n
    if k == 0:
        return np.full(1, -120.0)
    f = x[:k * n].reshape(k, n).astype(np.float64)
    return 10 * np.log10(np.mean(f * f, axis=1) + 1e-12)


def band_edge(x: np.ndarray, rate: int, drop_db: float = 50.0, over_floor_db: float = 10.0) -> float:
    """The estimated top of the speech's band, in Hz: the highest frequency where the long-term
    spectrum of the loud frames (smoothed over ~300 Hz) lies within drop_db of its peak and, when
    the clip has quiet frames, over_floor_db above theirs. A clip resampled up from 16 kHz reads
    ~8 kHz; a full-band one far past 16 kHz; one whose top octave is only hiss reads below it."""
    n_fft = 2048 if rate > 24000 else 1024
    hop = n_fft // 2
    if x.size < n_fft:
        x = np.concatenate([x, np.zeros(n_fft - x.size, x.dtype)])
    frames = np.lib.stride_tricks.sliding_window_view(x, n_fft)[::hop].astype(np.float64)
    e = 10 * np.log10(np.mean(frames ** 2, axis=1) + 1e-12)
    spec = np.abs(np.fft.rfft(frames * np.hanning(n_fft), axis=1)) ** 2
    width = max(int(300 / (rate / n_fft)), 1)

    def smoothed(rows: np.ndarray) -> np.ndarray:
        ltas = 10 * np.log10(spec[rows].mean(axis=0) + 1e-20)
        return np.convolve(ltas, np.ones(width) / width, mode="same")

    loud = smoothed(e > e.max() - 20)
    ok = loud > loud.max() - drop_db
    order = np.argsort(e)
    quiet_rows = order[:max(1, e.size // 5)]
    if e.size >= 5 and e[quiet_rows].max() < e.max() - 30:
        ok &= loud > smoothed(quiet_rows) + over_floor_db
    above = np.flatnonzero(ok)
    return float(above[-1] * rate / n_fft) if above.size else 0.0


def high_band_db(x: np.ndarray, rate: int) -> float:
    """Energy 8-20 kHz relative to the whole clip, dB (-inf-ish below 16 kHz sampling)."""
    spec = np.abs(np.fft.rfft(x.astype(np.float64))) ** 2
    f = np.fft.rfftfreq(x.size, 1 / rate)
    return float(10 * np.log10((spec[(f >= 8000) & (f < 20000)].sum() + 1e-20) / (spec.sum() + 1e-20)))


def decode(path: str) -> tuple[np.ndarray, int]:
    import soundfile as sf
    x, rate = sf.read(path, dtype="float32", always_2d=True)
    if x.shape[1] > 1:
        # channels in opposite phase would cancel in a plain mean; take the first one then
        c = float(np.dot(x[:, 0].astype(np.float64), x[:, 1]))
        x = x.mean(axis=1) if c >= 0 else x[:, 0]
    else:
        x = x[:, 0]
    return np.ascontiguousarray(x), int(rate)


def measure(task: tuple[str, str, str, str, str]) -> tuple[dict, np.ndarray | None]:
    """(manifest entry, 48 kHz int16 clip or None when dropped)."""
    root, package, rel, lang, group = task
    entry = {"path": f"{package}/{rel}", "package": package, "language": lang, "group": group,
             "split": split_of(lang)}
    try:
        x, rate = decode(os.path.join(root, rel))
    except Exception as e:  # a broken file is a dropped clip, not a failed run
        entry.update(status="dropped", reason=f"decode: {type(e).__name__}: {e}")
        return entry, None
    entry.update(native_rate=rate, native_seconds=round(x.size / rate, 3))
    if not np.all(np.isfinite(x)):
        entry.update(status="dropped", reason="non-finite samples")
        return entry, None
    x = x - x.mean()
    db = frame_db(x, rate)
    if db.max() < -70:
        entry.update(status="dropped", reason="silent")
        return entry, None
    edge = band_edge(x, rate)  # before trimming: the clip's own pauses show its noise floor
    # trim to the active part with a 50 ms margin (frames within 45 dB of the loudest)
    on = np.flatnonzero(db > db.max() - 45)
    n = max(int(rate * 0.02), 1)
    x = x[max(on[0] * n - rate // 20, 0):min((on[-1] + 1) * n + rate // 20, x.size)]
    db = frame_db(x, rate)
    active = db > db.max() - 30
    level = 10 * np.log10(np.mean(10 ** (db[active] / 10)))
    floor = float(np.percentile(db, 5))
    clipped = float(np.mean(np.abs(x) >= 0.999))
    entry.update(seconds=round(x.size / rate, 3), level_dbfs=round(float(level), 1),
                 peak_dbfs=round(float(20 * np.log10(np.max(np.abs(x)) + 1e-12)), 1),
                 snr_db=round(float(level - floor), 1), clipped=round(clipped, 5), band_hz=round(edge),
                 high_band_db=round(high_band_db(x, rate), 1))
    reason = None
    if x.size < MIN_SECONDS * rate:
        reason = "too short"
    elif x.size > MAX_SECONDS * rate:
        reason = "too long (not an utterance)"
    elif level < MIN_LEVEL_DB:
        reason = "too quiet"
    elif clipped > MAX_CLIPPED:
        reason = "clipped"
    elif level - floor < MIN_SNR_DB and x.size > rate:
        reason = "noisy (floor within 15 dB of speech)"
    elif np.mean(active) > 0.97 and x.size > 3 * rate:
        reason = "no pauses over 3 s (music or effect, not speech)"
    if reason:
        entry.update(status="dropped", reason=reason)
        return entry, None
    g = gcd(rate, RATE)
    y = resample_poly(x.astype(np.float64), RATE // g, rate // g)
    peak = float(np.max(np.abs(y))) or 1.0
    y = y / peak * 0.9
    entry["status"] = "kept"
    return entry, (y * 32767.0).astype(np.int16)


def tasks_of(roots: dict[str, str]) -> tuple[list[tuple[str, str, str, str, str]], list[dict]]:
    """(clips to measure, manifest entries of the duplicates left out). A file found more than once
    (the same recording under several language names) is measured once; when its copies fall in
    different splits, the held-out copy is the one kept, so no held-out recording is trained on."""
    found = []
    for package, root in roots.items():
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for f in sorted(filenames):
                rel = os.path.relpath(os.path.join(dirpath, f), root)
                g = clip_group(package, rel)
                path = os.path.join(root, rel)
                # a link may point anywhere on this machine (packages ship absolute ones): only
                # regular files of the unpacked tree are read
                if g and os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as fh:
                        digest = hashlib.sha256(fh.read()).hexdigest()
                    found.append((digest, (root, package, rel, g[0], g[1])))
    rank = {"test": 0, "dev": 1, "train": 2}
    best: dict[str, tuple] = {}
    for digest, task in found:
        if digest not in best or rank[split_of(task[3])] < rank[split_of(best[digest][3])]:
            best[digest] = task
    tasks, duplicates = [], []
    for digest, task in found:
        if best[digest] is task:
            tasks.append(task)
        else:
            kept = best[digest]
            duplicates.append({"path": f"{task[1]}/{task[2]}", "package": task[1], "language": task[3],
                               "group": task[4], "split": split_of(task[3]), "status": "dropped",
                               "reason": f"duplicate of {kept[1]}/{kept[2]}"})
    return tasks, duplicates


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--work", default=os.path.join("build", "real"), help="downloads and unpacked packages")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--packages", nargs="*", default=list(PACKAGES))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    roots = fetch(args.work, tuple(args.packages))
    tasks, duplicates = tasks_of(roots)
    print(f"{len(tasks)} candidate clips in {len(roots)} packages ({len(duplicates)} duplicates left out)", flush=True)
    by_split: dict[str, tuple[list, list, list]] = {s: ([], [], []) for s in ("train", "dev", "test")}
    manifest_tmp = os.path.join(args.out, "manifest.jsonl.tmp")
    with open(manifest_tmp, "w") as man, ProcessPoolExecutor(args.jobs) as ex:
        for entry in duplicates:
            man.write(json.dumps(entry, ensure_ascii=False) + "\n")
        for i, (entry, clip) in enumerate(ex.map(measure, tasks, chunksize=16)):
            if clip is not None:
                clips, names, bands = by_split[entry["split"]]
                entry["index"] = len(clips)
                clips.append(clip)
                names.append(entry["group"])
                bands.append(entry["band_hz"])
            man.write(json.dumps(entry, ensure_ascii=False) + "\n")
            if (i + 1) % 1000 == 0:
                print(f"{i + 1}/{len(tasks)}", flush=True)
    for split, (clips, names, bands) in by_split.items():
        mx.save_corpus(os.path.join(args.out, f"{split}.npz"), clips, names, RATE, bands)
        print(f"{split}: {len(clips)} clips, {sum(c.size for c in clips) / RATE / 3600:.2f} h, "
              f"{len(set(names))} groups", flush=True)
    os.replace(manifest_tmp, os.path.join(args.out, "manifest.jsonl"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
