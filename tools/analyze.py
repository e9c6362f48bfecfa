"""Scores an audio file with an analysis .veqmodel model: seven audio-quality scores per five-second window.

    python3 tools/analyze.py FILE [--model MODEL.veqmodel] [--step 5] [--json | --csv] [--plot OUT.png]

Reads what libsndfile does (WAV of any sample format, FLAC, OGG, ...) at the file's own rate, a
stretch at a time, so long files need little memory. A file with several channels is analysed as
their average unless --channel picks one. Windows start every --step seconds while a whole window
fits; when the file goes on past the last of them, one more window ends at the file's end, so every
sample is scored. A file shorter than one window is scored as one window padded with silence.
Without --model the repository's models/analysis.veqmodel is used.

Scores (0..1; lower is less problematic, except loudness, which grows with the speaker's level):
risk (downstream speech recognition failing), reverb, loudness, interfering speech, noise, codec
degradation, packet loss.

Exit status: 0 on success, 1 when the work fails (unreadable input, model, plot), 2 on usage errors.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import math
import os
import sys
from typing import Callable

from enhance import Failure, load_model, open_input, reason, sdk_errors  # both tools report failures alike

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MODEL = os.path.join(ROOT, "models", "analysis.veqmodel")
WINDOW_SECONDS = 5.0
SCORES = ["risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise", "codec_degradation",
          "packet_loss"]
HEADINGS = ["risk", "reverb", "loudness", "interfering", "noise", "codec", "packet_loss"]
# Windows scored per call: one progress update every minute or so of audio.
WINDOWS_PER_CALL = 12


def window_starts(frames: int, window: int, step: int) -> list[int]:
    """FileAnalyzer's window starts (0, step, ... while a window fits; 0 alone for a short file),
    plus one window ending at the file's end when samples would be left unscored."""
    if frames <= window:
        return [0]
    starts = list(range(0, frames - window + 1, step))
    if starts[-1] + window < frames:
        starts.append(frames - window)
    return starts


def read_mono(source, start: int, count: int, channel: int | None):
    import numpy as np

    source.seek(start)
    block = source.read(count, dtype="float32", always_2d=True)
    mono = block[:, channel] if channel is not None else block.mean(axis=1, dtype=np.float32)
    return np.ascontiguousarray(mono, dtype=np.float32)


def analyze_file(model, path: str, step_seconds: float = WINDOW_SECONDS, channel: int | None = None,
                 progress: Callable[[int, int], None] | None = None) -> list[dict]:
    """The scores of every window of the audio file at `path`: one dict per window with `start`
    and `end` (seconds) and the seven scores. `channel` (0-based) picks one channel instead of
    the average; `progress(done, total)` is called as windows are scored. Raises Failure."""
    import veq_sdk

    with open_input(path) as source:
        rate, frames, channels = source.samplerate, source.frames, source.channels
        if frames <= 0:
            raise Failure(f"{path} has no audio")
        if channel is not None and channel >= channels:
            raise Failure(f"{path} has {channels} channel(s), no channel {channel + 1}")
        window = int(round(WINDOW_SECONDS * rate))
        step = max(1, int(round(step_seconds * rate)))
        starts = window_starts(frames, window, step)
        try:
            analyzer = veq_sdk.FileAnalyzer(model)
        except (*sdk_errors(), ValueError) as e:
            raise Failure(f"model '{model.get_id()}' cannot analyse audio: {e}") from None
        rows: list[dict] = []
        i = 0
        while i < len(starts):
            # Consecutive regular starts go to one call; the extra final window goes alone.
            j = i + 1
            while j < len(starts) and j - i < WINDOWS_PER_CALL and starts[j] - starts[j - 1] == step:
                j += 1
            first, last = starts[i], starts[j - 1]
            try:
                audio = read_mono(source, first, min(last + window, frames) - first, channel)
            except (RuntimeError, OSError) as e:
                raise Failure(f"cannot read {path}: {reason(e)}") from None
            try:
                results = analyzer.analyze(audio, rate, step)
            except (*sdk_errors(), ValueError) as e:
                raise Failure(f"cannot analyse {path} at {rate} Hz with model '{model.get_id()}': {e}") from None
            if len(results) != j - i:
                raise Failure(f"model '{model.get_id()}' gave {len(results)} windows for {j - i}")
            for start, result in zip(starts[i:j], results):
                row = {"start": start / rate, "end": min(start + window, frames) / rate}
                row.update({name: float(getattr(result, name)) for name in SCORES})
                rows.append(row)
            i = j
            if progress is not None:
                progress(len(rows), len(starts))
    return rows


# ---- output


def as_table(rows: list[dict]) -> str:
    heads = ["start", "end"] + HEADINGS
    cells = [[f"{r['start']:.2f}", f"{r['end']:.2f}"] + [f"{r[s]:.3f}" for s in SCORES] for r in rows]
    widths = [max(len(h), *(len(c[k]) for c in cells)) for k, h in enumerate(heads)]
    lines = ["  ".join(h.rjust(wd) for h, wd in zip(heads, widths))]
    lines += ["  ".join(c.rjust(wd) for c, wd in zip(cell, widths)) for cell in cells]
    return "\n".join(lines) + "\n"


