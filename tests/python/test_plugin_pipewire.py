"""The noise-suppressed microphone in a real PipeWire graph: the drop-in `veq-plugin install` writes,
loaded by a private PipeWire daemon (dummy driver, quantum 1024, 48 kHz) with WirePlumber on a
private D-Bus session. A virtual source stands for the microphone: pw-play plays a noisy clip into
it, pw-record records the noise-suppressed source. The recording must be the plugin's output as the
test's own LADSPA host computes it offline, at one constant delay, within 16-bit rounding.

Every process is started in its own process group and stopped by that group's id; sockets live in
a private XDG_RUNTIME_DIR (nothing leaves the machine). Skipped, in one line, without PipeWire."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pytest

import plugin_files
import veq_plugin
from veq_plugin import cli

sf = pytest.importorskip("soundfile")

pytestmark = pytest.mark.pipewire

TOOLS = ("pipewire", "wireplumber", "dbus-run-session", "pw-play", "pw-record", "pw-link")
RATE, QUANTUM = 48000, 1024
MIC = "veq_test_mic"
PLAYER = "veq_test_play"
# The whole stage stays within this, each wait within what is left of it.
BUDGET_SECONDS = 120
# Runs of the clip before dropped cycles count as a failure (see the test).
ATTEMPTS = 5
TOLERANCE = 1 / 32768  # 16-bit rounding
# The clients' turn comes from their main loops: ahead of the machine's other work where allowed
# (nice says so in the log, and runs them anyway, where it is not).
BOOST = ("nice", "-n", "-10")

# The test graph beside the installed drop-in: a fixed clock, and a virtual source that pw-play
# feeds and the session manager takes as the default source (the microphone the drop-in captures).
TEST_CONF = f"""
context.properties = {{
    default.clock.rate          = {RATE}
    default.clock.allowed-rates = [ {RATE} ]
    default.clock.quantum       = {QUANTUM}
    default.clock.min-quantum   = {QUANTUM}
    default.clock.max-quantum   = {QUANTUM}
}}
context.objects = [
    {{ factory = adapter
      args = {{
        factory.name     = support.null-audio-sink
        node.name        = "{MIC}"
        media.class      = Audio/Source/Virtual
        audio.position   = [ MONO ]
        priority.session = 5000
      }}
    }}
]
"""


class Deadline:
    def __init__(self, seconds: float):
        self.end = time.monotonic() + seconds

    def left(self, cap: float | None = None) -> float:
        left = self.end - time.monotonic()
        if left <= 0:
            pytest.fail(f"the PipeWire stage took more than {BUDGET_SECONDS} s")
        return left if cap is None else min(cap, left)


class Graph:
    """The daemon, its session manager and the clients, each in a process group of its own."""

    def __init__(self, tmp: Path, home: Path, deadline: Deadline):
        run = tmp / "run"
        run.mkdir(mode=0o700)
        self.logs = tmp / "logs"
        self.logs.mkdir()
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LANG": "C.UTF-8",
                    "XDG_RUNTIME_DIR": str(run), "XDG_CONFIG_HOME": str(home / ".config"),
                    "XDG_STATE_HOME": str(tmp / "state"), "XDG_DATA_HOME": str(home / ".local" / "share")}
        self.socket = run / "pipewire-0"
        self.deadline = deadline
        self.procs: list[subprocess.Popen] = []

    def start(self, name: str, *args: str) -> subprocess.Popen:
        log = open(self.logs / f"{name}.log", "wb")
        p = subprocess.Popen(list(args), env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
        log.close()
        self.procs.append(p)
        return p

    def run(self, *args: str, timeout: float = 10) -> subprocess.CompletedProcess:
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                              timeout=self.deadline.left(timeout))

    def wait_for(self, what: str, ready, timeout: float = 20) -> None:
        end = time.monotonic() + self.deadline.left(timeout)
        while not ready():
            if time.monotonic() > end:
                pytest.fail(f"PipeWire: no {what} after {timeout:.0f} s\n{self.log_tails()}")
            time.sleep(0.05)

    def links(self) -> str:
        return self.run("pw-link", "--links").stdout

    def log_tails(self) -> str:
        return "\n".join(f"-- {p.name}:\n" + "\n".join(p.read_text(errors="replace").splitlines()[-15:])
                         for p in sorted(self.logs.iterdir()))

    @staticmethod
    def stop(p: subprocess.Popen, sig=signal.SIGTERM) -> None:
        """Ends the process group `p` leads (dbus-run-session's bus and child included)."""
        if p.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, sig)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=5)
        with contextlib.suppress(ProcessLookupError):  # what the leader left in its group
            os.killpg(p.pid, signal.SIGKILL)

    def close(self) -> None:
        for p in reversed(self.procs):
            self.stop(p)


