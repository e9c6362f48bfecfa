"""Scores an audio file, or a folder of them, with an analysis .veqmodel model: seven audio-quality scores per five-second window.

    veq-analyze FILE [--model NAME_OR_FILE] [--step 5] [--json | --csv] [--plot OUT.png]
    veq-analyze IN_DIR OUT.csv [-j N | --dask ADDRESS] [--json] [options as above]

Reads what libsndfile does (WAV of any sample format, FLAC, OGG, ...) at the file's own rate, a
stretch at a time, so long files need little memory. A file with several channels is analysed as
their average unless --channel picks one. Windows start every --step seconds while a whole window
fits; when the file goes on past the last of them, one more window ends at the file's end, so every
sample is scored. A file shorter than one window is scored as one window padded with silence.
Without --model the analysis model veq_models has for the file's rate is used
(veq_models.default("analysis", rate): the full-band model for files of 24 kHz and above).

Scores (0..1; lower is less problematic, except loudness, which grows with the speaker's level):
risk (downstream speech recognition failing), reverb, loudness, interfering speech, noise, codec
degradation, packet loss.

A folder is scored by -j worker processes (default: one per core) or by the workers of a Dask
cluster (--dask tcp://HOST:8786), each loading the model once, into one CSV (or JSON: --json or a
.json OUTPUT) with a row per file and window, files by their path under IN_DIR. Folders and files
may be fsspec URLs (s3://... with s3fs). Each finished file's scores are also kept in a hidden
folder beside OUTPUT (.OUT.csv.parts), so a stopped or killed run resumes with the files it had not
finished; OUTPUT itself is written whole at the end. The parts go when every file went through; a
file that fails is listed at the end, and a re-run tries only the failed ones.

Exit status: 0 on success, 1 when the work fails (unreadable input, model, plot; in a folder, any
file), 2 on usage errors, 130 on Ctrl-C and 143 on SIGTERM.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import dataclasses
import hashlib
import io
import json
import math
import os
import shutil
import sys
import tempfile
import threading
import time
from typing import Callable

import veq_models

from . import add_version, corpus
from .corpus import Task, UsageError
# Both tools read, load and report failures alike.
from .common import (Failure, Models, audio_extensions, load_model, model_file, model_name, open_input, reason,
                     same_file, sdk_errors, with_lengths, write_whole)

PROG = "veq-analyze"
WINDOW_SECONDS = 5.0


def default_model(rate: int | None = None) -> str:
    return veq_models.default("analysis", rate)


def file_rate(path: str) -> int:
    with open_input(path) as source:
        return source.samplerate


def default_models() -> list[str]:
    """Every model a run without --model may use: one for files below the full-band rate, one above."""
    return list(dict.fromkeys([default_model(), default_model(veq_models.FULL_BAND_RATE)]))


def by_rate(names: list[str]) -> str:
    """`names` as default_models() gives them, said as one: which takes which rates."""
    if len(names) == 1:
        return names[0]
    return f"{names[1]} at {veq_models.FULL_BAND_RATE} Hz and above, {names[0]} below"


def one_or_all(values: list):
    """One model's setting as runs with a single model always wrote it, so their parts still resume."""
    return values[0] if len(values) == 1 else values


SCORES = ["risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise", "codec_degradation",
          "packet_loss"]
HEADINGS = ["risk", "reverb", "loudness", "interfering", "noise", "codec", "packet_loss"]
# Windows scored per call: one progress update every minute or so of audio.
WINDOWS_PER_CALL = 12
# The most a part is read of: some 240000 windows of 280 bytes (a day of audio at a step of 0.35 s).
# A larger one is scored again rather than read: the bound costs time at worst, never memory.
PART_LIMIT = 64 << 20
WINDOW_KEYS = {"start", "end", *SCORES}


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
    if block.shape[0] != count:  # cut under the run: its scores would be of silence
        raise OSError(f"it changed while it was read (it ended before {(start + count) / source.samplerate:.2f} s "
                      f"of the {source.frames / source.samplerate:.2f} s its header gives)")
    mono = block[:, channel] if channel is not None else block.mean(axis=1, dtype=np.float32)
    return np.ascontiguousarray(mono, dtype=np.float32)


