"""Enhances an audio file with a .veqmodel model, block by block as a real-time pipeline would.

    python3 tools/enhance.py INPUT OUTPUT [--model MODEL.veqmodel] [--level 0.8] [--subtype PCM_24]
    python3 tools/enhance.py            # the demo: models/demo/noisy.wav into build/demo-enhanced.wav

Reads and writes what libsndfile does (WAV of any sample format, FLAC, OGG, ...). Each channel runs
through its own processor; the output keeps the input's rate, channel count and sample format, and
the processor's delay is removed so input and output align. Without --model the repository's
models/deepfilternet3-48k.veqmodel (DeepFilterNet3) is used at 44.1 kHz and above, and the lighter
models/enhancement.veqmodel below that.

Exit status: 0 on success, 1 when the work fails (unreadable input, model, output), 2 on usage errors.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from typing import NoReturn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MODEL = os.path.join(ROOT, "models", "enhancement.veqmodel")
# The published DeepFilterNet3 for full-band input; the light model keeps the lower rates.
FULL_BAND_MODEL = os.path.join(ROOT, "models", "deepfilternet3-48k.veqmodel")
FULL_BAND_MIN_RATE = 44100
DEMO_INPUT = os.path.join(ROOT, "models", "demo", "noisy.wav")
DEMO_OUTPUT = os.path.join(ROOT, "build", "demo-enhanced.wav")

# Enough for one progress update every few seconds of audio, not one per block.
PROGRESS_FRAMES = 1 << 16
# Sample formats that hold values beyond full scale; everything else is clipped before writing.
FLOAT_SUBTYPES = {"FLOAT", "DOUBLE", "VORBIS", "OPUS"}
# Extensions whose file type libsndfile names otherwise.
EXTENSION_FORMATS = {"AIF": "AIFF", "OGA": "OGG", "OPUS": "OGG"}


class Failure(Exception):
    """A failure reported as one line and exit status 1."""


def new_file_mode() -> int:
    """The mode open() gives a new file: 0666 less the process's umask."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def fail_usage(parser: argparse.ArgumentParser, message: str) -> NoReturn:
    parser.error(message)  # exits with status 2


def level_value(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is outside 0..1")
    return value


def block_value(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of samples")
    return value


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="enhance", description=__doc__.splitlines()[0],
        epilog="With no INPUT, the demo clip models/demo/noisy.wav is enhanced into build/demo-enhanced.wav.")
    parser.add_argument("input", nargs="?", help="audio file to enhance")
    parser.add_argument("output", nargs="?", help="where to write the result (its extension picks the file type)")
    parser.add_argument("--model", help="a .veqmodel file (default: models/deepfilternet3-48k.veqmodel at 44.1 kHz "
                        "and above, models/enhancement.veqmodel below)")
    parser.add_argument("--level", type=level_value, default=1.0, help="enhancement level 0..1 (default 1)")
    parser.add_argument("--block", type=block_value, default=None,
                        help="block size in samples (default: the model's optimal size)")
    parser.add_argument("--subtype", help="sample format of the output, as libsndfile names it "
                        "(PCM_16, PCM_24, PCM_32, FLOAT, DOUBLE, ...; default: the input's)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary line")
    args = parser.parse_args(argv)
    if args.input is None:
        args.input, args.output = DEMO_INPUT, DEMO_OUTPUT
        if not os.path.exists(DEMO_INPUT):
            raise Failure(f"demo input not found: {DEMO_INPUT} (give an INPUT file)")
        os.makedirs(os.path.dirname(DEMO_OUTPUT), exist_ok=True)
    elif args.output is None:
        fail_usage(parser, "an OUTPUT file is needed after INPUT")
    args.parser = parser
    return args


def open_input(path: str):
    import soundfile as sf

    if not os.path.exists(path):
        raise Failure(f"input not found: {path}")
    if os.path.isdir(path):
        raise Failure(f"input is a directory: {path}")
    try:
        return sf.SoundFile(path)
    except (sf.LibsndfileError, RuntimeError, OSError) as e:
        raise Failure(f"cannot read {path}: {reason(e)}") from None


def reason(error: BaseException) -> str:
    text = getattr(error, "error_string", None) or getattr(error, "strerror", None) or str(error)
    return str(text).strip().rstrip(".")


def output_format(args: argparse.Namespace, source) -> tuple[str, str]:
    """The output's file type and sample format: the input's where the output can hold them."""
    import soundfile as sf

    ext = os.path.splitext(args.output)[1].lstrip(".").upper()
    in_ext = os.path.splitext(args.input)[1].lstrip(".").upper()
    if ext == in_ext:
        fmt = source.format  # keeps WAVEX, RF64, ... that the extension alone would not tell
    elif EXTENSION_FORMATS.get(ext, ext) in sf.available_formats():
        fmt = EXTENSION_FORMATS.get(ext, ext)
    else:
        fail_usage(args.parser, f"cannot tell the file type from the extension of {args.output}")
    subtype = args.subtype.upper() if args.subtype else source.subtype
    if args.subtype:
        if subtype not in sf.available_subtypes() or not sf.check_format(fmt, subtype):
            fail_usage(args.parser, f"sample format {args.subtype} cannot be written to a {fmt} file "
                                    f"(it takes {', '.join(sorted(sf.available_subtypes(fmt)))})")
    elif not sf.check_format(fmt, subtype):
        subtype = sf.default_subtype(fmt)
    if ext == "OPUS" and not args.subtype:
        subtype = "OPUS"
    return fmt, subtype


def sdk_errors() -> tuple[type[Exception], ...]:
    """The module's own exceptions, which have no common base class."""
    import veq_sdk

    return tuple(v for v in vars(veq_sdk).values() if isinstance(v, type) and issubclass(v, Exception))


def load_model(path: str):
    import veq_sdk

    if not os.path.exists(path):
        which = "default model" if path in (DEFAULT_MODEL, FULL_BAND_MODEL) else "model"
        raise Failure(f"{which} not found: {path}")
    try:
        return veq_sdk.Model.from_file(path)
    except (*sdk_errors(), OSError, ValueError) as e:
        raise Failure(f"cannot load model {path}: {e}") from None


def make_processors(model, rate: int, channels: int, level: float, block: int | None):
    """One processor per channel, so channels never mix; returns them, the block size and the delay."""
    import veq_sdk

    processors = []
    try:
        config = veq_sdk.ProcessorConfig.optimal(model, sample_rate=rate, block_size=block)
        for _ in range(channels):
            processor = veq_sdk.Processor(model, config)
            processor.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, level)
            processors.append(processor)
    except (*sdk_errors(), ValueError) as e:
        raise Failure(f"cannot process {channels} channel(s) at {rate} Hz with model "
                      f"'{model.get_id()}': {e}") from None
    return processors, config.block_size, processors[0].get_context().get_audio_delay()


