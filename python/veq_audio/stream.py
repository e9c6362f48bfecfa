"""Live noise suppression: audio in chunks of any length, enhanced with a constant delay.

    enhancer = StreamingEnhancer(16000)              # the default model; channels=2 for stereo
    for chunk in source:                             # float32/float64 arrays or 16-bit PCM bytes
        sink.write(enhancer.process(chunk))          # as long as the chunk, `latency` samples late
    sink.write(enhancer.flush())                     # the last `latency` samples

Each channel runs through its own processor in blocks of one fixed size, gathered from the chunks
as they come; so the output is bit for bit that of one pass over the whole recording (the README's
"Use from Python" example), delayed by `latency` samples, however the audio is cut into chunks.
"""

from __future__ import annotations

import os

import numpy as np

import veq_models
import veq_sdk

from . import load_model as _load, sdk_errors

# The module's own bounds; checked here so that a mistake gets one line that names it.
MIN_RATE, MAX_RATE = 8000, 192000
MAX_BLOCK_SECONDS = 60
# 16-bit PCM: full scale is 32768, as libsndfile reads it; the way back rounds and clips, so audio
# that passes unchanged (bypass) comes back as the same integers.
PCM_SCALE = 32768.0
PCM_DTYPE = np.dtype("<i2")
_PCM_IN, _PCM_OUT = np.float32(1.0 / PCM_SCALE), np.float32(PCM_SCALE)
_PCM_LOW, _PCM_HIGH = np.float32(-PCM_SCALE), np.float32(PCM_SCALE - 1)


