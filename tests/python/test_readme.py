"""The README's usage example runs as written, with the shipped model and demo clip."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

pytest.importorskip("soundfile")


def test_usage_example_runs_verbatim(tmp_path):
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    blocks = re.findall(r"```(\w*)\n(.*?)```", readme, re.S)
    example = next(code for lang, code in blocks if lang == "python" and "Model.from_file" in code)
    shutil.copytree(os.path.join(ROOT, "models"), tmp_path / "models")
    r = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    import soundfile as sf
    assert sf.info(str(tmp_path / "enhanced.wav")).samplerate == 16000
