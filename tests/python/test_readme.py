"""The README's usage examples run as written, with the shipped models and demo clip."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import veq_models
from conftest import ROOT, child_env, tool_command

sf = pytest.importorskip("soundfile")


def run_example(tmp_path, needle):
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    blocks = re.findall(r"```(\w*)\n(.*?)```", readme, re.S)
    example = next(code for lang, code in blocks if lang == "python" and needle in code)
    r = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                       env=child_env())
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_usage_example_runs_verbatim(tmp_path):
    run_example(tmp_path, "veq_models.default(\"enhancement\")")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["enhanced.wav"]  # nothing else in the working folder
    got = sf.read(str(tmp_path / "enhanced.wav"), dtype="float32")[0]
    # The same as the enhance tool with its defaults, which removes the delay and flushes the
    # input's end, to the last sample.
    tool = tmp_path / "tool.wav"
    r = subprocess.run([*tool_command("enhance"), veq_models.demo_clip(), str(tool), "-q"],
                       capture_output=True, text=True, timeout=120, env=child_env())
    assert r.returncode == 0, r.stderr
    want = sf.read(str(tool), dtype="float32")[0]
    assert got.shape == want.shape == (sf.info(veq_models.demo_clip()).frames,)
    np.testing.assert_allclose(got, want, rtol=0, atol=1.5 / 32768)
    assert np.abs(got[-320:]).max() > 0  # the end is there, not silence


def test_live_example_gives_the_first_example_output(tmp_path):
    run_example(tmp_path, "StreamingEnhancer(rate)")
    run_example(tmp_path, "veq_models.default(\"enhancement\")")
    got = sf.read(str(tmp_path / "live.wav"), dtype="float32")[0]
    want = sf.read(str(tmp_path / "enhanced.wav"), dtype="float32")[0]
    # The same samples, aligned and as long, but for the last bit: the first example leaves the
    # conversion to 16 bits to libsndfile, which rounds down, where the stream rounds to nearest.
    assert got.shape == want.shape == (sf.info(veq_models.demo_clip()).frames,)
    np.testing.assert_allclose(got, want, rtol=0, atol=1.5 / 32768)
    assert np.abs(got[-320:]).max() > 0


def test_analysis_example_runs_verbatim(tmp_path):
    out = run_example(tmp_path, "FileAnalyzer").splitlines()
    # The demo clip lasts 8 s: one five-second window from the file analyzer, then the streamed one.
    assert len(out) == 2 and all("noise" in line and "risk" in line for line in out)
