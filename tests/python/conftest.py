import contextlib
import fcntl
import json
import os
import pty
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

import veq_cli
import veq_sdk
import veqtools
from veqtools.veqmodel import (ContainerOptions, ModelSection, Passthrough, example_metadata, example_stft,
                               random_network, write_model)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def child_env(env=None):
    """The environment (os.environ, or `env`) for a child interpreter that imports what the tests do:
    the tools and models packages, the module under test, the development package and this folder's
    helpers."""
    env = dict(os.environ if env is None else env)
    paths = [os.path.dirname(os.path.dirname(os.path.abspath(veq_cli.__file__))),
             os.path.dirname(os.path.abspath(veq_sdk.__file__)),
             os.path.dirname(os.path.dirname(os.path.abspath(veqtools.__file__))), os.path.dirname(__file__)]
    env["PYTHONPATH"] = os.pathsep.join(paths + [p for p in [env.get("PYTHONPATH")] if p])
    return env


def tool_command(name: str) -> list[str]:
    """The command line of a tool (veq_cli's enhance or analyze) as the tests run it; with
    env=child_env() it imports the same packages as the tests."""
    return [sys.executable, "-m", f"veq_cli.{name}"]



# Which module the tests run against. `python3 -m pytest` without PYTHONPATH imports whatever
# veq_sdk is installed, which may be older than the sources: the tests would then pass or fail on
# code that is no longer there. The header names the file, and the run stops when a C++ source or
# build file is newer than it (VEQ_ALLOW_STALE_MODULE=1 runs anyway).
def _newest_source():
    newest, newest_path = 0.0, None
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in files:
            if name.endswith((".cc", ".h", ".txt", ".cmake", ".map")):
                path = os.path.join(folder, name)
                mtime = os.stat(path).st_mtime
                if mtime > newest:
                    newest, newest_path = mtime, path
    return newest, newest_path


def pytest_report_header(config):
    return f"veq_sdk module: {veq_sdk.__file__}"


def pytest_configure(config):
    config.addinivalue_line("markers", "hooks: needs the module's private test hooks (run with -m hooks against "
                                       "a build that has them)")
    config.addinivalue_line("markers", "pipewire: runs a private PipeWire daemon and session manager (scripts/test "
                                       "gives it a stage of its own)")


def pytest_collection_modifyitems(config, items):
    """Marks `hooks` every test that needs the private hooks, by fixture or by its skip reason, so that a
    run against the hooks build can take just those (-m hooks): the others run against the wheel."""
    for item in items:
        skips = item.iter_markers("skipif")
        if "hooks" in item.fixturenames or any("VEQ_PYTHON_TEST_HOOKS" in m.kwargs.get("reason", "") for m in skips):
            item.add_marker(pytest.mark.hooks)


def pytest_sessionstart(session):
    if os.environ.get("VEQ_ALLOW_STALE_MODULE") == "1":
        return
    newest, path = _newest_source()
    if path is not None and newest > os.stat(veq_sdk.__file__).st_mtime:
        pytest.exit(f"veq_sdk was imported from {veq_sdk.__file__}, which is older than {os.path.relpath(path, ROOT)}: "
                    "rebuild it (README, 'Run one test'), or set VEQ_ALLOW_STALE_MODULE=1", returncode=3)

@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    """Model files written by the test-side writer: valid ones and ones broken on purpose."""
    d = tmp_path_factory.mktemp("models")
    enh = ModelSection(id="sefra-test-16khz", network=Passthrough(),
                       metadata=example_metadata("enhancement", example_stft(16000, 320, 160)))
    write_model(str(d / "valid_16k.veqmodel"), enh)
    write_model(str(d / "fixed_rate.veqmodel"),
                ModelSection(id="fixed", network=Passthrough(), metadata=example_metadata("fixed_rate_enhancement")))
    write_model(str(d / "version_9.veqmodel"), enh, ContainerOptions(format_version=9))
    write_model(str(d / "rate_zero.veqmodel"),
                ModelSection(id="zero", network=Passthrough(), metadata=example_metadata("vad", example_stft(0, 320, 160))))
    data = bytearray((d / "valid_16k.veqmodel").read_bytes())
    data[-1] ^= 0xFF  # under the body checksum
    (d / "bad_body_crc.veqmodel").write_bytes(bytes(data))
    (d / "empty.veqmodel").write_bytes(b"")
    return d