@pytest.fixture
def graph(tmp_path, monkeypatch):
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        pytest.skip(f"PipeWire stage not run: {', '.join(missing)} not installed (bash scripts/setup)")
    bundle = plugin_files.bundle()
    if bundle is None:
        pytest.skip(plugin_files.NO_BUNDLE)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv(veq_plugin.BUNDLE_ENV, str(bundle))
    assert cli.main(["install", "--prefix", str(home)]) == 0
    (home / ".config" / "pipewire" / "pipewire.conf.d" / "10-veq-test.conf").write_text(TEST_CONF)
    g = Graph(tmp_path, home, Deadline(BUDGET_SECONDS))
    try:
        g.start("pipewire", *BOOST, "pipewire")
        g.wait_for("daemon socket", g.socket.exists)
        g.start("wireplumber", "dbus-run-session", "--", "wireplumber")
        # The session manager links the drop-in's capture side to the default source: the test's.
        g.wait_for(f"link from {MIC} to the drop-in's capture",
                   lambda: f"{MIC}:capture_MONO\n  |-> capture.{veq_plugin.SOURCE_NODE}:input_MONO" in g.links())
        yield g
    finally:
        g.close()


def noisy_clip(seconds: float) -> np.ndarray:
    """Speech-like noisy audio at RATE, as 16-bit samples (what pw-play reads exactly)."""
    import veq_models

    clip, rate = sf.read(veq_models.demo_clip(), dtype="float32")
    clip = np.repeat(clip, RATE // rate)[: int(seconds * RATE)]
    return np.round(clip * 32767).astype(np.int16)


def best_alignment(recorded: np.ndarray, reference: np.ndarray) -> int:
    """The lag at which `reference` best matches `recorded` (recorded[n] ~ reference[n - lag])."""
    n = 1 << int(np.ceil(np.log2(len(recorded) + len(reference))))
    corr = np.fft.irfft(np.fft.rfft(recorded, n) * np.conj(np.fft.rfft(reference, n)), n)
    return int(np.argmax(corr[: len(recorded)]))


def play_and_record(graph: Graph, played: Path, seconds: float, recording: Path) -> np.ndarray:
    """Records the noise-suppressed source while pw-play plays `played` into the test's microphone.
    Each recording starts the drop-in's chain afresh: when the last recorder leaves, its stream
    pauses and PipeWire re-activates the plugin."""
    recorder = graph.start("pw-record", *BOOST, "pw-record", "--target", veq_plugin.SOURCE_NODE, "--rate", str(RATE),
                           "--channels", "1", "--format", "f32", str(recording))
    graph.wait_for("recording link", lambda: f"{veq_plugin.SOURCE_NODE}:capture_MONO\n  |-> pw-record" in graph.links())
    # The session manager links playback streams only to sinks: the player is linked to the
    # virtual source's input by hand, and starts when it is.
    player = graph.start("pw-play", *BOOST, "pw-play", "-P", f"{{ node.name = {PLAYER} node.autoconnect = false }}",
                         str(played))
    graph.wait_for("player link", lambda: graph.run("pw-link", f"{PLAYER}:output_MONO",
                                                    f"{MIC}:input_MONO").returncode == 0)
    player.wait(timeout=graph.deadline.left(seconds + 20))
    assert player.returncode == 0, graph.log_tails()
    time.sleep(0.5)  # the plugin's latency and a few cycles of the tail
    recorder.send_signal(signal.SIGINT)
    recorder.wait(timeout=graph.deadline.left(10))  # its status on SIGINT is 1: the file tells
    graph.wait_for("recorder gone", lambda: "pw-record" not in graph.links())
    recorded, rate = sf.read(str(recording), dtype="float32")
    assert rate == RATE and recorded.ndim == 1, (rate, recorded.shape)
    return recorded


class Match(NamedTuple):
    error: float  # the largest difference from the offline output
    exact: int  # recorded samples before the first that differs by more than 16-bit rounding
    silence: int  # the silence the plugin ran on before the clip
    start: int  # where the recording begins in the offline output
    span: int  # samples compared


def match(host: plugin_files.Ladspa, played: np.ndarray, recorded: np.ndarray) -> Match:
    """The recording against the plugin's output offline, at the best alignment.

    The plugin ran from the cycle the recording began: on the virtual source's silence until the
    player started, then the clip, then silence again. How long the first silence lasted is found
    from the recording; its length matters beyond the shift (the processor's state runs on through
    it), so the offline run gets the same silence in front, in whole cycles."""
    label = veq_plugin.LADSPA_LABELS["mono"]
    rough, _ = host.run(label, played, RATE)
    lead = best_alignment(recorded, rough)
    tried = []
    for silence in sorted({max(0, lead + k * QUANTUM) for k in range(-2, 3)}):
        offline, _ = host.run(label, np.concatenate([np.zeros(silence, np.float32), played,
                                                     np.zeros(len(recorded), np.float32)]), RATE)
        offline = offline[: len(recorded) + 4 * QUANTUM]
        start = best_alignment(offline, recorded)  # offline[n] ~ recorded[n - start]
        span = min(len(recorded), len(offline) - start)
        diff = np.abs(offline[start:start + span] - recorded[:span])
        off = np.flatnonzero(diff > TOLERANCE)
        tried.append(Match(float(diff.max()), int(off[0]) if len(off) else span, silence, start, span))
    return min(tried)


def test_noise_suppressed_microphone_records_the_plugins_output(graph, tmp_path):
    # A second of silence, then the clip, in whole cycles (pw-play drops a last part-filled buffer).
    # The player's first cycles may come late, which the graph fills with silence: in the leading
    # silence that only lengthens it, and the comparison finds how long it was.
    lead = np.zeros(RATE // QUANTUM * QUANTUM, np.int16)
    clip = noisy_clip(4.0)[: int(4.0 * RATE) // QUANTUM * QUANTUM]
    played = tmp_path / "played.wav"
    sf.write(str(played), np.concatenate([lead, clip]), RATE, subtype="PCM_16")
    played_f = np.concatenate([lead, clip]).astype(np.float32) / 32768
    host = plugin_files.Ladspa(plugin_files.bundle() / veq_plugin.PLUGIN_FILE)
    assert host.run(veq_plugin.LADSPA_LABELS["mono"], np.zeros(1, np.float32), RATE)[1] == RATE * 40 // 1000

    attempts = []
    for attempt in range(ATTEMPTS):
        recorded = play_and_record(graph, played, len(played_f) / RATE, tmp_path / f"recorded{attempt}.wav")
        m = match(host, played_f, recorded)
        attempts.append(m)
        # Where the clip's output begins and ends in the recording (the latency is within the cycles).
        onset, end = m.silence + len(lead) - m.start, m.silence + len(played_f) + 2 * QUANTUM - m.start
        # One constant delay over the whole recording, equal to the offline output within 16-bit
        # rounding, with the clip and the plugin's latency all in it.
        if m.error <= TOLERANCE and m.span >= end:
            print(f"runs (one that dropped a cycle is run again): {attempts}")
            break
        # Exact into the clip, then off: a cycle the loaded machine dropped (a client that missed its
        # turn) shifts all that follows, as early as the clip's first cycle. Another run tells: a
        # fault of the plugin's own shows in every run, and a mismatch before the clip fails at once.
        assert m.exact > onset, f"the recording is not the plugin's output: {m}"
    else:
        pytest.fail(f"every run broke off after a dropped cycle: {attempts}")