def make_analyzer(model):
    import veq_audio
    import veq_sdk

    try:
        return veq_sdk.FileAnalyzer(model)
    except veq_sdk.ModelTypeUnsupportedError:
        raise Failure(veq_audio.wrong_kind(model, "analysis")) from None
    except (*sdk_errors(), ValueError) as e:
        raise Failure(f"model '{model_name(model)}' cannot analyse audio: {e}") from None


def analyze_file(model, path: str, step_seconds: float = WINDOW_SECONDS, channel: int | None = None,
                 progress: Callable[[int, int], None] | None = None, analyzer=None) -> list[dict]:
    """The scores of every window of the audio file at `path`: one dict per window with `start`
    and `end` (seconds) and the seven scores. `channel` (0-based) picks one channel instead of
    the average; `progress(done, total)` is called as windows are scored; `analyzer` is a
    FileAnalyzer of the model to use (one is made when none is given). Raises Failure."""
    with open_input(path) as source:
        rate, frames, channels = source.samplerate, source.frames, source.channels
        if frames <= 0:
            raise Failure(f"{path} has no audio")
        if channel is not None and channel >= channels:
            raise Failure(f"{path} has {channels} channel(s), no channel {channel + 1}")
        window = int(round(WINDOW_SECONDS * rate))
        step = max(1, int(round(step_seconds * rate)))
        starts = window_starts(frames, window, step)
        if analyzer is None:
            analyzer = make_analyzer(model)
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
                raise Failure(f"cannot analyse {path} at {rate} Hz with model '{model_name(model)}': {e}") from None
            if len(results) != j - i:
                raise Failure(f"model '{model_name(model)}' gave {len(results)} windows for {j - i}")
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


def as_csv(rows: list[dict], files: dict[str, list[dict]] | None = None) -> str:
    """The windows of one file, or with `files` (path: windows) those of a folder, each row led by
    its file's path."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")

    def cells(r):
        return [f"{r['start']:.6g}", f"{r['end']:.6g}"] + [f"{r[s]:.6g}" for s in SCORES]

    if files is None:
        writer.writerow(["start", "end"] + SCORES)
        writer.writerows(cells(r) for r in rows)
    else:
        writer.writerow(["file", "start", "end"] + SCORES)
        writer.writerows([name] + cells(r) for name, windows in files.items() for r in windows)
    return out.getvalue()


def as_json(rows: list[dict], path: str, model) -> str:
    return json.dumps({"file": path, "model": model_name(model), "window_seconds": WINDOW_SECONDS, "windows": rows},
                      indent=1) + "\n"


def folder_json(files: dict[str, list[dict]], folder: str, model: str) -> str:
    return json.dumps({"folder": folder, "model": model, "window_seconds": WINDOW_SECONDS,
                       "files": [{"file": name, "windows": rows} for name, rows in files.items()]}, indent=1) + "\n"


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


def score_figure(rows: list[dict], times, lower, upper, title: str):
    """The scores over time, each window drawn as a span from its start to its end, above the
    waveform's envelope."""
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 6), sharex=True, gridspec_kw={"height_ratios": [2, 1]})
    starts, ends = [r["start"] for r in rows], [r["end"] for r in rows]
    for k, (name, heading) in enumerate(zip(SCORES, HEADINGS)):
        label = f"{heading} (the speaker's level)" if name == "speaker_loudness" else heading
        top.hlines([r[name] for r in rows], starts, ends, colors=f"C{k}", label=label, linewidth=2.0)
    top.set_xlim(0.0, max(ends[-1], times[-1] if len(times) else 0.0))
    top.set_ylim(-0.02, 1.02)
    top.set_ylabel("score (lower is better,\nbut loudness)")
    top.grid(alpha=0.3)
    top.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small")
    top.set_title(title)
    bottom.fill_between(times, lower, upper, linewidth=0.5, color="0.3")
    bottom.set_ylim(-1.0, 1.0)
    bottom.set_ylabel("amplitude\n(1 = full scale)")
    bottom.set_xlabel("time (s)")
    fig.tight_layout()
    return fig


