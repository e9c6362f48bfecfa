"""veq-enhance --live, on a stand-in sounddevice module that plays a known signal through the tool's
callback in uneven blocks, then presses Ctrl-C: the recording is veq_audio.enhance of the signal,
in a whole, valid file; a missing extra and an unknown device are one line each."""

import _thread
import struct
import sys
import threading
import types

import numpy as np
import pytest
import soundfile as sf

import veq_audio
from veq_cli import enhance as tool

RATE = 16000
LIGHT = "enhancement-q8"
DEVICE_LATENCY = 0.006  # seconds, each way, as the stand-in reports it
# Uneven host blocks, 1 and a block longer than the processor's among them.
BLOCKS = (1, 7, 441, 160, 1023, 3, 2048, 480)
DEVICES = ("Built-in Microphone", "USB Headset")


def signal(n, channels):
    rng = np.random.default_rng(5)
    t = np.arange(n) / RATE
    tone = 0.3 * np.sin(2 * np.pi * (200 + 900 * t) * t) * (np.sin(2 * np.pi * 1.5 * t) > 0)
    return (tone[:, None] + 0.05 * rng.standard_normal((n, channels))).astype(np.float32)


class FakeSoundDevice(types.ModuleType):
    """What the tool uses of sounddevice. A started stream calls the callback from its own thread
    with `source` in BLOCKS-sized pieces (as frames x channels float32, like PortAudio's), then
    interrupts the main thread as Ctrl-C does; what the callback put in `outdata` is kept."""

    class PortAudioError(Exception):
        pass

    class CallbackAbort(Exception):
        pass

    def __init__(self, source):
        super().__init__("sounddevice")
        self.source = source
        self.played = []
        self.streams = []
        fake = self

        class Stream:
            duplex = True

            def __init__(self, samplerate, channels, dtype, callback, device=None):
                assert dtype == "float32"
                self.callback, self.channels = callback, channels
                self.latency = (DEVICE_LATENCY, DEVICE_LATENCY) if self.duplex else DEVICE_LATENCY
                self.active = False
                self.thread = None
                self.closed = False
                fake.streams.append(self)

            def start(self):
                self.active = True
                self.thread = threading.Thread(target=self.deliver)
                self.thread.start()

            def deliver(self):
                at, i = 0, 0
                while at < len(fake.source):
                    block = np.array(fake.source[at:at + BLOCKS[i % len(BLOCKS)]])
                    at, i = at + len(block), i + 1
                    if self.duplex:
                        out = np.full_like(block, np.nan)
                        self.callback(block, out, len(block), None, 0)
                        fake.played.append(out)
                    else:
                        self.callback(block, len(block), None, 0)
                _thread.interrupt_main()

            def stop(self):
                if self.thread is not None:
                    self.thread.join()
                self.active = False

            def close(self):
                self.closed = True

        class InputStream(Stream):
            duplex = False

        self.Stream, self.InputStream = Stream, InputStream

    def query_devices(self, device=None, kind=None):
        if device is None and kind is None:
            return "\n".join(f"  {i} {name}, ALSA (2 in, 2 out)" for i, name in enumerate(DEVICES))
        if isinstance(device, int) and not 0 <= device < len(DEVICES):
            raise self.PortAudioError(f"Error querying device {device}")
        if isinstance(device, str) and not any(device.lower() in name.lower() for name in DEVICES):
            raise ValueError(f"No {kind} device matching {device!r}")
        return {"name": DEVICES[0], "default_samplerate": float(RATE)}


def riff_sizes(path):
    """(RIFF size, file size, {chunk id: size}) of a WAV file, read from its header."""
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    chunks, at = {}, 12
    while at + 8 <= len(data):
        cid, size = struct.unpack("<4sI", data[at:at + 8])
        chunks[cid] = size
        at += 8 + size + (size & 1)
    return struct.unpack("<I", data[4:8])[0], len(data), chunks


