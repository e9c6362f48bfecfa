"""The wheel alone, as a new user gets it: its commands, models and the README's first example, run
from a virtual environment that has only the wheel (with its extras) installed, outside the checkout.

Runs when VEQ_WHEEL_VENV names such an environment (scripts/test makes one:
pip install --only-binary=:all: "veq_sdk-*.whl[dask]"); skipped otherwise."""

import glob
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import plugin_files
from conftest import ROOT, dask_processes

sf = pytest.importorskip("soundfile")

VENV = os.environ.get("VEQ_WHEEL_VENV")
pytestmark = pytest.mark.skipif(not VENV, reason="VEQ_WHEEL_VENV names no environment with the wheel installed")


def venv_env():
    """Nothing of the checkout on the path: what the venv has installed is all there is."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VEQ_PLUGIN_BUNDLE")}
    env["PATH"] = os.pathsep.join([os.path.join(VENV, "bin"), env["PATH"]])
    return env


def venv_run(*args, cwd, timeout=300):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=venv_env(), capture_output=True, text=True,
                          timeout=timeout)


def demo_clip():
    r = venv_run(os.path.join(VENV, "bin", "python"), "-c", "import veq_models; print(veq_models.demo_clip())",
                 cwd="/")
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_commands_run_from_the_wheel_alone(tmp_path):
    clip = demo_clip()
    # The wheel's own copy, not the checkout's (the venv may lie inside the checkout, under build/).
    assert os.path.commonpath([os.path.realpath(clip), os.path.realpath(VENV)]) == os.path.realpath(VENV), clip
    noisy = tmp_path / "noisy.wav"
    noisy.write_bytes(open(clip, "rb").read())
    r = venv_run("veq-enhance", "noisy.wav", "clean.wav", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "model 'enhancement-48k-q8'" in r.stdout and sf.info(str(tmp_path / "clean.wav")).frames == sf.info(clip).frames
    r = venv_run("veq-analyze", "clean.wav", "--csv", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.startswith("start,end,risk_score"), r.stderr
    # A file of 48 kHz is scored by the full-band model, which the wheel carries too.
    sf.write(str(tmp_path / "clean48.wav"), np.repeat(sf.read(str(tmp_path / "clean.wav"), dtype="float32")[0], 3), 48000)
    r = venv_run("veq-analyze", "clean48.wav", "--json", cwd=tmp_path)
    assert r.returncode == 0 and json.loads(r.stdout)["model"] == "analysis-24k", r.stderr
    r = venv_run("python", "-m", "veq_models", cwd=tmp_path)
    assert [line.split("\t")[0] for line in r.stdout.splitlines()] == [
        "enhancement-48k-q8", "enhancement-q8", "deepfilternet3-vad-q8", "analysis", "analysis-24k"]
    r = venv_run("python", "-c", "import veq_models; print(veq_models.default('vad'))", cwd=tmp_path)
    assert r.stdout.strip() == "deepfilternet3-vad-q8", r.stderr
    r = venv_run("veq-enhance", "noisy.wav", "fast.wav", "--fast", cwd=tmp_path)
    assert r.returncode == 0 and "model 'enhancement-q8'" in r.stdout, r.stderr
    # The float32 originals stay in the checkout: asking for one says so in one line.
    r = venv_run("veq-enhance", "noisy.wav", "f32.wav", "--model", "enhancement-48k", cwd=tmp_path)
    assert r.returncode == 1 and len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert "model 'enhancement-48k' (enhancement-48k.veqmodel) is not installed" in r.stderr


def test_wheel_stays_under_its_size_cap():
    """What a user downloads: the module, the libraries it links, the audio plugin and the default
    models (22.2 MB; README says why the cap is where it is)."""
    wheel = os.environ.get("VEQ_WHEEL")
    if not wheel:
        pytest.skip("VEQ_WHEEL names no built wheel")
    assert os.path.getsize(wheel) < 22_750_000, os.path.getsize(wheel)


def test_plugin_installs_from_the_wheel_alone(tmp_path):
    """`veq-plugin install` from the plain wheel: its own plugin files, copied out of the wheel, load
    in a host and need nothing auditwheel put beside the module (no run path into veq_sdk.libs)."""
    home = tmp_path / "home"
    r = venv_run("veq-plugin", "install", "--prefix", home, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    ladspa = home / ".ladspa" / "libveq_plugin.so"
    shipped = glob.glob(os.path.join(VENV, "lib", "python*", "site-packages", "veq_plugin", "veq.lv2", ladspa.name))
    assert len(shipped) == 1 and open(shipped[0], "rb").read() == ladspa.read_bytes(), shipped
    assert plugin_files.Ladspa(ladspa).labels() == ["veq_denoise_mono", "veq_denoise_stereo"]
    r = venv_run("veq-plugin", "uninstall", "--prefix", home, cwd=tmp_path)
    assert r.returncode == 0 and not home.exists(), r.stdout + r.stderr
    if shutil.which("readelf") is None:
        pytest.skip("readelf not installed (binutils, bash scripts/setup): the plugin's dependencies are unchecked")
    dynamic = subprocess.run(["readelf", "-d", shipped[0]], capture_output=True, text=True, check=True).stdout
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic
    needed = set(re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic))
    assert needed <= {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6", "ld-linux-x86-64.so.2"}, needed


@pytest.mark.parametrize("needle,output", [("veq_models", "enhanced.wav"), ("StreamingEnhancer", "live.wav")],
                         ids=["first", "live"])
def test_readme_examples_run_from_the_wheel_alone(tmp_path, needle, output):
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    example = next(code for code in re.findall(r"```python\n(.*?)```", readme, re.S) if needle in code)
    r = venv_run("python", "-c", example, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sf.info(str(tmp_path / output)).frames == sf.info(demo_clip()).frames


def test_dask_recipe_from_the_wheel_alone(tmp_path):
    """`dask scheduler` and `dask worker` of the venv, started on their own, run the folder tools."""
    src = tmp_path / "in"
    src.mkdir()
    for name in ("a.wav", "b.wav"):
        (src / name).write_bytes(open(demo_clip(), "rb").read())
    with dask_processes(tmp_path, workers=2, env=venv_env(), python=os.path.join(VENV, "bin", "python")) as address:
        r = venv_run("veq-enhance", src, tmp_path / "out", "--dask", address, cwd=tmp_path)
        assert r.returncode == 0 and "2 enhanced" in r.stdout, r.stdout + r.stderr
        r = venv_run("veq-analyze", src, tmp_path / "scores.csv", "--dask", address, cwd=tmp_path)
        assert r.returncode == 0 and "2 analysed" in r.stdout, r.stdout + r.stderr