@pytest.fixture(scope="module")
def cluster():
    """A Dask LocalCluster of two worker processes, for the folder tools' --dask."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  worker_dashboard_address=None, silence_logs=40) as c:
        yield c


@contextlib.contextmanager
def dask_processes(folder, workers: int = 2, env=None, python: str = sys.executable):
    """A Dask scheduler and `workers` worker processes started as processes of their own on
    127.0.0.1, as the README's recipe starts them (`env`: theirs, child_env() by default; `python`:
    the interpreter they run on); yields the scheduler's address."""
    distributed = pytest.importorskip("distributed")
    env = child_env() if env is None else env
    address_file = os.path.join(folder, "scheduler.json")
    log = open(os.path.join(folder, "cluster.log"), "w")
    started = [subprocess.Popen([python, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                 "--port", "0", "--no-dashboard", "--scheduler-file", address_file],
                                env=env, stdout=log, stderr=subprocess.STDOUT)]
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(address_file):
            assert started[0].poll() is None and time.monotonic() < deadline, open(log.name).read()
            time.sleep(0.1)
        time.sleep(0.1)  # written whole by now
        with open(address_file) as f:
            address = json.load(f)["address"]
        if workers:
            started.append(subprocess.Popen(
                [python, "-m", "distributed.cli.dask_worker", address, "--nworkers", str(workers),
                 "--nthreads", "1", "--no-dashboard", "--host", "127.0.0.1"],
                env=env, stdout=log, stderr=subprocess.STDOUT))
            with distributed.Client(address, timeout=60) as client:
                client.wait_for_workers(workers, timeout=120)
        yield address
    finally:
        for p in reversed(started):
            p.terminate()
        for p in reversed(started):
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        log.close()


@pytest.fixture(scope="session")
def model_16k(model_dir):
    return veq_sdk.Model.from_file(str(model_dir / "valid_16k.veqmodel"))


@pytest.fixture(scope="session")
def model_48k(model_dir):
    return veq_sdk.Model.from_file(str(model_dir / "fixed_rate.veqmodel"))


@pytest.fixture
def hooks():
    """Private test hooks, present only in builds configured with VEQ_PYTHON_TEST_HOOKS=ON."""
    if not hasattr(veq_sdk, "_hold_borrow"):
        pytest.skip("module built without VEQ_PYTHON_TEST_HOOKS")
    return veq_sdk


@pytest.fixture(scope="session")
def processing_models(tmp_path_factory):
    """Models for processors and VADs: a DeepFilterNet enhancement model and a DfnVad model with
    seeded random weights, a passthrough enhancement model and an analysis model, all at 16 kHz."""
    d = tmp_path_factory.mktemp("processing_models")
    stft = example_stft(16000, 320, 160)
    sections = {
        "dfn": ModelSection(id="dfn-test-16khz", network=random_network("dfn"),
                            metadata=example_metadata("enhancement", stft)),
        "dfn_vad": ModelSection(id="vad-test-16khz", network=random_network("dfn_vad"),
                                metadata=example_metadata("vad", stft)),
        "passthrough": ModelSection(id="pass-test-16khz", network=Passthrough(),
                                    metadata=example_metadata("enhancement", stft)),
        "analysis": ModelSection(id="analysis-test-16khz", network=Passthrough(),
                                 metadata=example_metadata("analysis", stft)),
    }
    models = {}
    for name, section in sections.items():
        write_model(str(d / f"{name}.veqmodel"), section)
        models[name] = veq_sdk.Model.from_file(str(d / f"{name}.veqmodel"))
    return models


def write_enhancement_models(folder, tag: str, seed: int) -> dict:
    """Model files for the tools' tests, written into `folder`: a DeepFilterNet enhancement model and
    a DfnVad model with seeded random weights and a passthrough, all at 16 kHz (ids "<kind>-<tag>-16khz")."""
    stft = example_stft(16000, 320, 160)
    sections = {
        "dfn": ModelSection(id=f"dfn-{tag}-16khz", network=random_network("dfn", seed=seed),
                            metadata=example_metadata("enhancement", stft)),
        "passthrough": ModelSection(id=f"pass-{tag}-16khz", network=Passthrough(),
                                    metadata=example_metadata("enhancement", stft)),
        "vad": ModelSection(id=f"vad-{tag}-16khz", network=random_network("dfn_vad", seed=seed),
                            metadata=example_metadata("vad", stft)),
    }
    paths = {}
    for name, section in sections.items():
        paths[name] = folder / f"{name}.veqmodel"
        write_model(str(paths[name]), section)
    return paths


def interrupted_run(code: str, ready: str, env=None) -> tuple[int, str, str]:
    """Runs `code` in a child interpreter and sends it SIGINT half a second after it printed the line
    `ready`; returns its exit status, the rest of its stdout and its stderr. The test fails when the
    child does not end within 30 s of the signal."""
    # faulthandler: a child that hangs is stopped with SIGABRT, which prints where each thread was.
    # The child starts with Ctrl-C at its default, as from a terminal: a shell that runs the tests in
    # the background ignores SIGINT, and an interpreter that inherits that never sees Ctrl-C.
    with subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=child_env(env),
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as p:
        try:
            assert p.stdout.readline() == ready + "\n"
            time.sleep(0.5)  # well into what follows the line
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGABRT)
            try:
                out, err = p.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
            pytest.fail(f"the child ignored Ctrl-C; its output:\n{out}\nits threads:\n{err}")
    return p.returncode, out, err


def run_on_terminal(args: list[str]) -> tuple[int, str, bytes]:
    """Runs a command with stderr on a terminal of 24x100 (stdout a pipe); returns its exit status,
    stdout and everything written to the terminal."""
    main, secondary = pty.openpty()
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal's size
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=secondary, env=child_env()) as p:
        os.close(secondary)
        seen = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal closes with the process
                break
            if not chunk:
                break
            seen += chunk
        stdout = p.stdout.read().decode()
    os.close(main)
    return p.returncode, stdout, seen
