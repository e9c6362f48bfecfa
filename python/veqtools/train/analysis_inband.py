"""How an analysis model's codec score hears coding that cuts no band, beside coding that does.

    python3 tools/train/analysis_inband.py --data build/an55/hnew --split test \
        --model models/analysis-24k.veqmodel [--model OTHER.veqmodel] [--clips 24]

Takes the clean clips of the split (no degradation at all, each played at its own level), codes each
through a fixed list of settings at the clips' rate, and prints per setting the mean log-spectral
distance (the codec label's quantity) and each model's mean codec score. The first rows keep the band
above 8 kHz (full-band Opus, AAC, MP3, WMA; then Opus VBR in `audio` mode and Vorbis, the out-of-family
families); the last rows cut it. The models run through veq_sdk's FileAnalyzer, first window, as the
bench scores them.
"""

from __future__ import annotations

import argparse
import glob
import os

import numpy as np

from veqtools.train import analysis_data as ad
from veqtools.train import analysis_sources as src
from veqtools import analysis_labels as lab


def settings() -> list[tuple[str, tuple | None]]:
    mp3 = lambda kbps, rate=None: ("mp3", ["-c:a", "libmp3lame", "-b:a", f"{kbps}k"], "mp3", rate)  # noqa: E731
    return [("uncoded", None),
            ("Opus voip CBR 24k", src._opus("voip", "off", 24)), ("Opus voip CBR 64k", src._opus("voip", "off", 64)),
            ("AAC 48k", ("aac", ["-c:a", "aac", "-b:a", "48k"], "adts", None)),
            ("MP3 64k", mp3(64)), ("WMA 2 64k", ("wmav2", ["-c:a", "wmav2", "-b:a", "64k"], "asf", None)),
            ("Opus audio VBR 24k (ood)", src._opus("audio", "on", 24)),
            ("Opus audio VBR 64k (ood)", src._opus("audio", "on", 64)),
            ("Vorbis q0 (ood)", ("vorbis", ["-c:a", "libvorbis", "-q:a", "0"], "ogg", None)),
            ("Vorbis q4 (ood)", ("vorbis", ["-c:a", "libvorbis", "-q:a", "4"], "ogg", None)),
            ("Opus voip CBR 12k (cuts 8 kHz)", src._opus("voip", "off", 12)),
            ("MP3 16k at 8 kHz (cuts 4 kHz)", mp3(16, 8000))]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True, help="folder of shards (analysis_data.py)")
    ap.add_argument("--split", default="test")
    ap.add_argument("--model", action="append", required=True)
    ap.add_argument("--clips", type=int, default=24)
    args = ap.parse_args()
    import veq_sdk

    paths = sorted(glob.glob(os.path.join(args.data, f"{args.split}-*.npz")))
    if not paths:
        raise SystemExit(f"no {args.split} shards in {args.data}")
    clips, rate = [], None
    for p in paths:
        z = np.load(p)
        q = {k: z[k] for k in z.files if k != "audio"}
        rate = lab.clip_rate(z["audio"].shape[1]) if rate is None else rate
        for i in np.flatnonzero(lab.clean_clips(q)):
            clips.append((z["audio"][i].astype(np.float32), float(q["level_db"][i])))
        if len(clips) >= args.clips:
            break
    clips = clips[:args.clips]
    ad.use_rate(rate)
    analyzers = [veq_sdk.FileAnalyzer(veq_sdk.Model.from_file(m)) for m in args.model]
    print(f"{len(clips)} clean {args.split} clips at {rate} Hz; mean codec score per model: " +
          ", ".join(os.path.basename(m) for m in args.model))
    print("| setting | LSD (dB) | " + " | ".join(os.path.basename(m) for m in args.model) + " |")
    print("|---|---|" + "---|" * len(args.model))
    for name, spec in settings():
        lsd, scores = [], np.zeros((len(clips), len(analyzers)))
        for c, (x, level) in enumerate(clips):
            y = x if spec is None else src.run_codec(np.clip(x, -1, 1), spec)
            lsd.append(lab.log_spectral_distance(x, y, rate))
            # at the clip's level, as a file would hold it (the analyzer adds its own floor)
            heard = np.clip(y * np.float32(10.0 ** ((level - lab.NOMINAL_DB) / 20.0)), -1, 1).astype(np.float32)
            for m, fa in enumerate(analyzers):
                scores[c, m] = fa.analyze(heard, rate)[0].codec_degradation
        print(f"| {name} | {np.mean(lsd):.2f} | " + " | ".join(f"{s:.3f}" for s in scores.mean(0)) + " |", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
