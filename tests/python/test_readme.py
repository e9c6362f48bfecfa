"""The README's usage examples run as written, with the shipped models and demo clip."""

import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import ROOT

sf = pytest.importorskip("soundfile")


def run_example(tmp_path, needle):
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    blocks = re.findall(r"```(\w*)\n(.*?)```", readme, re.S)
    example = next(code for lang, code in blocks if lang == "python" and needle in code)
    shutil.copytree(os.path.join(ROOT, "models"), tmp_path / "models")
    r = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_usage_example_runs_verbatim(tmp_path):
    run_example(tmp_path, "Model.from_file(\"models/enhancement-48k.veqmodel\")")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["build", "models"]  # nothing loose in the working folder
    got = sf.read(str(tmp_path / "build" / "enhanced.wav"), dtype="float32")[0]
    # The same as the enhance tool, which removes the delay and flushes the input's end, to the
    # last sample.
    tool = tmp_path / "tool.wav"
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "enhance.py"), str(tmp_path / "models/demo/noisy.wav"),
                        str(tool), "--model", str(tmp_path / "models/enhancement-48k.veqmodel"), "--level", "0.8", "-q"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    want = sf.read(str(tool), dtype="float32")[0]
    assert got.shape == want.shape == (sf.info(str(tmp_path / "models/demo/noisy.wav")).frames,)
    np.testing.assert_allclose(got, want, rtol=0, atol=1.5 / 32768)
    assert np.abs(got[-320:]).max() > 0  # the end is there, not silence


def test_analysis_example_runs_verbatim(tmp_path):
    out = run_example(tmp_path, "FileAnalyzer").splitlines()
    # The demo clip lasts 8 s: one five-second window from the file analyzer, then the streamed one.
    assert len(out) == 2 and all("noise" in line and "risk" in line for line in out)
