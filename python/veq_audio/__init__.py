"""Whole audio in one call, on the module's real-time processors.

    import soundfile as sf
    import veq_audio

    audio, rate = sf.read("noisy.wav")                 # mono (1-D) or frames x channels (2-D)
    sf.write("clean.wav", veq_audio.enhance(audio, rate), rate)

`enhance` runs each channel through its own processor block by block, as a real-time pipeline
would, and takes the processors' delay out: the output is aligned with the input and exactly as
long. It gives what `veq-enhance` writes for the same file (as float samples), which runs on
`Enhancer` below; for audio that arrives a block at a time, use `veq_sdk.Processor` itself.
"""

from __future__ import annotations

import operator
import os

import numpy as np

import veq_models

# Input samples beyond this magnitude (+18 dBFS, the bound the module itself applies) are clipped
# to it, and non-finite ones taken as 0, before processing. Done here in the input's own precision:
# 1e300 in float64 would become infinity when narrowed to float32, and then 0 instead of 8.
INPUT_LIMIT = 8.0
# Frames pushed through the processors at a time by enhance().
CHUNK_FRAMES = 1 << 16
# The rates the module's processors take.
MIN_RATE, MAX_RATE = 8000, 192000

__all__ = ["enhance", "Enhancer", "load_model", "model_name", "model_kind", "wrong_kind", "bounded", "INPUT_LIMIT"]

KIND_WORDS = {"enhancement": "an enhancement model", "vad": "a VAD model", "analysis": "an analysis model"}


def sdk_errors() -> tuple[type[Exception], ...]:
    """The module's own exceptions, which have no common base class."""
    import veq_sdk

    return tuple(v for v in vars(veq_sdk).values() if isinstance(v, type) and issubclass(v, Exception))


def model_name(model) -> str:
    """What the tools call a loaded model: its name in veq_models' table, else its own id."""
    model_id = model.get_id()
    return veq_models.name_of(model_id) or model_id


def model_kind(model) -> str | None:
    """What a loaded model is for ("enhancement", "vad", "analysis"): the table's word for its id,
    else what the module takes it as; None when it takes it as none of them."""
    import veq_sdk

    name = veq_models.name_of(model.get_id())
    if name is not None:
        return veq_models.MODELS[name].kind
    probes = {
        "enhancement": lambda: veq_sdk.Processor(model, veq_sdk.ProcessorConfig.optimal(model)),
        "vad": lambda: veq_sdk.Vad(model, veq_sdk.ProcessorConfig.optimal(model)),
        "analysis": lambda: veq_sdk.FileAnalyzer(model),
    }
    for kind, probe in probes.items():
        try:
            probe()
            return kind
        except (*sdk_errors(), ValueError, OverflowError):
            continue
    return None


def wrong_kind(model, want: str) -> str:
    """One line for a model of another kind than `want` ("enhancement", "analysis"): what it is,
    and which models this installation has for `want`."""
    kind = model_kind(model)
    what = KIND_WORDS.get(kind, "no model veq_sdk can run")
    takes = [name for name in veq_models.names() if veq_models.MODELS[name].kind == want]
    return (f"model '{model_name(model)}' is {what}, not {KIND_WORDS[want]} "
            f"(the {want} models: {', '.join(takes) or 'none installed'}; or a .veqmodel file of that kind)")


def model_file(value: str) -> str:
    """The file a model value names: a model's name or id (veq_models' table), else a path.
    Raises veq_models.ModelNotFound for a name this installation lacks."""
    name = veq_models.name_of(value)
    if name is not None and not os.path.exists(value):
        return veq_models.path(name)
    return value


_loaded: dict[tuple, object] = {}


def load_model(model=None, use: str = "enhancement"):
    """A veq_sdk.Model from what `enhance` takes as `model`: None (veq_models' default for `use`),
    a model's name or id, a path, or a veq_sdk.Model (returned as it is). A file is loaded once
    while it stays as it was."""
    import veq_sdk

    if isinstance(model, veq_sdk.Model):
        return model
    if model is None:
        model = veq_models.default(use)
    if not isinstance(model, (str, os.PathLike)):
        raise TypeError(f"model must be a name, a path or a veq_sdk.Model, not {type(model).__name__}")
    path = model_file(os.fspath(model))
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise veq_models.ModelNotFound(f"no model called {os.fspath(model)!r} and no such file (models: "
                                       f"{', '.join(veq_models.names())})") from None
    key = (os.path.realpath(path), st.st_size, st.st_mtime_ns)
    if key not in _loaded:
        _loaded[key] = veq_sdk.Model.from_file(path)
    return _loaded[key]


def bounded(samples: np.ndarray) -> tuple[np.ndarray, int, int]:
    """Float samples as float32 the processors take: non-finite ones (NaN, infinity) as 0 and those
    beyond +-INPUT_LIMIT clipped there, both before narrowing; with how many of each there were.
    The input is never changed; float32 input with nothing to change is returned as it is."""
    bad = ~np.isfinite(samples)
    nonfinite = int(np.count_nonzero(bad))
    if nonfinite:
        samples = np.where(bad, samples.dtype.type(0), samples)
    loud = np.abs(samples) > INPUT_LIMIT
    clipped = int(np.count_nonzero(loud))
    if clipped:
        samples = np.clip(samples, -INPUT_LIMIT, INPUT_LIMIT)
    return samples.astype(np.float32, copy=False), nonfinite, clipped