def plot(rows: list[dict], path: str, channel: int | None, out: str) -> None:
    try:
        import matplotlib
    except ImportError:
        raise Failure("--plot needs matplotlib: pip install \"veq_sdk[tools]\"") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times, lower, upper = envelope(path, channel)
    fig = score_figure(rows, times, lower, upper, os.path.basename(path))
    try:
        fig.savefig(out, dpi=100)
    except (OSError, ValueError) as e:
        raise Failure(f"cannot write {out}: {reason(e)}") from None
    finally:
        plt.close(fig)


# ---- folders


@dataclasses.dataclass(frozen=True)
class AnalyzeJob:
    """The folder job: each worker loads a model once; each file is scored as the one-file tool does.
    `model` None: each file with the default model for its rate."""
    model: str | None
    step: float
    channel: int | None

    def setup(self) -> "Scorer":
        return Scorer()

    def run(self, scorer: "Scorer", task: Task) -> list[dict]:
        with corpus.local_input(task.source) as path:
            value = self.model or default_model(file_rate(path))
            return analyze_file(scorer.model(value, self.model is None), path, self.step, self.channel,
                                analyzer=scorer.analyzer(value, self.model is None))


class Scorer:
    """A worker's models, each loaded once, and a FileAnalyzer per model and thread kept from file to
    file: making one costs a quarter of what scoring a window does, and every window starts from a
    reset state, so the scores are the same. Per thread, as a Dask worker may score several files at
    once and an analyzer is used by one caller at a time."""

    def __init__(self):
        self._models = Models()
        self._lock = threading.Lock()
        self._local = threading.local()

    def model(self, value: str, default: bool = False):
        with self._lock:
            return self._models.get(value, default)

    def analyzer(self, value: str, default: bool = False):
        kept = self._local.__dict__.setdefault("analyzers", {})
        if value not in kept:
            kept[value] = make_analyzer(self.model(value, default))
        return kept[value]


class Parts:
    """Each finished file's windows, kept as a file of their own in a hidden folder beside the
    output until the output is whole, so that a killed run resumes where it was. A part is
    written to a temporary and renamed, and counts only for the same settings and an input of
    the same size and time of change: half-written or stale parts are never taken for scores."""

    def __init__(self, output: str, settings: dict):
        if corpus.is_url(output):
            fs, path = corpus.filesystem(output)
            head, _, name = path.rstrip("/").rpartition("/")
            self.folder = fs.unstrip_protocol(f"{head}/.{name}.parts")
        else:
            self.folder = os.path.join(os.path.dirname(output), f".{os.path.basename(output)}.parts")
        self.settings = settings
        self.url = corpus.is_url(output)

    def _path(self, name: str) -> str:
        return corpus.join(self.folder, hashlib.sha256(name.encode("utf-8", "surrogateescape")).hexdigest()[:32] + ".json")

    def check(self) -> None:
        """Refuses (one line) a parts folder that is a link or no folder at all: parts would be read
        from and written to wherever it points."""
        corpus.check_own_folder(self.folder)

    def read(self, task: Task) -> list[dict] | None:
        try:
            part = json.loads(corpus.read_small(self._path(task.name), PART_LIMIT))
        except (OSError, ValueError, Failure):  # missing, damaged, or not a small regular file of ours
            return None
        if not isinstance(part, dict) or (part.get("settings"), part.get("file"), part.get("stamp")) != (
                self.settings, task.name, list(corpus.stamp(task.source) or [])):
            return None
        windows = part.get("windows")
        return windows if valid_windows(windows) else None

    def write(self, task: Task, windows: list[dict], stamp) -> None:
        text = json.dumps({"settings": self.settings, "file": task.name, "stamp": list(stamp or []),
                           "windows": windows})
        write_whole(self._path(task.name), text)

    def remove(self) -> None:
        if self.url:
            fs, p = corpus.filesystem(self.folder)
            if fs.exists(p):
                fs.rm(p, recursive=True)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


