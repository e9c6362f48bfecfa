"""The README's usage example runs as written, with the stand-in model and clip the README shows how to make."""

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
    stand_ins = next(code for lang, code in blocks if lang == "" and "veqmodel_writer.py" in code)
    shutil.copytree(os.path.join(ROOT, "tools"), tmp_path / "tools")
    for line in stand_ins.strip().splitlines():
        subprocess.run(line.replace("python3 ", f"{sys.executable} ", 1), shell=True, cwd=tmp_path, check=True,
                       timeout=120)
    r = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    import soundfile as sf
    assert sf.info(str(tmp_path / "enhanced.wav")).samplerate == 16000