def progress_bar(total: int, rate: int, quiet: bool):
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=round(total / rate, 1), unit="s", unit_scale=False, file=sys.stderr, leave=False,
                bar_format="{l_bar}{bar}| {n:.1f}/{total:.1f} s audio [{elapsed}<{remaining}]")


def run(source, sink, processors, block: int, delay: int, clip: bool, bar, rate: int) -> int:
    """Streams the input through the processors; the first `delay` output samples are dropped and
    the same number of zeros pushed at the end, so the output has the input's length and timing."""
    import numpy as np

    channels = len(processors)
    frames = source.frames
    out = np.empty((block, channels), dtype=np.float32)
    pending = np.zeros((0, channels), dtype=np.float32)
    to_skip, written, fed, reported = delay, 0, 0, 0
    tail = delay + (-(frames + delay)) % block
    while True:
        chunk = source.read(block * max(1, PROGRESS_FRAMES // block), dtype="float32", always_2d=True)
        if chunk.shape[0] == 0:
            if tail == 0:
                break
            chunk, tail = np.zeros((tail, channels), dtype=np.float32), 0
        pending = np.concatenate([pending, chunk]) if pending.size else chunk
        usable = pending.shape[0] - pending.shape[0] % block
        for start in range(0, usable, block):
            piece = pending[start:start + block]
            for c, processor in enumerate(processors):
                out[:, c] = processor.process(np.ascontiguousarray(piece[:, c]))
            kept = out[to_skip:]
            to_skip = max(0, to_skip - block)
            kept = kept[:max(0, frames - written)]
            if kept.shape[0]:
                sink.write(np.clip(kept, -1.0, 1.0) if clip else kept)
                written += kept.shape[0]
        fed += usable
        pending = pending[usable:]
        if bar is not None:
            now = round(min(fed, frames) / rate, 1)
            bar.update(now - reported)
            reported = now
    return written


def enhance(args: argparse.Namespace) -> str:
    import soundfile as sf

    out_dir = os.path.dirname(os.path.abspath(args.output))
    if os.path.isdir(args.output):
        raise Failure(f"cannot write {args.output}: it is a directory")
    if not os.path.isdir(out_dir):
        raise Failure(f"cannot write {args.output}: no directory {out_dir}")
    with open_input(args.input) as source:
        rate, channels, frames = source.samplerate, source.channels, source.frames
        fmt, subtype = output_format(args, source)
        model = load_model(args.model or (FULL_BAND_MODEL if rate >= FULL_BAND_MIN_RATE else DEFAULT_MODEL))
        processors, block, delay = make_processors(model, rate, channels, args.level, args.block)
        # Written beside the output and moved over it at the end: a failure leaves no half file,
        # and the output may be the input itself.
        try:
            fd, partial = tempfile.mkstemp(prefix=".enhance-", suffix=os.path.splitext(args.output)[1], dir=out_dir)
            os.close(fd)
        except OSError as e:
            raise Failure(f"cannot write {args.output}: {reason(e)}") from None
        bar = progress_bar(frames, rate, args.quiet)
        try:
            with sf.SoundFile(partial, "w", rate, channels, subtype, format=fmt) as sink:
                started = time.perf_counter()
                run(source, sink, processors, block, delay, subtype not in FLOAT_SUBTYPES, bar, rate)
                elapsed = time.perf_counter() - started
            os.chmod(partial, new_file_mode())  # mkstemp's 0600 is not what a new file would get
            os.replace(partial, args.output)
        except (sf.LibsndfileError, RuntimeError, OSError) as e:
            raise Failure(f"cannot write {args.output}: {reason(e)}") from None
        finally:
            if bar is not None:
                bar.close()
            if os.path.exists(partial):
                os.unlink(partial)
    seconds = frames / rate
    rtf = elapsed / seconds if seconds > 0 else 0.0
    return (f"{args.input} -> {args.output}: {seconds:.2f} s, {channels} channel(s) at {rate} Hz, {subtype}; "
            f"model '{model.get_id()}' ({model.get_optimal_sample_rate()} Hz), "
            f"delay {delay} samples ({1000.0 * delay / rate:.1f} ms), real-time factor {rtf:.3f}")


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_args(argv)
        summary = enhance(args)
    except Failure as e:
        print(f"enhance: error: {e}", file=sys.stderr)
        return 1
    except ModuleNotFoundError as e:
        print(f"enhance: error: the {e.name} module is not installed (bash scripts/enhance installs "
              f"what the tool needs)", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("enhance: interrupted", file=sys.stderr)
        return 130
    if not args.quiet:
        print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