def as_csv(rows: list[dict]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["start", "end"] + SCORES)
    for r in rows:
        writer.writerow([f"{r['start']:.6g}", f"{r['end']:.6g}"] + [f"{r[s]:.6g}" for s in SCORES])
    return out.getvalue()


def as_json(rows: list[dict], path: str, model) -> str:
    return json.dumps({"file": path, "model": model.get_id(), "window_seconds": WINDOW_SECONDS, "windows": rows},
                      indent=1) + "\n"


def envelope(path: str, channel: int | None, points: int = 4000):
    """(times, lower, upper) of the waveform: the extremes of `points` equal stretches, read a
    stretch at a time."""
    import numpy as np

    with open_input(path) as source:
        rate, frames = source.samplerate, source.frames
        per = max(1, math.ceil(frames / points))
        lo, hi = [], []
        source.seek(0)
        while True:
            block = source.read(per * 256, dtype="float32", always_2d=True)
            if block.shape[0] == 0:
                break
            mono = block[:, channel] if channel is not None else block.mean(axis=1)
            n = math.ceil(mono.size / per)
            padded = np.pad(mono, (0, n * per - mono.size), mode="edge").reshape(n, per)
            lo.append(padded.min(axis=1))
            hi.append(padded.max(axis=1))
    lower, upper = np.concatenate(lo), np.concatenate(hi)
    return np.arange(lower.size) * per / rate, lower, upper


def plot(rows: list[dict], path: str, channel: int | None, out: str) -> None:
    try:
        import matplotlib
    except ImportError:
        raise Failure("--plot needs matplotlib (pip install -r requirements-tool.txt)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times, lower, upper = envelope(path, channel)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 6), sharex=True, gridspec_kw={"height_ratios": [2, 1]})
    centres = [(r["start"] + r["end"]) / 2 for r in rows]  # each window's score at the middle of its span
    for name, heading in zip(SCORES, HEADINGS):
        top.plot(centres, [r[name] for r in rows], label=heading, linewidth=1.5, marker="o", markersize=3)
    top.set_xlim(0.0, max(rows[-1]["end"], times[-1] if times.size else 0.0))
    top.set_ylim(-0.02, 1.02)
    top.set_ylabel("score")
    top.grid(alpha=0.3)
    top.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small")
    top.set_title(os.path.basename(path))
    bottom.fill_between(times, lower, upper, linewidth=0.5, color="0.3")
    bottom.set_ylim(-1.0, 1.0)
    bottom.set_ylabel("waveform")
    bottom.set_xlabel("time (s)")
    fig.tight_layout()
    try:
        fig.savefig(out, dpi=100)
    except (OSError, ValueError) as e:
        raise Failure(f"cannot write {out}: {reason(e)}") from None
    finally:
        plt.close(fig)


# ---- command line


def step_value(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value


def channel_value(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a channel number (the first is 1)")
    return value


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="analyze", description=__doc__.splitlines()[0])
    parser.add_argument("input", help="audio file to analyse")
    parser.add_argument("--model", help="an analysis .veqmodel file (default: models/analysis.veqmodel)")
    parser.add_argument("--step", type=step_value, default=WINDOW_SECONDS,
                        help="seconds between window starts (default 5: windows side by side)")
    parser.add_argument("--channel", type=channel_value, default=None,
                        help="analyse this channel (1 is the first) instead of the average of all")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print the windows as JSON")
    form.add_argument("--csv", action="store_true", help="print the windows as CSV")
    parser.add_argument("--plot", metavar="OUT.png", help="also draw the scores over time above the waveform")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.plot is not None:
        folder = os.path.dirname(os.path.abspath(args.plot))
        if os.path.isdir(args.plot):
            raise Failure(f"cannot write {args.plot}: it is a directory")
        if not os.path.isdir(folder):
            raise Failure(f"cannot write {args.plot}: no directory {folder}")
    return args


def progress_bar(quiet: bool):
    if quiet or not sys.stderr.isatty():
        return None, None
    try:
        from tqdm import tqdm
    except ImportError:
        return None, None
    bar = tqdm(total=0, unit="window", file=sys.stderr, leave=False)

    def update(done: int, total: int) -> None:
        bar.total = total
        bar.n = done
        bar.refresh()

    return bar, update


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_args(argv)
        model = load_model(args.model or DEFAULT_MODEL, default=args.model is None)
        channel = args.channel - 1 if args.channel is not None else None
        bar, update = progress_bar(args.quiet)
        try:
            rows = analyze_file(model, args.input, args.step, channel, update)
        finally:
            if bar is not None:
                bar.close()
        if args.plot is not None:
            plot(rows, args.input, channel, args.plot)
    except Failure as e:
        print(f"analyze: error: {e}", file=sys.stderr)
        return 1
    except ModuleNotFoundError as e:
        print(f"analyze: error: the {e.name} module is not installed (bash scripts/analyze installs "
              f"what the tool needs)", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("analyze: interrupted", file=sys.stderr)
        return 130
    if args.json:
        text = as_json(rows, args.input, model)
    elif args.csv:
        text = as_csv(rows)
    else:
        text = as_table(rows)
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
