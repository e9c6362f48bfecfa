"""veq-enhance --live: a sound card's input, enhanced as it comes, to an output device or a file.

    veq-enhance --live [--input-device X] [--output-device Y] [-o FILE.wav] [--rate R] [--channels N]
    veq-enhance --list-devices

Runs on veq_audio.StreamingEnhancer in the sound card's callback (sounddevice, the [live] extra).
While it runs, one line on stderr, refreshed about once a second, gives the latency (the devices'
as they report it, plus the processor's) and the CPU share of the callback: its time over the
audio's time. Ctrl-C (or SIGTERM) ends it: the stream stops, the processor is flushed and the file,
if any, is closed whole, aligned with what the input heard (the processor's latency taken out) and
exactly as long.

The callback only runs the filter and copies its output into a ring the main thread empties into
the file: no file access and no lock there, and no buffer but the filter's output (the ring is made
before the stream starts).
"""

from __future__ import annotations

import os
import signal
import sys
import threading
import time

import numpy as np

from .corpus import JobFailure as Failure, UsageError

INSTALL_HINT = 'pip install "veq_sdk[live]"'
# What the ring between the callback and the file writer holds: far more than the writer, which
# wakes every POLL seconds, ever lags.
RING_SECONDS = 30
POLL = 0.05
STATUS_EVERY = 1.0


class OneLine(Exception):
    """A mistake in what was asked for (a missing extra, an unknown device): one line, exit status 2,
    without the usage text."""


def import_sounddevice():
    """sounddevice, or a OneLine error that says how to install it (also when PortAudio, which it
    loads, is missing)."""
    try:
        import sounddevice
    except ImportError:
        raise OneLine(f"--live needs the sounddevice package: {INSTALL_HINT}") from None
    except OSError as e:  # sounddevice is there, its PortAudio library is not
        raise OneLine(f"--live needs the PortAudio library ({e}): install libportaudio2 "
                      f"(Debian, Ubuntu) or portaudio; {INSTALL_HINT} on systems whose wheel bundles it") from None
    return sounddevice


def device_value(text: str | None):
    """A device as sounddevice takes it: its number, or (part of) its name; None the default."""
    if text is None:
        return None
    return int(text) if text.strip().isdigit() else text


class Ring:
    """Frames x channels float32, one writer (the audio callback) and one reader (the main thread):
    each side moves only its own count, so neither waits for the other."""

    def __init__(self, frames: int, channels: int):
        self.buffer = np.zeros((frames, channels), np.float32)
        self.written = 0  # frames put, ever (the callback's count)
        self.read = 0  # frames taken, ever (the reader's count)
        self.dropped = 0  # frames that found the ring full

    def put(self, block: np.ndarray) -> None:
        n, size = block.shape[0], self.buffer.shape[0]
        if n > size - (self.written - self.read):
            self.dropped += n
            return
        at = self.written % size
        first = min(n, size - at)
        self.buffer[at:at + first] = block[:first]
        self.buffer[:n - first] = block[first:]
        self.written += n

    def take(self) -> np.ndarray:
        """A copy of what is there (the reader's side)."""
        written, size = self.written, self.buffer.shape[0]
        n = written - self.read
        at = self.read % size
        first = min(n, size - at)
        out = np.concatenate([self.buffer[at:at + first], self.buffer[:n - first]])
        self.read = written
        return out


class FileSink:
    """The enhanced stream into a file, with its first `skip` frames (the processor's latency) left
    out so that the file lines up with the input."""

    def __init__(self, path: str, rate: int, channels: int, subtype: str | None, skip: int):
        import soundfile as sf

        from .common import EXTENSION_FORMATS

        ext = os.path.splitext(path)[1].lstrip(".").upper()
        fmt = EXTENSION_FORMATS.get(ext, ext)
        if fmt not in sf.available_formats():
            raise UsageError(f"cannot tell the file type from the extension of {path}")
        subtype = subtype.upper() if subtype else None
        if subtype is not None and not sf.check_format(fmt, subtype):
            raise UsageError(f"sample format {subtype} cannot be written to a {fmt} file")
        try:
            self.file = sf.SoundFile(path, "w", rate, channels, subtype, format=fmt)
        except (sf.LibsndfileError, RuntimeError, OSError) as e:
            raise Failure(f"cannot write {path}: {e}") from None
        self.path = path
        self.clip = self.file.subtype not in ("FLOAT", "DOUBLE")
        self.skip = skip
        self.frames = 0

    def write(self, block: np.ndarray) -> None:
        if self.skip:
            cut = min(self.skip, block.shape[0])
            block, self.skip = block[cut:], self.skip - cut
        if block.shape[0]:
            self.file.write(np.clip(block, -1.0, 1.0) if self.clip else block)
            self.frames += block.shape[0]

    def close(self) -> None:
        self.file.close()


class Callback:
    """The audio callback: the filter, the copy into the ring and the output device; the time it
    takes, for the CPU share."""

    def __init__(self, enhancer, ring: Ring | None, sd):
        self.enhancer, self.ring = enhancer, ring
        self.abort = getattr(sd, "CallbackAbort", None)
        self.busy = 0.0  # seconds spent in the callback
        self.frames = 0  # frames through it
        self.xruns = 0  # blocks the devices flagged (over- or underflow)
        self.error: BaseException | None = None

    def __call__(self, *args) -> None:
        started = time.perf_counter()
        if len(args) == 5:  # input and output device
            indata, outdata, frames, _, status = args
        else:
            (indata, frames, _, status), outdata = args, None
        if status:
            self.xruns += 1
        try:
            out = self.enhancer.process(indata)
            if self.ring is not None:
                self.ring.put(out)
            if outdata is not None:
                outdata[:] = out
        except Exception as e:  # reported by the main thread; the stream stops
            self.error = e
            if self.abort is not None:
                raise self.abort from None
            raise
        self.frames += frames
        self.busy += time.perf_counter() - started