@pytest.mark.parametrize("channels, subtype, to_device", [
    (1, "FLOAT", False),  # exact: the file holds the float samples
    (2, "PCM_16", False),  # channels apart, rounded to 16 bits
    (1, "FLOAT", True),  # played and recorded at once (a duplex stream)
])
def test_ctrl_c_leaves_the_whole_enhanced_recording(tmp_path, monkeypatch, capsys, channels, subtype, to_device):
    source = signal(RATE + 4321, channels)
    fake = FakeSoundDevice(source)
    monkeypatch.setitem(sys.modules, "sounddevice", fake)
    out = tmp_path / "live.wav"
    argv = ["--live", "--fast", "-o", str(out), "--subtype", subtype, "--channels", str(channels)]
    assert tool.main(argv + (["--output-device", "USB"] if to_device else [])) == 0
    assert fake.streams and all(s.closed for s in fake.streams)

    want = veq_audio.enhance(source, RATE, model=LIGHT)
    got, rate = sf.read(str(out), dtype="float32", always_2d=True)
    assert rate == RATE and got.shape == want.shape
    if subtype == "FLOAT":
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_allclose(got, np.clip(want, -1, 1), atol=1 / 32768 + 1e-7)
    riff, size, chunks = riff_sizes(out)
    assert riff == size - 8
    assert chunks[b"data"] == len(source) * channels * (4 if subtype == "FLOAT" else 2)

    latency = veq_audio.StreamingEnhancer(RATE, channels, model=LIGHT).latency
    if to_device:  # the device hears the same enhanced stream, `latency` samples late
        played = np.concatenate(fake.played)
        np.testing.assert_array_equal(played[latency:], want[:len(source) - latency])
    reported = 1000 * (DEVICE_LATENCY * (2 if to_device else 1) + latency / RATE)
    assert f"latency {reported:.1f} ms" in capsys.readouterr().out


@pytest.mark.parametrize("argv", [["--live", "-o", "x.wav"], ["--list-devices"]])
def test_without_the_extra_one_line_says_how_to_install_it(tmp_path, monkeypatch, capsys, argv):
    monkeypatch.setitem(sys.modules, "sounddevice", None)  # import fails
    monkeypatch.chdir(tmp_path)
    assert tool.main(argv) == 2
    err = capsys.readouterr().err.strip()
    assert err.count("\n") == 0 and 'pip install "veq_sdk[live]"' in err
    assert not (tmp_path / "x.wav").exists()


@pytest.mark.parametrize("option, value", [
    ("--input-device", "Nonexistent Mic"), ("--output-device", "Nonexistent Speaker"), ("--input-device", "7")])
def test_an_unknown_device_is_one_line(tmp_path, monkeypatch, capsys, option, value):
    fake = FakeSoundDevice(signal(100, 1))
    monkeypatch.setitem(sys.modules, "sounddevice", fake)
    out = tmp_path / "x.wav"
    extra = [] if option == "--output-device" else ["-o", str(out)]
    assert tool.main(["--live", option, value] + extra) == 2
    err = capsys.readouterr().err.strip()
    assert err.count("\n") == 0 and value in err and "--list-devices" in err
    assert not fake.streams and not out.exists()


def test_list_devices_prints_the_devices(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "sounddevice", FakeSoundDevice(signal(1, 1)))
    assert tool.main(["--list-devices"]) == 0
    listing = capsys.readouterr().out
    assert all(name in listing for name in DEVICES)


@pytest.mark.parametrize("argv, word", [
    (["--live", "in.wav", "out.wav"], "takes no INPUT"),
    (["in.wav", "out.wav", "--input-device", "USB"], "--input-device is for --live"),
    (["--live", "--channels", "0"], "--channels"),
    (["--live", "--rate", "0"], "outside 8000-192000"),
    (["in.wav", "out.wav", "--channels", "2"], "--channels is for --live"),
])
def test_live_usage_mistakes(capsys, argv, word):
    with pytest.raises(SystemExit) as e:
        tool.main(argv)
    assert e.value.code == 2 and word in capsys.readouterr().err


@pytest.mark.parametrize("puts", [
    [3, 4, 2, 5, 1],  # reads between puts cross the ring's end
    [8, 8, 8],  # exactly full each time
])
def test_ring_hands_over_every_frame_in_order_across_its_end(puts):
    from veq_cli.live import Ring

    ring, source, got, at = Ring(8, 2), np.arange(200, dtype=np.float32).reshape(-1, 2), [], 0
    for n in puts:
        ring.put(source[at:at + n])
        at += n
        got.append(ring.take())
    np.testing.assert_array_equal(np.concatenate(got), source[:at])
    assert ring.dropped == 0


def test_a_full_ring_drops_the_block_and_counts_it():
    from veq_cli.live import Ring

    ring = Ring(8, 1)
    ring.put(np.ones((6, 1), np.float32))
    ring.put(np.full((3, 1), 2, np.float32))  # 3 more do not fit: dropped whole, counted
    ring.put(np.full((2, 1), 3, np.float32))
    assert ring.dropped == 3
    np.testing.assert_array_equal(ring.take()[:, 0], [1] * 6 + [3] * 2)
