"""Enhances an audio file, or a folder of them, with a .veqmodel model, block by block as a real-time pipeline would.

    veq-enhance INPUT OUTPUT [--model NAME_OR_FILE | --fast] [--level 0.8] [--subtype PCM_24]
    veq-enhance IN_DIR OUT_DIR [-j N | --dask ADDRESS] [options as above]
    veq-enhance              # the demo: the bundled noisy clip into demo-enhanced.wav here
    veq-enhance --live [--input-device X] [--output-device Y | -o FILE.wav]   # a microphone, live

Reads and writes what libsndfile does (WAV of any sample format, FLAC, OGG, ...). Each channel runs
through its own processor (veq_audio.Enhancer; veq_audio.enhance does the same for audio in memory,
sample for sample); the output keeps the input's rate, channel count and sample format, and
the processor's delay is removed so input and output align. Without --model the best model on our
held-out sets is used at every rate (veq_models.default("enhancement"): the 48 kHz model); --fast
takes the light 16 kHz model, faster (0.65x the time at 16 kHz) but lower in quality. Input
samples beyond +-8 (+18 dBFS, the module's own bound) are clipped there and non-finite ones (NaN, infinity) taken as 0,
each with a warning that counts them. Replacing a file keeps its permissions and group; the output
is never the input itself.

A folder is enhanced into a mirror of its tree, each file keeping its format, by -j worker processes
(default: one per core) or by the workers of a Dask cluster (--dask tcp://HOST:8786), each loading
the model once. Outputs made from the same input with the same settings are skipped, so a stopped
run resumes (also one killed outright: outputs appear only whole, and its hidden temporaries are
removed by the next run); --force does every file again. A file that fails is listed at the end
and the others go on. Folders may be fsspec URLs (s3://... with s3fs; file:// is a local path).
A file in OUT_DIR that the tool did not make is replaced only with --force, never an input.

Exit status: 0 on success, 1 when the work fails (unreadable input, model, output; in a folder, any
file), 2 on usage errors, 130 on Ctrl-C and 143 on SIGTERM (no partial output is left either way).
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import hashlib
import json
import os
import sys
import tempfile
import time
from typing import Callable

import veq_models

from . import add_version, corpus
from .corpus import JobFailure as Failure, Task, UsageError, Warned
from .common import (EXTENSION_FORMATS, Models, audio_extensions, audio_seconds, keep_owner_and_mode, load_model,
                     model_file, model_name, open_input, reason, same_file, sdk_errors, valid_name, with_lengths,
                     write_whole)

PROG = "veq-enhance"
DEMO_OUTPUT = "demo-enhanced.wav"

# Enough for one progress update every few seconds of audio, not one per block.
PROGRESS_FRAMES = 1 << 16
# Sample formats that hold values beyond full scale; everything else is clipped before writing.
FLOAT_SUBTYPES = {"FLOAT", "DOUBLE", "VORBIS", "OPUS"}
# Integer sample formats, widest first: what float input becomes in a file type that has no float.
WIDEST_FIRST = ("PCM_24", "PCM_32", "PCM_16")
# The longest block a processor takes: 60 s at the highest rate.
MAX_BLOCK = 60 * 192000
# libsndfile's code for a failed system call; its text is in the file's own error string.
SFE_SYSTEM = 2
# The most a resume record may hold (a few hundred bytes and the file's name): more is not one of ours.
RECORD_LIMIT = 1 << 16


def default_model(fast: bool = False) -> str:
    """The model's name without --model (veq_models picks the best this installation has), as
    each process sees it: a Dask worker elsewhere finds its own copy."""
    return veq_models.default("fast-enhancement" if fast else "enhancement")


def level_value(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is outside 0..1")
    return value


def block_value(text: str) -> int:
    value = corpus.whole_number(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of samples")
    if value > MAX_BLOCK:
        raise argparse.ArgumentTypeError(f"{text} is beyond the longest block, {MAX_BLOCK} samples (60 s at 192 kHz)")
    return value


def make_parser() -> argparse.ArgumentParser:
    parser = corpus.ToolParser(
        prog=PROG, description=__doc__.splitlines()[0],
        epilog=f"With no INPUT, the bundled demo clip is enhanced into {DEMO_OUTPUT} in the current folder.")
    add_version(parser)
    parser.add_argument("input", nargs="?", help="audio file to enhance, or a folder of them")
    parser.add_argument("output", nargs="?", help="where to write the result (its extension picks the file type); "
                        "for a folder, the folder that mirrors it")
    model = parser.add_mutually_exclusive_group()
    model.add_argument("--model", help="a .veqmodel file, or a model's name or id (python3 -m veq_models lists "
                       f"them; default: {default_model()} at every rate)")
    model.add_argument("--fast", action="store_true", help=f"the light model ({default_model(True)}): 0.65x the "
                       "default's time at 16 kHz, lower quality")
    parser.add_argument("--level", type=level_value, default=1.0, help="enhancement level 0..1 (default 1)")
    parser.add_argument("--block", type=block_value, default=None,
                        help="block size in samples (default: the model's optimal size)")
    parser.add_argument("--subtype", help="sample format of the output, as libsndfile names it "
                        "(PCM_16, PCM_24, PCM_32, FLOAT, DOUBLE, ...; default: the input's)")
    corpus.add_runner_options(parser)
    parser.add_argument("--force", action="store_true", help="for a folder: enhance every file again, also those "
                        "whose outputs are up to date, and replace files in OUT_DIR that it did not make")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary line")
    live = parser.add_argument_group("live audio (the [live] extra: pip install \"veq_sdk[live]\")")
    live.add_argument("--live", action="store_true", help="enhance a sound card's input as it comes, to an output "
                      "device or a file (-o), until Ctrl-C; shows the latency and the CPU share")
    live.add_argument("--list-devices", action="store_true", help="list the sound devices and exit")
    live.add_argument("--input-device", metavar="X", help="the input device's number or (part of) its name "
                      "(default: the system's)")
    live.add_argument("--output-device", metavar="Y", help="play the enhanced audio on this device (default: the "
                      "system's, unless -o is given)")
    live.add_argument("-o", "--output-file", metavar="FILE", help="record the enhanced audio into FILE (aligned "
                      "with the input; its extension picks the type)")
    live.add_argument("--rate", type=int, default=None, help="sample rate in Hz (default: the input device's)")
    live.add_argument("--channels", type=int, default=None, help="input channels, each enhanced alone (default 1)")
    return parser


def parse_args(argv: list[str] | None, parser: argparse.ArgumentParser | None = None) -> argparse.Namespace:
    parser = parser or make_parser()
    args = parser.parse_args(argv)
    live_only = {"--input-device": args.input_device, "--output-device": args.output_device,
                 "--output-file": args.output_file, "--rate": args.rate, "--channels": args.channels}
    if args.live or args.list_devices:
        if args.input is not None:
            raise UsageError(f"{'--live' if args.live else '--list-devices'} takes no INPUT or OUTPUT "
                             "(-o FILE records into a file)")
        if args.channels is None:
            args.channels = 1
        elif args.channels < 1:
            raise UsageError(f"--channels {args.channels}: give 1 or more")
        if args.rate is not None and not 8000 <= args.rate <= 192000:
            raise UsageError(f"--rate {args.rate} is outside 8000-192000 Hz")
        corpus.check_runner_options(args, False)
        return args
    given = [name for name, value in live_only.items() if value is not None]
    if given:
        raise UsageError(f"{given[0]} is for --live")
    if args.input is None:
        try:
            args.input, args.output = veq_models.demo_clip(), DEMO_OUTPUT
        except veq_models.ModelNotFound as e:
            raise Failure(f"{e} (give an INPUT file)") from None
    elif args.output is None:
        raise UsageError("an OUTPUT file is needed after INPUT")
    args.folder = corpus.isdir(args.input)
    if args.folder and ((not corpus.is_url(args.output) and os.path.exists(args.output)
                         and not os.path.isdir(args.output))
                        or os.path.splitext(args.output)[1].lstrip(".").lower() in audio_extensions()):
        raise Failure(f"input is a directory: {args.input} (to enhance a folder, give an output folder)")
    corpus.check_runner_options(args, args.folder)
    if args.force and not args.folder:
        raise UsageError("--force is for a folder INPUT (one file is always enhanced)")
    if not args.folder and same_file(args.input, args.output):
        raise UsageError(f"OUTPUT is the INPUT file itself ({args.output}): the input is never overwritten; "
                         "give another OUTPUT")
    return args


@dataclasses.dataclass(frozen=True)
class Settings:
    """What the user chose for every file; picklable, so worker processes get it."""
    model: str | None = None  # a file or a model's name; None: the default
    level: float = 1.0
    block: int | None = None
    subtype: str | None = None
    fast: bool = False


def write_reason(sink, error: BaseException) -> str:
    """Why writing failed: for a failed system call (full disk, file size limit) the system's
    text, which libsndfile keeps with the file rather than in the error code's text; `sink` None
    for a file that could not be opened (a full disk fails the header), whose text libsndfile
    keeps for the last failed open."""
    import soundfile as sf

    if getattr(error, "code", None) == SFE_SYSTEM:
        try:
            handle = sf._ffi.NULL if sink is None else sink._file
            text = sf._ffi.string(sf._snd.sf_strerror(handle)).decode("utf-8", "replace")
            detail = text.partition(":")[2].strip().rstrip(".")
            if detail:
                return detail
            if sf._ffi.errno:
                return os.strerror(sf._ffi.errno)
        except (AttributeError, TypeError):  # another soundfile than the one we know
            pass
    return reason(error)


def output_format(input_path: str, output_path: str, wanted_subtype: str | None, source) -> tuple[str, str, str]:
    """The output's file type and sample format: the input's where the output can hold them, and a
    note when it cannot ("" otherwise). Float samples go to the widest integer format the type
    takes (a FLAC file holds 24 bits), not to its default of 16."""
    import soundfile as sf

    ext = os.path.splitext(output_path)[1].lstrip(".").upper()
    in_ext = os.path.splitext(input_path)[1].lstrip(".").upper()
    if ext == in_ext:
        fmt = source.format  # keeps WAVEX, RF64, ... that the extension alone would not tell
    elif EXTENSION_FORMATS.get(ext, ext) in sf.available_formats():
        fmt = EXTENSION_FORMATS.get(ext, ext)
    else:
        raise UsageError(f"cannot tell the file type from the extension of {output_path}")
    subtype = wanted_subtype.upper() if wanted_subtype else source.subtype
    if wanted_subtype:
        if subtype not in sf.available_subtypes() or not sf.check_format(fmt, subtype):
            raise UsageError(f"sample format {wanted_subtype} cannot be written to a {fmt} file "
                             f"(it takes {', '.join(sorted(sf.available_subtypes(fmt)))})")
    elif not sf.check_format(fmt, subtype):
        wider = [s for s in WIDEST_FIRST if source.subtype in FLOAT_SUBTYPES and sf.check_format(fmt, s)]
        subtype = wider[0] if wider else sf.default_subtype(fmt)
    if ext == "OPUS" and not wanted_subtype:
        subtype = "OPUS"
    note = "" if wanted_subtype or subtype == source.subtype else f"a {fmt} file cannot hold the input's {source.subtype}"
    return fmt, subtype, note


def check_kind(model, want: str) -> None:
    """A model of another kind than `want` ("enhancement", "analysis") is one line that says what
    it is and which models do `want`; a model the module takes for `want` passes."""
    import veq_audio

    kind = veq_audio.model_kind(model)
    if kind != want:
        raise Failure(veq_audio.wrong_kind(model, want))


def make_enhancer(model, rate: int, channels: int, level: float, block: int | None):
    """One processor per channel, so channels never mix, with their delay taken out (veq_audio's
    Enhancer, which veq_audio.enhance runs on too)."""
    import veq_audio
    import veq_sdk

    try:
        return veq_audio.Enhancer(model, rate, channels, level, block)
    except veq_sdk.ModelTypeUnsupportedError:
        raise Failure(veq_audio.wrong_kind(model, "enhancement")) from None
    except (*sdk_errors(), ValueError, OverflowError) as e:
        raise Failure(f"cannot process {channels} channel(s) at {rate} Hz with model "
                      f"'{model_name(model)}': {e}") from None


def progress_bar(total_seconds: float, quiet: bool):
    """A bar over a file's seconds of audio; none when stderr is not a terminal."""
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=round(total_seconds, 1), unit="s", unit_scale=False, file=sys.stderr, leave=False,
                bar_format="{l_bar}{bar}| {n:.1f}/{total:.1f} s audio [{elapsed}<{remaining}]")