def device_latency(stream) -> float:
    """The devices' latency in seconds, as the stream reports it (input plus output)."""
    latency = getattr(stream, "latency", 0.0)
    return float(sum(latency)) if isinstance(latency, (tuple, list)) else float(latency or 0.0)


def status_line(callback: Callback, rate: int, stream, processor_ms: float, since: tuple[float, int]) -> str:
    busy, frames = since
    audio = (callback.frames - frames) / rate
    share = 100.0 * (callback.busy - busy) / audio if audio > 0 else 0.0
    device_ms = 1000.0 * device_latency(stream)
    xruns = f", {callback.xruns} xrun(s)" if callback.xruns else ""
    return (f"latency {device_ms + processor_ms:.1f} ms (device {device_ms:.1f} + processor {processor_ms:.1f}), "
            f"CPU {share:.1f} % of the audio's time, {callback.frames / rate:.1f} s{xruns}")


class Stop:
    """SIGINT and SIGTERM end the run through a flag the main loop reads, not an exception that may
    land between a write to the file and its bookkeeping."""

    def __init__(self):
        self.event = threading.Event()
        self.saved: dict[int, object] = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                self.saved[sig] = signal.signal(sig, lambda *_: self.event.set())
        return self

    def __exit__(self, *exc) -> None:
        for sig, handler in self.saved.items():
            signal.signal(sig, handler)


def one_line(prog: str, work) -> int:
    try:
        return work()
    except OneLine as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        return 2


def list_devices(prog: str) -> int:
    def work() -> int:
        print(import_sounddevice().query_devices())
        return 0

    return one_line(prog, work)


def run_live(args, prog: str, default_model: str) -> int:
    return one_line(prog, lambda: live(args, prog, default_model))


def live(args, prog: str, default_model: str) -> int:
    import veq_audio

    from .common import sdk_errors

    sd = import_sounddevice()
    in_device, out_device = device_value(args.input_device), device_value(args.output_device)
    to_device = out_device is not None or args.output_file is None
    try:
        info = sd.query_devices(in_device, "input")
        if to_device:
            sd.query_devices(out_device, "output")
    except (ValueError, sd.PortAudioError) as e:
        raise OneLine(f"no such audio device: {str(e).strip() or e!r} "
                      "(veq-enhance --list-devices lists them)") from None
    rate = args.rate or int(info["default_samplerate"])
    channels = args.channels
    try:
        enhancer = veq_audio.StreamingEnhancer(rate, channels, model=args.model or default_model, level=args.level,
                                               block_size=args.block)
    except (ValueError, TypeError, *sdk_errors()) as e:
        raise Failure(str(e)) from None
    sink = FileSink(args.output_file, rate, channels, args.subtype, enhancer.latency) if args.output_file else None
    ring = Ring(int(RING_SECONDS * rate), channels) if sink is not None else None
    callback = Callback(enhancer, ring, sd)
    processor_ms = 1000.0 * enhancer.latency / rate
    settings = dict(samplerate=rate, channels=channels, dtype="float32", callback=callback)
    try:
        if to_device:
            stream = sd.Stream(device=(in_device, out_device), **settings)
        else:
            stream = sd.InputStream(device=in_device, **settings)
    except (ValueError, sd.PortAudioError) as e:
        if sink is not None:
            sink.close()
            os.unlink(sink.path)
        raise Failure(f"cannot open the audio device(s) at {rate} Hz, {channels} channel(s): {e}") from None
    tty = sys.stderr.isatty()
    shown = False
    with Stop() as stop:
        try:
            try:
                stream.start()
            except sd.PortAudioError as e:
                raise Failure(f"cannot start the audio stream: {e}") from None
            mark, since = time.monotonic(), (0.0, 0)
            while not stop.event.wait(POLL) and callback.error is None and getattr(stream, "active", True):
                if sink is not None:
                    sink.write(ring.take())
                if not args.quiet and time.monotonic() - mark >= STATUS_EVERY:
                    line = status_line(callback, rate, stream, processor_ms, since)
                    print(f"\r{line}\033[K" if tty else line, end="" if tty else "\n", file=sys.stderr, flush=True)
                    shown = True
                    mark, since = time.monotonic(), (callback.busy, callback.frames)
        except KeyboardInterrupt:  # a handler could not be set (not the main thread)
            pass
        finally:
            # Stopping waits for a callback under way, so the ring is complete after it.
            stream.stop()
            stream.close()
            if sink is not None:
                try:
                    sink.write(ring.take())
                    sink.write(enhancer.flush())
                finally:
                    sink.close()
    if shown and tty:
        print(file=sys.stderr)
    if callback.error is not None:
        raise Failure(f"the audio callback failed: {callback.error}")
    if not args.quiet:
        total = callback.frames / rate
        share = 100.0 * callback.busy / total if total else 0.0
        where = f" into {sink.path} ({sink.frames} frames)" if sink is not None else ""
        latency_ms = device_latency(stream) * 1000 + processor_ms
        print(f"{total:.1f} s of audio at {rate} Hz{where}; latency {latency_ms:.1f} ms, "
              f"CPU {share:.1f} % of the audio's time")
    if ring is not None and ring.dropped:
        print(f"{prog}: error: {ring.dropped} frames were lost (the file writer fell {RING_SECONDS} s behind)",
              file=sys.stderr)
        return 1
    return 0
