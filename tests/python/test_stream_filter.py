"""veq_audio's live enhancement: chunks of any length give, bit for bit, one pass of whole blocks
over the recording, delayed by the latency it states; and its framework-shaped adapters."""

import asyncio
import collections
import dataclasses
import types

import numpy as np
import pytest

import veq_models
import veq_sdk
from veq_audio import AudioFilter, FrameFilter, StreamingEnhancer

RATE = 16000
LIGHT = "enhancement-q8"


@pytest.fixture(scope="module")
def light():
    return veq_sdk.Model.from_file(veq_models.path(LIGHT))


def signal(n, channels=1, seed=0):
    """Noise with a sweep that comes and goes: something for the network to remove and keep, that
    lines up with itself at one shift only."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / RATE
    tone = 0.3 * np.sin(2 * np.pi * (200 + 900 * t) * t) * (np.sin(2 * np.pi * 1.5 * t) > 0)
    x = tone[:, None] + 0.05 * rng.standard_normal((n, channels))
    return (x[:, 0] if channels == 1 else x).astype(np.float32)


def one_shot(model, x, block, rate=RATE, level=1.0):
    """One processor over the whole of one channel in blocks of `block`, zeros after its end, as the
    README's example runs it; returns the processor's output, its leading delay included."""
    config = veq_sdk.ProcessorConfig.optimal(model, sample_rate=rate, block_size=block)
    processor = veq_sdk.Processor(model, config)
    processor.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, level)
    delay = processor.get_context().get_audio_delay()
    padded = np.pad(x, (0, delay + 2 * block))
    padded = padded[:len(padded) - len(padded) % block]
    return np.concatenate([processor.process(padded[i:i + block]) for i in range(0, len(padded), block)]), delay


def expected(model, x, block, rate=RATE, level=1.0):
    """What a stream of x then its flush should give: the one-shot output with the delay removed,
    shifted by the latency (the processor's delay and block - 1 for the gathering of blocks)."""
    channels = [x] if x.ndim == 1 else list(x.T)
    outs = []
    for channel in channels:
        y, delay = one_shot(model, channel, block, rate, level)
        latency = delay + block - 1
        # The first block - 1 samples wait for the first block; what the processor gives before
        # its delay is out comes after them.
        outs.append(np.concatenate([np.zeros(block - 1, np.float32), y])[:len(channel) + latency])
        np.testing.assert_array_equal(outs[-1][latency:], y[delay:delay + len(channel)])
    return outs[0] if x.ndim == 1 else np.stack(outs, axis=1)


def to_pcm(x):
    return np.clip(np.rint(x * 32768.0), -32768, 32767).astype("<i2")


def chunk_lengths(kind, total, seed=0):
    if kind == "random":
        rng = np.random.default_rng(seed)
        sizes = list(rng.integers(0, 1500, size=total // 300))
    else:
        sizes = [kind]
    out, i = [], 0
    while sum(out) < total:
        out.append(int(min(sizes[i % len(sizes)], total - sum(out))))
        i += 1
    return out


def stream(enhancer, x, lengths, form):
    """x through the enhancer in chunks of the given lengths, in a form ("float32", "float64",
    "bytes"); returns what came out, its flush included, as float32 (bytes: as int16)."""
    got, at = [], 0
    for n in lengths:
        piece = x[at:at + n]
        at += n
        if form == "bytes":
            out = enhancer.process(piece.tobytes())
            assert isinstance(out, bytes) and len(out) == piece.nbytes
            got.append(np.frombuffer(out, "<i2").reshape(piece.shape))
        else:
            out = enhancer.process(piece.astype(form))
            assert out.dtype == np.dtype(form) and out.shape == piece.shape
            got.append(out)
    assert at == len(x)
    tail = enhancer.flush()
    tail = np.frombuffer(tail, "<i2").reshape((-1,) + x.shape[1:]) if form == "bytes" else tail
    assert len(tail) == enhancer.latency
    whole = np.concatenate(got + [tail])
    if form == "float64":
        # Widened from the float32 the processors give, not computed apart.
        np.testing.assert_array_equal(whole, whole.astype(np.float32).astype(np.float64))
        whole = whole.astype(np.float32)
    return whole


LENGTHS = [1, 7, 160, 441, 480, 1024, "random"]


@pytest.mark.parametrize("form", ["float32", "float64", "bytes"])
@pytest.mark.parametrize("lengths", LENGTHS)
def test_any_chunking_gives_the_one_shot_output(light, lengths, form):
    x = signal(RATE)
    enhancer = StreamingEnhancer(RATE, model=LIGHT, level=0.8)
    if form == "bytes":
        pcm = to_pcm(x)
        got = stream(enhancer, pcm, chunk_lengths(lengths, len(x)), form)
        want = to_pcm(expected(light, pcm / np.float32(32768), enhancer.block_size, level=0.8))
    else:
        got = stream(enhancer, x, chunk_lengths(lengths, len(x)), form)
        want = expected(light, x, enhancer.block_size, level=0.8)
    np.testing.assert_array_equal(got, want)
    assert np.abs(got[enhancer.latency:]).max() > 0


@pytest.mark.parametrize("rate,block", [(RATE, None), (RATE, 100), (RATE, 512), (44100, None), (8000, None)])
def test_block_sizes_and_rates(light, rate, block):
    x = signal(rate // 2, seed=3)
    enhancer = StreamingEnhancer(rate, model=light, block_size=block)
    assert enhancer.block_size == (block or light.get_optimal_block_size(rate))
    got = stream(enhancer, x, chunk_lengths("random", len(x), seed=4), "float32")
    np.testing.assert_array_equal(got, expected(light, x, enhancer.block_size, rate=rate))


def test_default_model_stereo_is_per_channel_mono():
    x = signal(RATE, channels=2, seed=1)
    model = veq_sdk.Model.from_file(veq_models.path(veq_models.default("enhancement")))
    enhancer = StreamingEnhancer(RATE, 2)
    assert enhancer.model_id == model.get_id()
    lengths = chunk_lengths("random", len(x), seed=2)
    got = stream(enhancer, x, lengths, "float32")
    np.testing.assert_array_equal(got, expected(model, x, enhancer.block_size))
    # Each channel alone through a mono enhancer, and interleaved PCM: the same samples.
    for c in range(2):
        np.testing.assert_array_equal(got[:, c], stream(StreamingEnhancer(RATE, model=model), x[:, c].copy(),
                                                        lengths, "float32"))
    pcm = to_pcm(x)
    got_pcm = stream(StreamingEnhancer(RATE, 2, model=model), pcm, lengths, "bytes")
    for c in range(2):
        mono = stream(StreamingEnhancer(RATE, model=model), pcm[:, c].copy(), lengths, "bytes")
        np.testing.assert_array_equal(got_pcm[:, c], mono)


def test_mono_takes_frames_by_one_channel(light):
    x = signal(2000)
    a, b = StreamingEnhancer(RATE, model=light), StreamingEnhancer(RATE, model=light)
    column = a.process(x[:, None])
    assert column.shape == (2000, 1)
    np.testing.assert_array_equal(column[:, 0], b.process(x))


def test_reset_and_flush_start_a_new_stream(light):
    x = signal(RATE, seed=5)
    enhancer = StreamingEnhancer(RATE, model=light)
    first = stream(enhancer, x, chunk_lengths("random", len(x)), "float32")  # flush resets
    np.testing.assert_array_equal(stream(enhancer, x, chunk_lengths(441, len(x)), "float32"), first)
    # A reset in the middle of a block, after a level change: a new enhancer at that level.
    enhancer.process(x[:1234])
    enhancer.level = 0.5
    enhancer.reset()
    assert enhancer.level == 0.5
    np.testing.assert_array_equal(stream(enhancer, x, chunk_lengths(7, len(x)), "float32"),
                                  stream(StreamingEnhancer(RATE, model=light, level=0.5), x, [len(x)], "float32"))


@pytest.mark.parametrize("rate,block", [(RATE, None), (RATE, 100), (RATE, 512), (48000, None), (44100, 1000)])
def test_latency_is_the_measured_shift(light, rate, block):
    enhancer = StreamingEnhancer(rate, model=light, block_size=block)
    enhancer.bypass = True
    x = np.zeros(rate // 4, np.float32)
    x[[100, 101, 2000]] = [0.5, -0.25, 0.125]
    got = stream(enhancer, x, chunk_lengths("random", len(x), seed=rate), "float32")
    # Bypass passes every sample unchanged: the output is the input, exactly `latency` later.
    np.testing.assert_array_equal(got, np.concatenate([np.zeros(enhancer.latency, np.float32), x]))
    processor = veq_sdk.Processor(light, veq_sdk.ProcessorConfig.optimal(light, sample_rate=rate, block_size=block))
    assert enhancer.latency == processor.get_context().get_audio_delay() + enhancer.block_size - 1


def test_enhanced_output_lines_up_at_the_latency(light):
    x = signal(RATE, seed=6)
    enhancer = StreamingEnhancer(RATE, model=light)
    got = stream(enhancer, x, chunk_lengths(160, len(x)), "float32")
    n = len(x) - enhancer.latency
    scores = [np.dot(got[lag:lag + n], x[:n]) for lag in range(2 * enhancer.latency)]
    assert int(np.argmax(scores)) == enhancer.latency


def test_pcm_bypass_gives_back_the_same_integers(light):
    pcm = np.array([-32768, -32767, -1, 0, 1, 32767] * 100, "<i2")
    enhancer = StreamingEnhancer(RATE, model=light)
    enhancer.bypass = True
    out = enhancer.process(pcm.tobytes()) + enhancer.flush()
    np.testing.assert_array_equal(np.frombuffer(out, "<i2")[enhancer.latency:], pcm)


def test_pcm_beyond_full_scale_saturates(light):
    # A full-scale sweep comes out of the network above full scale: PCM holds it at the limits
    # instead of wrapping round to the other sign.
    t = np.arange(RATE) / RATE
    pcm = to_pcm(np.sin(2 * np.pi * (200 + 900 * t) * t))
    want = expected(light, pcm / np.float32(32768), light.get_optimal_block_size(RATE))
    assert np.abs(want).max() > 1.2
    outs = []
    for wrap in (bytes, bytearray, memoryview):  # any bytes-like chunk
        enhancer = StreamingEnhancer(RATE, model=light)
        outs.append(np.frombuffer(enhancer.process(wrap(pcm.tobytes())) + enhancer.flush(), "<i2"))
    np.testing.assert_array_equal(outs[0], to_pcm(want))
    assert outs[0].max() == 32767 and outs[0].min() == -32768
    np.testing.assert_array_equal(outs[1], outs[0])
    np.testing.assert_array_equal(outs[2], outs[0])


BAD_SETTINGS = [
    (dict(rate=7999), ValueError, "sample rate 7999 Hz is outside 8000-192000 Hz"),
    (dict(rate=192001), ValueError, "sample rate 192001 Hz is outside 8000-192000 Hz"),
    (dict(rate=16000.0), TypeError, "rate must be a whole number, not float"),
    (dict(rate=True), TypeError, "rate must be a whole number, not bool"),
    (dict(channels=0), ValueError, "channels must be 1 or more, not 0"),
    (dict(block_size=0), ValueError, "block_size 0 is outside 1-960000 (60 s at 16000 Hz)"),
    (dict(block_size=960001), ValueError, "block_size 960001 is outside 1-960000"),
    (dict(level=1.5), ValueError, "level 1.5 is outside 0..1"),
    (dict(level="high"), TypeError, "level must be a number from 0 to 1, not str"),
    (dict(model="no-such-model"), ValueError, "no model called 'no-such-model'"),
    (dict(model=3), TypeError, "model must be a name, a path or a veq_sdk.Model, not int"),
    (dict(model="vad"), ValueError, "cannot enhance 1 channel(s) at 16000 Hz with model"),
]


@pytest.mark.parametrize("settings,error,message", BAD_SETTINGS, ids=[repr(s) for s, _, _ in BAD_SETTINGS])
def test_bad_settings_are_refused_in_one_line(settings, error, message):
    settings = dict(dict(rate=RATE, model=LIGHT), **settings)
    with pytest.raises(error) as excinfo:
        StreamingEnhancer(settings.pop("rate"), **settings)
    assert str(excinfo.value).startswith(message) and "\n" not in str(excinfo.value)


BAD_CHUNKS = [
    (1, np.zeros(160, np.int16), TypeError, "audio arrays must be float32 or float64, not int16"),
    (1, np.zeros(160, np.float16), TypeError, "audio arrays must be float32 or float64, not float16"),
    (1, np.zeros(160, np.complex64), TypeError, "audio arrays must be float32 or float64, not complex64"),
    (1, [0.0] * 160, TypeError, "audio must be a float32 or float64 numpy array or 16-bit PCM bytes, not list"),
    (1, None, TypeError, "audio must be a float32 or float64 numpy array or 16-bit PCM bytes, not NoneType"),
    (2, np.zeros(160, np.float32), ValueError, "a 1-D array is one channel; this enhancer has 2"),
    (2, np.zeros((160, 3), np.float32), ValueError, "audio of shape (160, 3) is not frames x 2 channel(s)"),
    (1, np.zeros((160, 1, 1), np.float32), ValueError, "audio of shape (160, 1, 1) is not frames x 1 channel(s)"),
    (1, b"\0" * 3, ValueError, "16-bit PCM of 1 channel(s) comes in whole frames of 2 bytes; got 3 bytes"),
    (2, b"\0" * 6, ValueError, "16-bit PCM of 2 channel(s) comes in whole frames of 4 bytes; got 6 bytes"),
]


@pytest.mark.parametrize("channels,chunk,error,message", BAD_CHUNKS,
                         ids=["int16", "float16", "complex", "list", "none", "mono-array-for-stereo",
                              "3-columns-for-stereo", "3-d", "odd-bytes", "part-stereo-frame"])
def test_bad_chunks_are_refused_and_leave_the_stream_as_it_was(light, channels, chunk, error, message):
    x = signal(1000, channels=channels)
    enhancer, clean = StreamingEnhancer(RATE, channels, model=light), StreamingEnhancer(RATE, channels, model=light)
    enhancer.process(x[:500])
    with pytest.raises(error) as excinfo:
        enhancer.process(chunk)
    assert str(excinfo.value).startswith(message) and "\n" not in str(excinfo.value)
    clean.process(x[:500])
    np.testing.assert_array_equal(enhancer.process(x[500:]), clean.process(x[500:]))


def test_empty_chunks(light):
    enhancer = StreamingEnhancer(RATE, 2, model=light)
    assert enhancer.process(b"") == b""
    assert enhancer.process(np.zeros((0, 2), np.float64)).shape == (0, 2)


def test_async_filter_is_the_stream(light):
    pcm = to_pcm(signal(RATE, seed=7))
    lengths = chunk_lengths("random", len(pcm), seed=8)
    want = np.concatenate([np.frombuffer(StreamingEnhancer(RATE, model=light).process(pcm.tobytes()), "<i2")])

    async def run(audio_filter):
        await audio_filter.start(RATE)
        out, at = [], 0
        for n in lengths:
            out.append(await audio_filter.filter(pcm[at:at + n].tobytes()))
            at += n
        await audio_filter.stop()
        return np.frombuffer(b"".join(out), "<i2")

    audio_filter = AudioFilter(model=LIGHT)
    np.testing.assert_array_equal(asyncio.run(run(audio_filter)), want)
    np.testing.assert_array_equal(asyncio.run(run(audio_filter)), want)  # each start is a new stream
    audio_filter.enabled = False
    np.testing.assert_array_equal(asyncio.run(run(audio_filter))[audio_filter.latency:],
                                  pcm[:len(pcm) - audio_filter.latency])
    with pytest.raises(RuntimeError, match="^AudioFilter.filter before start"):
        audio_filter.filter_sync(b"\0\0")
    with pytest.raises(ValueError, match="^sample rate 4000 Hz is outside"):
        asyncio.run(AudioFilter(model=light).start(4000))


@dataclasses.dataclass
class Frame:
    audio: bytes
    sample_rate: int
    num_channels: int
    id: int = dataclasses.field(init=False, default=0)  # set after construction, as frameworks number frames


@dataclasses.dataclass(frozen=True)
class FrozenFrame:
    audio: bytes
    sample_rate: int
    num_channels: int
    pts: int = 0


TupleFrame = collections.namedtuple("TupleFrame", "audio sample_rate num_channels pts")


class PlainFrame:
    def __init__(self, audio, sample_rate, num_channels):
        self.audio, self.sample_rate, self.num_channels = audio, sample_rate, num_channels
        self.pts = None


FRAMES = {
    "dataclass": lambda audio, rate, ch: Frame(audio, rate, ch),
    "frozen": lambda audio, rate, ch: FrozenFrame(audio, rate, ch, pts=5),
    "namedtuple": lambda audio, rate, ch: TupleFrame(audio, rate, ch, 5),
    "plain": lambda audio, rate, ch: PlainFrame(audio, rate, ch),
}


@pytest.mark.parametrize("kind", sorted(FRAMES))
def test_frame_filter_returns_frames_of_the_same_type(light, kind):
    pcm = to_pcm(signal(4800, channels=2, seed=9))
    frames = []
    for at in range(0, len(pcm), 480):
        frame = FRAMES[kind](pcm[at:at + 480].tobytes(), RATE, 2)
        if kind in ("dataclass", "plain"):
            frame.pts = at  # an attribute the constructor does not take
        frames.append(frame)
    frame_filter = FrameFilter(model=LIGHT)
    marker = object()
    assert frame_filter.filter_frame(marker) is marker  # frames without audio pass
    with pytest.raises(TypeError, match="^a SimpleNamespace has audio but no sample_rate and num_channels$"):
        frame_filter.filter_frame(types.SimpleNamespace(audio=b"\0\0"))
    out = [asyncio.run(frame_filter.process_frame(f)) for f in frames]
    want = StreamingEnhancer(RATE, 2, model=light).process(pcm.tobytes())
    assert b"".join(f.audio for f in out) == want
    for before, after, at in zip(frames, out, range(0, len(pcm), 480)):
        assert type(after) is type(before) and after is not before
        assert before.audio == pcm[at:at + 480].tobytes()  # the frame given stays as it was
        assert (after.sample_rate, after.num_channels, after.pts) == (before.sample_rate, before.num_channels,
                                                                      before.pts)
    # Another format starts a new stream for it.
    mono = FRAMES[kind](pcm[:480, 0].tobytes(), 48000, 1)
    got = frame_filter.filter_frame(mono)
    assert got.audio == StreamingEnhancer(48000, model=light).process(mono.audio)
    assert frame_filter.latency == StreamingEnhancer(48000, model=light).latency