@dataclasses.dataclass
class Stream:
    """The two files of one run and what happened on the way."""
    source: object
    sink: object
    input: str
    output: str
    nonfinite: int = 0
    clipped: int = 0

    def read(self, frames: int):
        import soundfile as sf
        import veq_audio

        at = self.source.tell()
        # A file of doubles may hold what float32 cannot (1e300): it is bounded before narrowing,
        # so that it is clipped, not taken as infinity.
        dtype = "float64" if self.source.subtype == "DOUBLE" else "float32"
        try:
            chunk = self.source.read(frames, dtype=dtype, always_2d=True)
        except (sf.LibsndfileError, RuntimeError) as e:
            raise Failure(f"cannot read {self.input} at {at / self.source.samplerate:.2f} s: {reason(e)}") from None
        # A NaN would stay NaN through clipping and come out as full scale in PCM, and would
        # poison the processor's state for what follows.
        chunk, nonfinite, clipped = veq_audio.bounded(chunk)
        self.nonfinite += nonfinite
        self.clipped += clipped
        return chunk

    def write(self, data) -> None:
        import soundfile as sf

        try:
            self.sink.write(data)
        except (sf.LibsndfileError, RuntimeError) as e:
            raise Failure(f"cannot write {self.output}: {write_reason(self.sink, e)}") from None