def valid_windows(windows) -> bool:
    """Whether a part's windows are what analyze_file gives: rows of a start before an end and every
    score, all numbers. Anything else (a damaged key, a missing score) is scored again, never taken
    into the table."""
    return isinstance(windows, list) and bool(windows) and all(
        isinstance(w, dict) and w.keys() == WINDOW_KEYS
        and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in w.values())
        and 0 <= w["start"] < w["end"] for w in windows)


def refuse_recording_as_output(shown: str, output: str, in_dir: str, found: list[Task]) -> None:
    """The table never takes a recording's place: OUTPUT may not be one of the inputs (the file
    itself, whatever the spelling or links), nor an audio file's name where a file is, or inside
    IN_DIR, where the next run would take it for an input. Raises UsageError (one line)."""
    url = corpus.is_url(output)
    if url:
        is_input, exists = output in {t.source for t in found}, corpus.lexists(output)
    else:
        exists = os.path.exists(output)
        is_input = exists and any(same_file(t.source, output) for t in found)
    if is_input:
        raise UsageError(f"OUTPUT is one of the input files ({shown}): the input is never overwritten; "
                         "give another OUTPUT")
    if os.path.splitext(output)[1].lstrip(".").lower() not in audio_extensions():
        return
    if exists:
        raise UsageError(f"OUTPUT is an audio file ({shown}): the table never replaces a recording; give another "
                         "OUTPUT (OUT.csv or OUT.json)")
    if corpus.within(output.rstrip("/").rsplit("/", 1)[0] if url else os.path.dirname(output), in_dir):
        raise UsageError(f"OUTPUT would be an audio file inside IN_DIR ({shown}), which the next run takes for an "
                         "input; give another OUTPUT (OUT.csv or OUT.json)")


def analyze_folder(args: argparse.Namespace) -> tuple[str, bool]:
    """Scores every audio file under args.input into the one file args.output; returns the
    summary and whether every file went through."""
    in_dir, output = args.input, args.output
    if not corpus.is_url(in_dir):
        in_dir = os.path.abspath(corpus.local_path(in_dir))
    if not corpus.is_url(output):
        output = os.path.abspath(corpus.local_path(output))
        if os.path.isdir(output):
            raise Failure(f"cannot write {args.output}: it is a directory")
        if not os.path.isdir(os.path.dirname(output)):
            raise Failure(f"cannot write {args.output}: no directory {os.path.dirname(output)}")
    values = [args.model] if args.model else default_models()
    # A broken or unfit model is one line, not one per file.
    models = [load_model(v, default=args.model is None) for v in values]
    for m in models:
        make_analyzer(m)
    channel = args.channel - 1 if args.channel is not None else None
    found_paths = [os.path.abspath(model_file(v)) for v in values]
    settings = {"model": one_or_all(found_paths),
                "model_stamp": one_or_all([list(corpus.stamp(p) or []) for p in found_paths]),
                "step": args.step, "channel": channel}
    parts = Parts(output, settings)
    parts.check()
    failures: list[corpus.Outcome] = []
    found = corpus.mirror_tree(in_dir, None, audio_extensions(), unlisted=failures)
    refuse_recording_as_output(args.output, output, in_dir, found)  # before anything is written
    corpus.remove_stale_temporaries(parts.folder)
    corpus.warn_if_empty(found, failures, args.input, PROG)
    scores: dict[str, list[dict]] = {}
    todo = []
    for t in found:
        kept = parts.read(t)
        if kept is not None:
            scores[t.name] = kept
        else:
            todo.append(t)
    todo = with_lengths(todo)
    stamps = {t.name: corpus.stamp(t.source) for t in todo}  # as the file was when it was read
    workers = args.jobs or corpus.default_workers()
    bar = corpus.folder_bar(sum(t.seconds for t in todo), args.quiet)
    job = AnalyzeJob(args.model, args.step, channel)
    seconds = 0.0
    started = time.perf_counter()
    with contextlib.closing(corpus.run_folder(job, todo, PROG, bar, workers=workers, dask=args.dask)) as outcomes:
        for o in outcomes:
            if o.ok:
                scores[o.task.name] = o.value
                seconds += o.task.seconds
                parts.write(o.task, o.value, stamps[o.task.name])
            else:
                failures.append(o)
    elapsed = time.perf_counter() - started
    corpus.print_failures(failures, PROG)
    files = {t.name: scores[t.name] for t in found if t.name in scores}
    as_json_file = args.json or (not args.csv and output.lower().endswith(".json"))
    write_whole(output, folder_json(files, args.input, by_rate([model_name(m) for m in models])) if as_json_file else as_csv([], files))
    if not failures:
        parts.remove()
    rtf = elapsed / seconds if seconds > 0 else 0.0
    failed = sum(not f.task.name.endswith("/") for f in failures)  # files, not folders that could not be listed
    summary = (f"{args.input} -> {args.output}: {len(found)} file(s): {len(todo) - failed} analysed, "
               f"{len(found) - len(todo)} kept from a stopped run, {len(failures)} failed; "
               f"{sum(len(w) for w in files.values())} window(s); {corpus.audio_amount(seconds)} of audio in "
               f"{elapsed:.1f} s on {corpus.where_run(args.dask, workers, len(todo))}, real-time factor {rtf:.4f}")
    return summary, not failures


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


