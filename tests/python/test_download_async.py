import asyncio
import hashlib
import json
import os
import subprocess
import sys
import time

import pytest

import veq_sdk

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


@pytest.fixture
def cdn(tmp_path, hooks):
    """The loopback download server, with the module pointed at it for the test's duration."""
    files = tmp_path / "cdn"
    files.mkdir()
    routes = files / "routes.json"
    port_file = files / "port"
    model = b"model bytes " * 100
    (files / "m7.veqmodel").write_bytes(model)
    manifest = {"models": {"sefra-test-16khz": {"versions": {"v7": {
        "file": "files/m7.veqmodel", "filename": "sefra-test-16khz.veqmodel",
        "checksum": hashlib.sha256(model).hexdigest()}}}}}
    routes.write_text(json.dumps({
        "/manifest.json": [{"status": 200, "body": json.dumps(manifest),
                            "headers": [["Content-Type", "application/json"]]}],
        "/files/m7.veqmodel": [{"status": 200, "body_file": str(files / "m7.veqmodel")}],
    }))
    server = subprocess.Popen([sys.executable, CDN_SERVER, "--port-file", str(port_file), "--routes", str(routes),
                               "--log", str(files / "log"), "--timeout", "60"])
    try:
        deadline = time.monotonic() + 10
        while not port_file.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert port_file.exists(), "the loopback server did not start"
        hooks._set_download_base_url(f"http://127.0.0.1:{port_file.read_text()}/")
        yield tmp_path / "models", model
    finally:
        hooks._set_download_base_url("")
        server.terminate()
        server.wait(timeout=10)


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