class ShortInput(Failure):
    """The input ended before the frames its header gives."""

    def __init__(self, path: str, detail: str):
        super().__init__(f"cannot read {path}: {detail}")
        self.detail = detail


def run(stream: Stream, enhancer, clip: bool, bar, rate: int) -> int:
    """Streams the input through the enhancer (its processors' delay taken out, the input's end
    flushed), so the output has the input's length and timing. Input that ends before the frames
    its header promised (cut while being read) fails rather than giving a short output."""
    import numpy as np

    frames = stream.source.frames
    written = reported = 0
    while True:
        # Clipped and written a whole read at a time: per block, those calls cost a quarter as
        # much again as the processing itself.
        chunk = stream.read(enhancer.block * max(1, PROGRESS_FRAMES // enhancer.block))
        last = chunk.shape[0] == 0
        kept = enhancer.finish() if last else enhancer.push(chunk)
        if last and enhancer.taken != frames:
            raise ShortInput(stream.input, f"it ended after {enhancer.taken / rate:.2f} s of the "
                                           f"{frames / rate:.2f} s its header gives")
        if kept.shape[0]:
            stream.write(np.clip(kept, -1.0, 1.0) if clip else kept)
            written += kept.shape[0]
        if bar is not None:
            now = round(min(enhancer.processed, frames) / rate, 1)
            bar.update(now - reported)
            reported = now
        if last:
            return written


@dataclasses.dataclass
class FileResult:
    seconds: float
    channels: int
    rate: int
    subtype: str
    model_name: str  # veq_models' name of the model (its id for a file the table does not know)
    model_rate: int
    delay: int
    elapsed: float
    nonfinite: int
    clipped: int
    note: str  # why the sample format is not the input's, when it is not


def enhance_file(models: Models, settings: Settings, input_path: str, output_path: str, bar=None,
                 before_replace: Callable[[str], None] | None = None) -> FileResult:
    """Enhances one file into another; a failure leaves the output as it was. `before_replace` is
    called with the finished temporary just before it takes the output's place."""
    import soundfile as sf

    out_dir = os.path.dirname(os.path.abspath(output_path))
    if os.path.isdir(output_path):
        raise Failure(f"cannot write {output_path}: it is a directory")
    if not os.path.isdir(out_dir):
        raise Failure(f"cannot write {output_path}: no directory {out_dir}")
    with open_input(input_path) as source:
        rate, channels, frames = source.samplerate, source.channels, source.frames
        fmt, subtype, note = output_format(input_path, output_path, settings.subtype, source)
        model = models.get(settings.model) if settings.model else models.get(default_model(settings.fast), True)
        enhancer = make_enhancer(model, rate, channels, settings.level, settings.block)
        opened = corpus.stamp(input_path)  # a change under the run fails the file
        # Written beside the output and moved over it at the end: a failure leaves no half file.
        sink = partial = None
        try:
            with corpus.signals_held():
                try:
                    fd, partial = tempfile.mkstemp(prefix=".enhance-", suffix=os.path.splitext(output_path)[1],
                                                   dir=out_dir)
                except OSError as e:
                    raise Failure(f"cannot write {output_path}: {reason(e)}") from None
                os.close(fd)
            try:
                sink = sf.SoundFile(partial, "w", rate, channels, subtype, format=fmt)
            except (sf.LibsndfileError, RuntimeError, OSError) as e:
                raise Failure(f"cannot write {output_path}: {write_reason(None, e)}") from None
            stream = Stream(source, sink, input_path, output_path)
            started = time.perf_counter()
            short = None
            try:
                run(stream, enhancer, subtype not in FLOAT_SUBTYPES, bar, rate)
            except ShortInput as e:
                short = e
            elapsed = time.perf_counter() - started
            if corpus.stamp(input_path) != opened:  # cut, rewritten or appended to under the run
                raise Failure(f"cannot read {input_path}: it changed while it was read"
                              + (f" ({short.detail})" if short else "")) from None
            if short is not None:
                raise short
            try:
                sink.close()
            except (sf.LibsndfileError, RuntimeError) as e:
                raise Failure(f"cannot write {output_path}: {write_reason(sink, e)}") from None
            try:
                keep_owner_and_mode(partial, output_path)
                if before_replace is not None:
                    before_replace(partial)
                os.replace(partial, output_path)
            except OSError as e:
                raise Failure(f"cannot write {output_path}: {reason(e)}") from None
        finally:
            if sink is not None and not sink.closed:
                try:
                    sink.close()
                except (sf.LibsndfileError, RuntimeError):
                    pass  # the error that brought us here is the one to report
            if partial is not None and os.path.exists(partial):
                os.unlink(partial)
    return FileResult(frames / rate, channels, rate, subtype, model_name(model), model.get_optimal_sample_rate(),
                      enhancer.delay, elapsed, stream.nonfinite, stream.clipped, note)


def input_warnings(path: str, result: FileResult) -> list[str]:
    """What was changed in the input before processing, counted."""
    from veq_audio import INPUT_LIMIT

    warnings = []
    if result.nonfinite:
        warnings.append(f"{path}: {result.nonfinite} non-finite input sample(s) (NaN or infinity) taken as 0")
    if result.clipped:
        warnings.append(f"{path}: {result.clipped} input sample(s) beyond +-{INPUT_LIMIT:g} (+18 dBFS) clipped there")
    return warnings


def model_identity(value: str) -> dict:
    """What an output records of the model it was made with: its id and its file's SHA-256."""
    path = model_file(value)
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
    except OSError as e:
        raise Failure(f"cannot read model {path}: {reason(e)}") from None
    return {"model": load_model(value).get_id(), "model_sha256": digest.hexdigest()}


class Records:
    """What each output of a folder was made from and with which settings: a small JSON file per
    output in a hidden folder of OUT_DIR. An output counts as done only while its input, its
    settings and the output itself are as recorded, so a re-run with another --level or --model
    makes it again, and an output changed since is not taken for ours."""

    FOLDER = ".veq-enhance"

    def __init__(self, out_dir: str):
        self.folder = corpus.join(out_dir, self.FOLDER)

    def _path(self, name: str) -> str:
        return corpus.join(self.folder, hashlib.sha256(name.encode("utf-8", "surrogateescape")).hexdigest()[:32]
                           + ".json")

    def check(self) -> None:
        """Refuses (one line) a records folder that is a link or no folder at all."""
        corpus.check_own_folder(self.folder)

    def state(self, task: Task, settings: dict) -> str:
        """"done", "other settings" (made before with others), "missing" (to make), or "foreign": a
        file is where the output goes and nothing here says that we made it."""
        path = self._path(task.name)
        try:
            record = json.loads(corpus.read_small(path, RECORD_LIMIT))
        except (OSError, ValueError, Failure):
            record = None
        if not isinstance(record, dict) or record.get("file") != task.name:
            # A damaged or hostile record is not trusted, but still tells that the output is ours.
            return "missing" if corpus.lexists(path) or not corpus.lexists(task.target) else "foreign"
        output = corpus.stamp(task.target)  # none: a record of an output that never came (a claim) or went
        if output is None or record.get("output_stamp") != list(output):
            return "missing"
        if record.get("input_stamp") != list(corpus.stamp(task.source) or [None]):
            return "missing"
        return "done" if record.get("settings") == settings else "other settings"

    def write(self, task: Task, settings: dict, input_stamp, output_stamp) -> None:
        text = json.dumps({"file": task.name, "settings": settings, "input_stamp": list(input_stamp or [None]),
                           "output_stamp": list(output_stamp or [None])})
        write_whole(self._path(task.name), text, prefix=".enhance-")


@dataclasses.dataclass(frozen=True)
class EnhanceJob:
    """The folder job: each worker loads models once; each file is enhanced as the one-file tool
    does. With `records` (OUT_DIR), each output's settings are recorded beside it (Records)."""
    settings: Settings
    records: str | None = None

    def setup(self) -> tuple[Models, dict]:
        models = Models()
        model = self.settings.model or default_model(self.settings.fast)
        models.get(model, default=not self.settings.model)  # a broken model shows at once, not per file
        return models, (record_settings(self.settings) if self.records else {})

    def run(self, state: tuple[Models, dict], task: Task) -> float | Warned:
        models, settings = state
        if not corpus.is_url(task.target):
            try:
                os.makedirs(os.path.dirname(task.target), exist_ok=True)
            except OSError as e:
                raise Failure(f"cannot write {task.target}: {reason(e)}") from None
        records = Records(self.records) if self.records else None
        input_stamp = corpus.stamp(task.source)  # before reading: a change while we read shows next time
        local = not corpus.is_url(task.target)
        if same_file(task.source, task.target):  # a link into IN_DIR made in OUT_DIR since the run's checks
            raise Failure(f"cannot write {task.target}: it is the input file itself, which is never overwritten")
        if records is not None and not local:
            # Claimed before it is published: a run stopped in between leaves an output that is ours.
            records.write(task, settings, input_stamp, None)

        def record(finished: str) -> None:
            # Before the rename, which keeps the file's size and time: no moment shows the new
            # output with an old record, and a kill in between leaves a record that matches nothing.
            if records is not None and local:
                records.write(task, settings, input_stamp, corpus.stamp(finished))

        # Files behind URLs go through local copies; local files are used in place.
        with corpus.local_input(task.source) as source, corpus.local_output(task.target) as target:
            result = enhance_file(models, self.settings, source, target, before_replace=record)
        if records is not None and not local:
            records.write(task, settings, input_stamp, corpus.stamp(task.target))
        warnings = input_warnings(task.name, result)
        return Warned(result.seconds, warnings) if warnings else result.seconds


def record_settings(settings: Settings) -> dict:
    """The settings an output is made with, as its record keeps them."""
    return {**model_identity(settings.model or default_model(settings.fast)), "level": settings.level,
            "block": settings.block, "subtype": settings.subtype.upper() if settings.subtype else None}


def enhance_one(args: argparse.Namespace, settings: Settings) -> str:
    total = audio_seconds(args.input)  # 0 when it cannot be read: enhance_file says why
    bar = progress_bar(total, args.quiet)
    try:
        r = enhance_file(Models(), settings, args.input, args.output, bar)
    finally:
        if bar is not None:
            bar.close()
    for warning in input_warnings(args.input, r):
        print(f"{PROG}: warning: {warning}", file=sys.stderr)
    rtf = r.elapsed / r.seconds if r.seconds > 0 else 0.0
    subtype = f"{r.subtype} ({r.note})" if r.note else r.subtype
    return (f"{args.input} -> {args.output}: {r.seconds:.2f} s, {r.channels} channel(s) at {r.rate} Hz, {subtype}; "
            f"model '{r.model_name}' ({r.model_rate} Hz), "
            f"delay {r.delay} samples ({1000.0 * r.delay / r.rate:.1f} ms), real-time factor {rtf:.3f}")


def enhance_folder(args: argparse.Namespace, settings: Settings) -> tuple[str, bool]:
    """Returns the summary and whether every file went through."""
    in_dir, out_dir = args.input, args.output
    if not corpus.is_url(in_dir):
        in_dir = os.path.abspath(corpus.local_path(in_dir))
    if not corpus.is_url(out_dir):
        out_dir = os.path.abspath(corpus.local_path(out_dir))
    # By the folders themselves, not their spelling: OUT_DIR may be a link to IN_DIR or reach it
    # through a linked parent.
    out_in_in, in_in_out = corpus.within(out_dir, in_dir), corpus.within(in_dir, out_dir)
    if in_dir == out_dir or (out_in_in and in_in_out):
        raise UsageError("OUT_DIR must be another folder than IN_DIR (a re-run would enhance every file again)")
    if out_in_in or in_in_out:
        inner, outer = ("OUT_DIR", "IN_DIR") if out_in_in else ("IN_DIR", "OUT_DIR")
        paths = (args.output, args.input) if out_in_in else (args.input, args.output)
        raise UsageError(f"{inner} lies inside {outer} ({paths[0]} in {paths[1]}): outputs would be taken for "
                         "inputs or replace them; give two folders apart")
    if not corpus.is_url(out_dir) and os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise Failure(f"cannot write {args.output}: not a directory")
    if not valid_name(out_dir):  # libsndfile could open none of its files
        raise Failure(f"cannot write {args.output}: the folder name is not valid UTF-8")
    # A missing, broken or unfit model is one line, not one per file.
    check_kind(load_model(settings.model or default_model(settings.fast), default=not settings.model), "enhancement")
    wanted = record_settings(settings)
    records = Records(out_dir)
    records.check()
    failures: list[corpus.Outcome] = []
    found = corpus.mirror_tree(in_dir, out_dir, audio_extensions(), unlisted=failures)
    if not corpus.is_url(out_dir):
        # A folder of OUT_DIR may be a link into IN_DIR: its outputs would land on inputs.
        linked = next((f for f in sorted({os.path.dirname(t.target) for t in found}) if corpus.within(f, in_dir)), None)
        if linked is not None:
            raise UsageError(f"OUT_DIR reaches into IN_DIR through a link ({linked}): outputs would replace inputs; "
                             "give two folders apart")
    states = {t.name: "missing" if args.force else records.state(t, wanted) for t in found}
    foreign = [name for name, state in states.items() if state == "foreign"]
    if foreign:
        # Before anything is written: OUT_DIR may be the IN_DIR of an earlier run (the two swapped).
        more = f" and {len(foreign) - 1} more" if len(foreign) > 1 else ""
        raise UsageError(f"OUT_DIR {args.output} already holds files that {PROG} did not make ({foreign[0]}{more}): "
                         "they are never replaced; give another OUT_DIR, or --force to replace them")
    try:
        if corpus.is_url(out_dir):
            fs, p = corpus.filesystem(out_dir)
            fs.makedirs(p, exist_ok=True)
        else:
            os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        raise Failure(f"cannot write {args.output}: {reason(e)}") from None
    corpus.remove_stale_temporaries(out_dir)
    corpus.warn_if_empty(found, failures, args.input, PROG)
    todo = with_lengths([t for t in found if states[t.name] != "done"])
    skipped = len(found) - len(todo)
    redone = sum(state == "other settings" for state in states.values())
    workers = args.jobs or corpus.default_workers()
    bar = corpus.folder_bar(sum(t.seconds for t in todo), args.quiet)
    job = EnhanceJob(settings, out_dir)
    seconds = 0.0
    started = time.perf_counter()
    with contextlib.closing(corpus.run_folder(job, todo, PROG, bar, workers=workers, dask=args.dask)) as outcomes:
        for o in outcomes:
            if o.ok:
                seconds += o.value
            else:
                failures.append(o)
    elapsed = time.perf_counter() - started
    corpus.print_failures(failures, PROG)
    rtf = elapsed / seconds if seconds > 0 else 0.0
    failed = sum(not f.task.name.endswith("/") for f in failures)  # files, not folders that could not be listed
    again = f" ({redone} made before with other settings)" if redone else ""
    summary = (f"{args.input} -> {args.output}: {len(found)} file(s): {len(todo) - failed} enhanced{again}, "
               f"{skipped} up to date, {len(failures)} failed; {corpus.audio_amount(seconds)} of audio in "
               f"{elapsed:.1f} s on {corpus.where_run(args.dask, workers, len(todo))}, real-time factor {rtf:.4f}")
    return summary, not failures


def main(argv: list[str] | None = None) -> int:
    parser = make_parser()

    def work() -> int:
        args = parse_args(argv, parser)
        if args.list_devices:
            from .live import list_devices
            return list_devices(PROG)
        if args.live:
            from .live import run_live
            return run_live(args, PROG, default_model(args.fast))
        settings = Settings(args.model, args.level, args.block, args.subtype, args.fast)
        if args.folder:
            summary, ok = enhance_folder(args, settings)
        else:
            summary, ok = enhance_one(args, settings), True
        if not args.quiet:
            print(summary)
        return 0 if ok else 1

    return corpus.tool_main(PROG, parser, work)


if __name__ == "__main__":
    # Run by its module's name, not as __main__, so that its jobs pickle by a name workers import.
    from veq_cli.enhance import main as module_main

    sys.exit(module_main())