def _whole(value, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be a whole number, not {type(value).__name__}")
    return int(value)


def load_model(model=None) -> veq_sdk.Model:
    """A veq_sdk.Model from a model's name or id (veq_models), a .veqmodel file or a Model itself;
    None: the default enhancement model. What cannot be loaded is one ValueError line."""
    try:
        return _load(model)
    except LookupError as e:  # veq_models.ModelNotFound: its message names the models there are
        raise ValueError(str(e).strip("'\"")) from None
    except (OSError, *sdk_errors()) as e:
        raise ValueError(f"cannot load model {model}: {e}") from None


class StreamingEnhancer:
    """Enhances a live stream of `channels` channels at `rate` Hz, chunk by chunk.

    `process(chunk)` takes any number of frames (0, 1, ...) and returns as many: a float32 or
    float64 array (1-D for one channel, or 2-D frames x channels) comes back as an array of the same
    shape and dtype; 16-bit little-endian PCM `bytes` (channels interleaved) come back as bytes of
    the same length. The output lags the input by `latency` samples: the processors' own delay plus
    one block less a sample, the wait for a block to fill (a constant, so the output of every chunk
    is ready at once). `flush()` ends the stream with the last `latency` samples; `reset()` starts
    a new one. One thread at a time; `level` and `bypass` may be set from any thread.

    model: a model's name (veq_models.names()), a .veqmodel file or a veq_sdk.Model; default
    veq_models.default("enhancement"). level: 0..1, how much of the enhancement is applied.
    block_size: samples per processor call (default: the model's optimal size at `rate`); a shorter
    block means less latency and more calls.
    """

    def __init__(self, rate: int, channels: int = 1, *, model=None, level: float = 1.0,
                 block_size: int | None = None):
        rate, channels = _whole(rate, "rate"), _whole(channels, "channels")
        if not MIN_RATE <= rate <= MAX_RATE:
            raise ValueError(f"sample rate {rate} Hz is outside {MIN_RATE}-{MAX_RATE} Hz")
        if channels < 1:
            raise ValueError(f"channels must be 1 or more, not {channels}")
        if block_size is not None:
            block_size = _whole(block_size, "block_size")
            if not 0 < block_size <= MAX_BLOCK_SECONDS * rate:
                raise ValueError(f"block_size {block_size} is outside 1-{MAX_BLOCK_SECONDS * rate} "
                                 f"({MAX_BLOCK_SECONDS} s at {rate} Hz)")
        level = self._level_value(level)
        self._model = load_model(model)
        try:
            config = veq_sdk.ProcessorConfig.optimal(self._model, sample_rate=rate, block_size=block_size)
            self._processors = [veq_sdk.Processor(self._model, config) for _ in range(channels)]
        except sdk_errors() as e:
            notes = "; ".join(getattr(e, "__notes__", []))
            raise ValueError(f"cannot enhance {channels} channel(s) at {rate} Hz with model "
                             f"'{self._model.get_id()}': {e}" + (f" ({notes})" if notes else "")) from None
        self._contexts = [p.get_context() for p in self._processors]
        self._rate, self._channels, self._block = rate, channels, config.block_size
        self._delay = self._contexts[0].get_audio_delay()
        self.level = level
        # The block being gathered and the last one processed, a row per channel as the processors
        # take them. Output sample f of a block's span is the last block's sample f + 1, and its
        # final one the new block's first: so the output never waits for input yet to come.
        self._gathered = np.zeros((channels, self._block), np.float32)
        self._processed = np.zeros((channels, self._block), np.float32)
        self._filled = 0
        # Float copies of PCM chunks, kept between calls and grown as chunks grow.
        self._pcm_in = np.empty((0, channels), np.float32)
        self._pcm_out = np.empty((0, channels), np.float32)
        self._pcm_int = np.empty((0, channels), PCM_DTYPE)
        # What flush() returns: the last chunk's dtype and dimensions, or None for PCM.
        self._last_form: tuple[np.dtype, int] | None = (np.dtype(np.float32), 1 if channels == 1 else 2)

    @staticmethod
    def _level_value(level) -> float:
        if isinstance(level, bool) or not isinstance(level, (int, float, np.integer, np.floating)):
            raise TypeError(f"level must be a number from 0 to 1, not {type(level).__name__}")
        if not 0.0 <= level <= 1.0:
            raise ValueError(f"level {level} is outside 0..1")
        return float(level)

    @property
    def rate(self) -> int:
        return self._rate

    @property
    def channels(self) -> int:
        return self._channels

    @property
    def block_size(self) -> int:
        """Samples per processor call."""
        return self._block

    @property
    def model_id(self) -> str:
        return self._model.get_id()

    @property
    def latency(self) -> int:
        """The delay of the output against the input, in samples: the processors' own delay plus
        block_size - 1 for the gathering of blocks."""
        return self._delay + self._block - 1

    @property
    def level(self) -> float:
        """0..1: how much of the enhancement is applied; takes effect from the next block."""
        return self._contexts[0].get_parameter(veq_sdk.ProcessorParameter.EnhancementLevel)

    @level.setter
    def level(self, value: float) -> None:
        value = self._level_value(value)
        for context in self._contexts:
            context.set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, value)

    @property
    def bypass(self) -> bool:
        """True: the audio passes unprocessed, with the same latency (so switching makes no jump)."""
        return self._contexts[0].get_parameter(veq_sdk.ProcessorParameter.Bypass) > 0.0

    @bypass.setter
    def bypass(self, value: bool) -> None:
        for context in self._contexts:
            context.set_parameter(veq_sdk.ProcessorParameter.Bypass, 1.0 if value else 0.0)

    def process(self, chunk):
        """The enhanced audio of `chunk`, as long as it and in its form (see the class)."""
        if isinstance(chunk, (bytes, bytearray, memoryview)):
            return self._process_pcm(chunk)
        if not isinstance(chunk, np.ndarray):
            raise TypeError(f"audio must be a float32 or float64 numpy array or 16-bit PCM bytes, "
                            f"not {type(chunk).__name__}")
        if chunk.dtype.kind != "f" or chunk.dtype.itemsize not in (4, 8):
            raise TypeError(f"audio arrays must be float32 or float64, not {chunk.dtype} "
                            "(16-bit PCM goes in as bytes)")
        frames = self._frames(chunk)
        dtype = np.dtype(np.float32 if chunk.dtype.itemsize == 4 else np.float64)
        out = np.empty(chunk.shape, dtype)
        self._run(frames, out.reshape(frames.shape))
        self._last_form = (dtype, chunk.ndim)
        return out

    def _frames(self, chunk: np.ndarray) -> np.ndarray:
        """The chunk as frames x channels (a view)."""
        if chunk.ndim == 1:
            if self._channels != 1:
                raise ValueError(f"a 1-D array is one channel; this enhancer has {self._channels}: "
                                 f"give an array of frames x {self._channels}")
            return chunk.reshape(-1, 1)
        if chunk.ndim != 2 or chunk.shape[1] != self._channels:
            raise ValueError(f"audio of shape {chunk.shape} is not frames x {self._channels} channel(s)")
        return chunk

    def _process_pcm(self, chunk) -> bytes:
        view = memoryview(chunk)
        frame_bytes = PCM_DTYPE.itemsize * self._channels
        if view.nbytes % frame_bytes:
            raise ValueError(f"16-bit PCM of {self._channels} channel(s) comes in whole frames of {frame_bytes} "
                             f"bytes; got {view.nbytes} bytes")
        samples = np.frombuffer(view if view.c_contiguous else view.tobytes(), PCM_DTYPE).reshape(-1, self._channels)
        n = samples.shape[0]
        if n > self._pcm_in.shape[0]:
            size = max(n, 2 * self._pcm_in.shape[0])
            self._pcm_in = np.empty((size, self._channels), np.float32)
            self._pcm_out = np.empty((size, self._channels), np.float32)
            self._pcm_int = np.empty((size, self._channels), PCM_DTYPE)
        floats, out, ints = self._pcm_in[:n], self._pcm_out[:n], self._pcm_int[:n]
        # Ufuncs in place, not np.clip and friends, which cost several times as much on 10 ms chunks.
        floats[...] = samples
        np.multiply(floats, _PCM_IN, out=floats)  # exact: a power of two
        self._run(floats, out)
        np.multiply(out, _PCM_OUT, out=out)
        np.rint(out, out=out)
        np.maximum(out, _PCM_LOW, out=out)
        np.minimum(out, _PCM_HIGH, out=out)
        ints[...] = out
        self._last_form = None
        return ints.tobytes()

    def _run(self, frames: np.ndarray, out: np.ndarray) -> None:
        """Feeds frames (n x channels, any float dtype) through the processors block by block and
        writes the n delayed output frames to `out`."""
        block, filled, gathered, processed = self._block, self._filled, self._gathered, self._processed
        at, n = 0, frames.shape[0]
        while at < n:
            take = min(block - filled, n - at)
            gathered[:, filled:filled + take] = frames[at:at + take].T
            ready = min(filled + take, block - 1)  # output from the last block, up to its end
            out[at:at + ready - filled] = processed[:, filled + 1:ready + 1].T
            filled += take
            at += take
            if filled == block:
                for channel, processor in enumerate(self._processors):
                    processed[channel] = processor.process(gathered[channel])
                out[at - 1] = processed[:, 0]
                filled = 0
        self._filled = filled

    def flush(self):
        """The last `latency` samples of the stream (the output of as many samples of silence), in
        the form of the last chunk; then the enhancer starts anew, as reset() leaves it."""
        if self._last_form is None:
            tail = self.process(bytes(self.latency * self._channels * PCM_DTYPE.itemsize))
        else:
            dtype, ndim = self._last_form
            shape = (self.latency,) if ndim == 1 else (self.latency, self._channels)
            tail = self.process(np.zeros(shape, dtype))
        self.reset()
        return tail

    def reset(self) -> None:
        """Back to the state of a new enhancer (level and bypass stay as set): the same input gives
        the same output again."""
        for context in self._contexts:
            context.reset()
        self._gathered.fill(0.0)
        self._processed.fill(0.0)
        self._filled = 0

    def __repr__(self) -> str:
        return (f"StreamingEnhancer(rate={self._rate}, channels={self._channels}, model={self.model_id!r}, "
                f"block_size={self._block}, latency={self.latency})")
