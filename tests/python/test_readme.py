"""The README's usage examples run as written, with the shipped models and demo clip."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

pytest.importorskip("soundfile")


def run_example(tmp_path, needle):
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    blocks = re.findall(r"```(\w*)\n(.*?)```", readme, re.S)
    example = next(code for lang, code in blocks if lang == "python" and needle in code)
    shutil.copytree(os.path.join(ROOT, "models"), tmp_path / "models")
    r = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_usage_example_runs_verbatim(tmp_path):
    run_example(tmp_path, "Model.from_file(\"models/enhancement.veqmodel\")")
    import soundfile as sf
    assert sf.info(str(tmp_path / "enhanced.wav")).samplerate == 16000


def test_analysis_example_runs_verbatim(tmp_path):
    out = run_example(tmp_path, "FileAnalyzer").splitlines()
    # The demo clip lasts 8 s: one five-second window from the file analyzer, then the streamed one.
    assert len(out) == 2 and all("noise" in line and "risk" in line for line in out)
