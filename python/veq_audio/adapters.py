"""StreamingEnhancer in the shapes voice-agent frameworks give their audio filters, without
depending on any of them (duck typing: only the methods and attributes named here are used).

AudioFilter: a filter of raw 16-bit PCM, told its sample rate when the pipeline starts.

    noise_filter = AudioFilter(model="enhancement-q8")
    await noise_filter.start(16000)
    clean = await noise_filter.filter(pcm_bytes)     # as many bytes, `latency` samples late
    await noise_filter.stop()

FrameFilter: a step that takes audio frames and gives frames of the same type with the audio
enhanced; other frames pass unchanged.
"""

from __future__ import annotations

import copy
import dataclasses

from .stream import StreamingEnhancer, load_model


class AudioFilter:
    """Enhances 16-bit little-endian PCM bytes (channels interleaved) as they come.

    async start(sample_rate), async filter(audio) -> bytes, async stop(); the same without await:
    start_sync, filter_sync, stop_sync. Every start begins a new stream (the same rate reuses the
    processors, reset). `enabled = False` passes the audio unprocessed, with the same latency, so
    switching makes no jump. The model is loaded when the filter is made, so a wrong name fails
    there; the arguments are StreamingEnhancer's.

    The processing runs in the caller's thread, as such filters do: a 10 ms chunk takes about
    0.2 ms with the light model (enhancement-q8) at 16 kHz and 0.4 ms with the default one at
    48 kHz (bench/stream_chunks.py).
    """

    def __init__(self, *, model=None, level: float = 1.0, channels: int = 1, block_size: int | None = None):
        self._model = load_model(model)
        self._level, self._channels, self._block_size = level, channels, block_size
        self._enabled = True
        self.enhancer: StreamingEnhancer | None = None  # made by start()
        self._running = False

    @property
    def enabled(self) -> bool:
        return self._enabled

    @enabled.setter
    def enabled(self, value: bool) -> None:
        self._enabled = bool(value)
        if self.enhancer is not None:
            self.enhancer.bypass = not self._enabled

    @property
    def latency(self) -> int:
        """Samples of delay of the output against the input (0 before start)."""
        return self.enhancer.latency if self.enhancer is not None else 0

    def start_sync(self, sample_rate: int) -> None:
        if self.enhancer is not None and self.enhancer.rate == sample_rate:
            self.enhancer.reset()
        else:
            self.enhancer = StreamingEnhancer(sample_rate, self._channels, model=self._model, level=self._level,
                                              block_size=self._block_size)
        self.enhancer.bypass = not self._enabled
        self._running = True

    def filter_sync(self, audio: bytes) -> bytes:
        if not self._running or self.enhancer is None:
            raise RuntimeError("AudioFilter.filter before start(sample_rate)")
        return self.enhancer.process(audio)

    def stop_sync(self) -> None:
        """Ends the stream; what is still delayed inside is dropped (enhancer.flush() gives it)."""
        self._running = False

    async def start(self, sample_rate: int) -> None:
        self.start_sync(sample_rate)

    async def filter(self, audio: bytes) -> bytes:
        return self.filter_sync(audio)

    async def stop(self) -> None:
        self.stop_sync()


class FrameFilter:
    """Enhances the audio of frames: objects with `audio` (16-bit little-endian PCM bytes, channels
    interleaved), `sample_rate` and `num_channels`, such as

        @dataclasses.dataclass
        class AudioFrame:
            audio: bytes
            sample_rate: int
            num_channels: int

    filter_frame(frame) (or `await process_frame(frame)`) returns a frame of the same type with the
    enhanced audio, as many bytes, `latency` samples late; the frame given is left as it is. Its
    other attributes are kept: a frozen dataclass is remade with dataclasses.replace, a named tuple
    with _replace, any other frame is copied (copy.copy, so that attributes its constructor would
    not take, such as ids and timestamps, stay) and given the new audio. Objects without `audio`
    pass unchanged. A frame of another rate or channel count than the one before starts a new
    stream for that format. The arguments are StreamingEnhancer's.
    """

    def __init__(self, *, model=None, level: float = 1.0, block_size: int | None = None):
        self._model = load_model(model)
        self._level, self._block_size = level, block_size
        self.enhancer: StreamingEnhancer | None = None

    @property
    def latency(self) -> int:
        """Samples of delay of the output against the input (0 before the first frame)."""
        return self.enhancer.latency if self.enhancer is not None else 0

    def filter_frame(self, frame):
        if not hasattr(frame, "audio"):
            return frame
        try:
            rate, channels = frame.sample_rate, frame.num_channels
        except AttributeError:
            raise TypeError(f"a {type(frame).__name__} has audio but no sample_rate and num_channels") from None
        enhancer = self.enhancer
        if enhancer is None or (enhancer.rate, enhancer.channels) != (rate, channels):
            self.enhancer = enhancer = StreamingEnhancer(rate, channels, model=self._model, level=self._level,
                                                         block_size=self._block_size)
        return with_audio(frame, enhancer.process(frame.audio))

    async def process_frame(self, frame):
        return self.filter_frame(frame)

    def reset(self) -> None:
        """Starts a new stream at the next frame."""
        if self.enhancer is not None:
            self.enhancer.reset()


def with_audio(frame, audio: bytes):
    """A frame like `frame` with `audio` in its place (see FrameFilter)."""
    params = getattr(type(frame), "__dataclass_params__", None)
    if params is not None and params.frozen:
        return dataclasses.replace(frame, audio=audio)
    if isinstance(frame, tuple) and hasattr(frame, "_replace"):
        return frame._replace(audio=audio)
    new = copy.copy(frame)
    new.audio = audio
    return new