class Enhancer:
    """One processor per channel, so channels never mix, with their delay taken out: `push` frames
    (frames x channels, float32) as they come and get back what is ready, then `finish` for the
    rest; all that came back is then aligned with all that went in, and exactly as long. Each
    processor gets the same blocks whatever the frames are pushed in, so the output does not
    depend on how the input is cut."""

    def __init__(self, model, rate: int, channels: int, level: float = 1.0, block: int | None = None):
        import veq_sdk

        config = veq_sdk.ProcessorConfig.optimal(model, sample_rate=rate, block_size=block)
        self.processors = []
        for _ in range(channels):
            processor = veq_sdk.Processor(model, config)
            processor.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, level)
            self.processors.append(processor)
        self.block = config.block_size
        self.delay = self.processors[0].get_context().get_audio_delay()
        self.channels = channels
        self.taken = 0  # input frames pushed
        self.processed = 0  # frames through the processors, flush included
        self.given = 0  # output frames returned
        self._pending = np.zeros((0, channels), dtype=np.float32)
        self._to_skip = self.delay

    def push(self, frames: np.ndarray) -> np.ndarray:
        """Takes frames x channels float32; returns the enhanced frames ready so far (none until the
        delay has passed)."""
        self.taken += frames.shape[0]
        return self._run(frames, self.taken)

    def finish(self) -> np.ndarray:
        """The rest of the output: the last frames pushed through with zeros behind them."""
        tail = self.delay + (-(self.taken + self.delay)) % self.block
        return self._run(np.zeros((tail, self.channels), dtype=np.float32), self.taken)

    def _run(self, frames: np.ndarray, limit: int) -> np.ndarray:
        pending = np.concatenate([self._pending, frames]) if self._pending.size else frames
        usable = pending.shape[0] - pending.shape[0] % self.block
        # Block by block through the processors, each channel's samples side by side.
        planes = np.ascontiguousarray(pending[:usable].T)
        out = np.empty((usable, self.channels), dtype=np.float32)
        block = self.block
        for start in range(0, usable, block):
            for c, processor in enumerate(self.processors):
                out[start:start + block, c] = processor.process(planes[c, start:start + block])
        kept = out[min(self._to_skip, usable):]
        self._to_skip = max(0, self._to_skip - usable)
        kept = kept[:max(0, limit - self.given)]
        self.given += kept.shape[0]
        self.processed += usable
        self._pending = pending[usable:]
        return kept


def _rate(rate) -> int:
    try:
        value = operator.index(rate)
    except TypeError:
        if not (isinstance(rate, (float, np.floating)) and float(rate).is_integer()):
            raise TypeError(f"rate must be a whole number of Hz, not {rate!r}") from None
        value = int(rate)
    if not MIN_RATE <= value <= MAX_RATE:
        raise ValueError(f"rate {value} Hz is outside {MIN_RATE}-{MAX_RATE} Hz")
    return value


def _frames(audio) -> np.ndarray:
    """`audio` as frames x channels of float samples, or a clear error."""
    array = np.asarray(audio)
    if not (np.issubdtype(array.dtype, np.floating) and array.dtype.itemsize <= 8):
        hint = " (integer samples: divide by their full scale, e.g. 32768 for 16 bits)" \
            if np.issubdtype(array.dtype, np.integer) else ""
        raise TypeError(f"audio must be float samples (float32 or float64, full scale 1.0), not {array.dtype}{hint}")
    if array.ndim not in (1, 2):
        raise ValueError(f"audio must be 1-D (mono) or 2-D (frames x channels), not {array.ndim}-D {array.shape}")
    frames = array.reshape(-1, 1) if array.ndim == 1 else array
    if frames.shape[0] == 0 or frames.shape[1] == 0:
        raise ValueError(f"audio is empty ({array.shape})")
    if frames.shape[1] > max(frames.shape[0], 8):
        raise ValueError(f"audio of shape {array.shape} would be {frames.shape[1]} channels of {frames.shape[0]} "
                         "frame(s): give frames x channels, as soundfile reads them (audio.T)")
    return frames


def enhance(audio, rate, *, model=None, level: float = 1.0) -> np.ndarray:
    """Enhances a whole recording: `audio` is mono (1-D) or frames x channels (2-D, as soundfile
    reads a file), float32 or float64 with full scale 1.0, at `rate` Hz (8000-192000). Returns float32
    of the same shape, aligned with the input and exactly as long. `model`: a model's name or id
    (veq_models), a .veqmodel path or a veq_sdk.Model; None takes veq_models.default("enhancement").
    `level` (0..1) is how much of the enhancement is applied. Samples beyond +-8 (+18 dBFS) are
    clipped there and NaN or infinite ones taken as 0, as the module does with every block."""
    frames = _frames(audio)
    rate = _rate(rate)
    level = float(level)
    if not 0.0 <= level <= 1.0:
        raise ValueError(f"level {level} is outside 0..1")
    loaded = load_model(model)
    try:
        enhancer = Enhancer(loaded, rate, frames.shape[1], level)
    except sdk_errors() as e:
        import veq_sdk

        if isinstance(e, veq_sdk.ModelTypeUnsupportedError):
            raise ValueError(wrong_kind(loaded, "enhancement")) from None
        raise
    # A stretch at a time: the copies for the processors stay small, whatever the length.
    step = enhancer.block * max(1, CHUNK_FRAMES // enhancer.block)
    parts = [enhancer.push(bounded(frames[i:i + step])[0]) for i in range(0, frames.shape[0], step)]
    parts.append(enhancer.finish())
    return np.concatenate(parts).reshape(np.shape(audio))


# Live audio: chunks of any length with a constant latency, and the shapes voice-agent frameworks
# give audio filters. Imported last: they build on load_model above.
from .stream import StreamingEnhancer  # noqa: E402
from .adapters import AudioFilter, FrameFilter  # noqa: E402

__all__ += ["StreamingEnhancer", "AudioFilter", "FrameFilter"]