def make_parser() -> argparse.ArgumentParser:
    parser = corpus.ToolParser(prog=PROG, description=__doc__.splitlines()[0])
    add_version(parser)
    parser.add_argument("input", help="audio file to analyse, or a folder of them")
    parser.add_argument("output", nargs="?", help="for a folder: the CSV (or .json) file of every file's windows")
    parser.add_argument("--model", help="an analysis .veqmodel file, or a model's name or id (python3 -m "
                        f"veq_models lists them; default: {by_rate(default_models())})")
    parser.add_argument("--step", type=step_value, default=WINDOW_SECONDS,
                        help="seconds between window starts (default 5: windows side by side)")
    parser.add_argument("--channel", type=channel_value, default=None,
                        help="analyse this channel (1 is the first) instead of the average of all")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print the windows as JSON")
    form.add_argument("--csv", action="store_true", help="print the windows as CSV")
    parser.add_argument("--plot", metavar="OUT.png", help="also draw the scores over time above the waveform")
    corpus.add_runner_options(parser)
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar (and for a folder, no summary)")
    return parser


def parse_args(argv: list[str] | None, parser: argparse.ArgumentParser | None = None) -> argparse.Namespace:
    parser = parser or make_parser()
    args = parser.parse_args(argv)
    args.folder = corpus.isdir(args.input)
    if args.folder and args.output is None:
        raise UsageError("a folder INPUT needs an OUTPUT file for its scores (OUT.csv or OUT.json)")
    if args.folder and args.plot is not None:
        raise UsageError("--plot is for one file")
    if not args.folder and args.output is not None:
        raise UsageError("OUTPUT is for a folder INPUT (the scores of one file are printed)")
    corpus.check_runner_options(args, args.folder)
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


def analyze_one(args: argparse.Namespace) -> str:
    if args.model:  # a broken model is reported before the input is fetched
        model = load_model(args.model)
    channel = args.channel - 1 if args.channel is not None else None
    bar, update = progress_bar(args.quiet)
    try:
        with corpus.local_input(args.input) as path:
            if not args.model:
                model = load_model(default_model(file_rate(path)), default=True)
            rows = analyze_file(model, path, args.step, channel, update)
            if args.plot is not None:
                plot(rows, path, channel, args.plot)
    finally:
        if bar is not None:
            bar.close()
    if args.json:
        return as_json(rows, args.input, model)
    return as_csv(rows) if args.csv else as_table(rows)


def main(argv: list[str] | None = None) -> int:
    parser = make_parser()

    def work() -> int:
        args = parse_args(argv, parser)
        if not args.folder:
            sys.stdout.write(analyze_one(args))
            return 0
        summary, ok = analyze_folder(args)
        if not args.quiet:
            print(summary)
        return 0 if ok else 1

    return corpus.tool_main(PROG, parser, work)


if __name__ == "__main__":
    # Run by its module's name, not as __main__, so that its jobs pickle by a name workers import.
    from veq_cli.analyze import main as module_main

    sys.exit(module_main())
