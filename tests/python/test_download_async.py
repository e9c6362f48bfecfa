import asyncio
import contextlib
import hashlib
import json
import os
import subprocess
import sys
import time

import pytest

import veq_sdk
from conftest import child_env
from ticker import Ticker

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CDN_SERVER = os.path.join(ROOT, "tests", "cpp", "downloader", "cdn_server.py")


def test_download_async_shape():
    assert veq_sdk.Model.download_async.__text_signature__ == "(model_id, download_dir)"


def test_argument_errors_are_raised_at_once():
    with pytest.raises(TypeError) as info:
        veq_sdk.Model.download_async(3, "/tmp")  # no loop needed to see this
    assert info.value.__notes__ == ["while processing 'model_id'"]
    with pytest.raises(TypeError) as info:
        veq_sdk.Model.download_async("m", b"/tmp")
    assert info.value.__notes__ == ["while processing 'download_dir'"]


def test_without_running_loop_raises_at_once(tmp_path):
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        veq_sdk.Model.download_async("sefra-l-16khz", tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_download_error_reaches_the_future(tmp_path):
    # A directory below a regular file cannot be created: the downloader fails before any network use.
    (tmp_path / "file").write_text("x")
    target = tmp_path / "file" / "models"
    with pytest.raises(veq_sdk.ModelDownloadError) as blocking:
        veq_sdk.Model.download("sefra-l-16khz", target)

    async def main():
        future = veq_sdk.Model.download_async("sefra-l-16khz", target)
        assert isinstance(future, asyncio.Future)
        return await future

    with pytest.raises(veq_sdk.ModelDownloadError) as info:
        asyncio.run(main())
    assert info.value.details == blocking.value.details
    assert info.value.message.startswith("Model download error: ")


@contextlib.contextmanager
def loopback_cdn(files, routes, hooks):
    """The loopback download server serving `routes` (see cdn_server.py), with the module pointed at it."""
    routes_file = files / "routes.json"
    port_file = files / "port"
    routes_file.write_text(json.dumps(routes))
    server = subprocess.Popen([sys.executable, CDN_SERVER, "--port-file", str(port_file), "--routes", str(routes_file),
                               "--log", str(files / "log"), "--timeout", "60"])
    try:
        deadline = time.monotonic() + 10
        while not port_file.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert port_file.exists(), "the loopback server did not start"
        url = f"http://127.0.0.1:{port_file.read_text()}/"
        hooks._set_download_base_url(url)
        yield url
    finally:
        hooks._set_download_base_url("")
        hooks._set_download_low_speed(0, 0)
        server.terminate()
        server.wait(timeout=10)


def model_routes(files, model, **file_response):
    """A manifest naming `model` as sefra-test-16khz, and the model file itself."""
    (files / "m7.veqmodel").write_bytes(model)
    manifest = {"models": {"sefra-test-16khz": {"versions": {"v7": {
        "file": "files/m7.veqmodel", "filename": "sefra-test-16khz.veqmodel",
        "checksum": hashlib.sha256(model).hexdigest()}}}}}
    return {
        "/manifest.json": [{"status": 200, "body": json.dumps(manifest),
                            "headers": [["Content-Type", "application/json"]]}],
        "/files/m7.veqmodel": [dict({"status": 200, "body_file": str(files / "m7.veqmodel")}, **file_response)],
    }


@pytest.fixture
def cdn(tmp_path, hooks):
    """The loopback download server with one model, for the test's duration."""
    files = tmp_path / "cdn"
    files.mkdir()
    model = b"model bytes " * 100
    with loopback_cdn(files, model_routes(files, model), hooks):
        yield tmp_path / "models", model


def test_download_async_against_loopback_server(cdn):
    target, model = cdn

    async def main():
        unknown = veq_sdk.Model.download_async("no-such-model", target)
        known = veq_sdk.Model.download_async("sefra-test-16khz", target)
        with pytest.raises(veq_sdk.ModelDownloadError) as info:
            await unknown
        return info.value, await known

    error, path = asyncio.run(main())
    with pytest.raises(veq_sdk.ModelDownloadError) as blocking:
        veq_sdk.Model.download("no-such-model", target)
    assert error.details == blocking.value.details
    assert "no-such-model" in error.details
    assert path == str(target / "sefra-test-16khz.veqmodel")
    assert veq_sdk.Model.download("sefra-test-16khz", target) == path
    with open(path, "rb") as f:
        assert f.read() == model


def test_download_dir_keeps_undecodable_bytes(cdn):
    target, model = cdn
    # "\udcff" stands for the byte 0xFF that is not valid UTF-8 (os.fsdecode's surrogate escape).
    target = target.parent / "models-\udcff"
    path = veq_sdk.Model.download("sefra-test-16khz", target)
    assert path == str(target / "sefra-test-16khz.veqmodel")
    assert os.fsencode(target).endswith(b"models-\xff")
    assert os.listdir(os.fsencode(target.parent)).count(b"models-\xff") == 1
    with open(path, "rb") as f:
        assert f.read() == model
    # A failure names such a folder readably.
    (target.parent / "file-\udcff").write_bytes(b"")
    with pytest.raises(veq_sdk.ModelDownloadError) as failed:
        veq_sdk.Model.download("sefra-test-16khz", target.parent / "file-\udcff")
    assert "file-\ufffd" in failed.value.details
    # A surrogate that names no byte cannot be a path.
    with pytest.raises(UnicodeEncodeError) as info:
        veq_sdk.Model.download("sefra-test-16khz", str(target.parent / "x\ud800"))
    assert info.value.__notes__ == ["while processing 'download_dir'"]


def test_stalled_server_fails_without_holding_the_interpreter(tmp_path, hooks):
    files = tmp_path / "cdn"
    files.mkdir()
    # The server's own bound on the stall (20 s) is far beyond the limit set below.
    routes = model_routes(files, os.urandom(100_000), stall_after=1000, stall=20)
    with loopback_cdn(files, routes, hooks):
        hooks._set_download_low_speed(1024, 1)
        with Ticker() as ticker, pytest.raises(veq_sdk.ModelDownloadError) as info:
            veq_sdk.Model.download("sefra-test-16khz", tmp_path / "models")
    assert "too slow" in info.value.details
    assert info.value.details.startswith("Failed to download model file: ")
    # Other threads ran throughout the download.
    assert ticker.inner_ticks >= 10
    assert os.listdir(tmp_path / "models") == [".manifest-cache.json"]


CANCELLED_DOWNLOAD_SCRIPT = """
import asyncio, sys, time
import veq_sdk
veq_sdk._set_download_base_url(sys.argv[1])
async def main():
    try:
        await asyncio.wait_for(veq_sdk.Model.download_async("sefra-test-16khz", sys.argv[2]), 0.5)
    except asyncio.TimeoutError:
        print("cancelled", flush=True)
asyncio.run(main())
"""


def test_cancelled_download_async_does_not_delay_exit(tmp_path, hooks):
    files = tmp_path / "cdn"
    files.mkdir()
    # Stalls for longer than interpreter exit waits for the runtime's threads (10 s).
    routes = model_routes(files, os.urandom(100_000), stall_after=1000, stall=30)
    with loopback_cdn(files, routes, hooks) as url:
        started = time.monotonic()
        done = subprocess.run([sys.executable, "-c", CANCELLED_DOWNLOAD_SCRIPT, url, str(tmp_path / "m")],
                              env=child_env(), capture_output=True, text=True, timeout=60)
        elapsed = time.monotonic() - started
    assert done.returncode == 0, done.stderr
    assert done.stdout == "cancelled\n"
    # The transfer stops within about a second of the cancellation; exit does not wait out the stall.
    assert elapsed < 8, elapsed
