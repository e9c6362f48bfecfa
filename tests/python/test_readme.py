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


def run_example(tmp_path, needle, clip=None):
    """Runs the README's Python example that contains `needle`; `clip` stands in for the demo clip."""
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    blocks = re.findall(r"```(\w*)\n(.*?)```", readme, re.S)
    example = next(code for lang, code in blocks if lang == "python" and needle in code)
    if clip is not None:
        example = f"import veq_models\nveq_models.demo_clip = lambda: {str(clip)!r}\n" + example
    r = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                       env=child_env())
    assert r.returncode == 0, r.stderr
    return r.stdout


def tool_output(tmp_path, clip):
    """What the enhance tool writes for `clip` with its defaults."""
    tool = tmp_path.parent / f"tool-{tmp_path.name}.wav"
    r = subprocess.run([*tool_command("enhance"), str(clip), str(tool), "-q"], capture_output=True, text=True,
                       timeout=120, env=child_env())
    assert r.returncode == 0, r.stderr
    return tool


def test_first_example_is_one_call_and_takes_stereo(tmp_path):
    """The first example enhances the whole clip in one call, as the tool does, sample for sample; a
    stereo file too (the block-by-block example fails on one: a processor takes one channel)."""
    first = re.findall(r"```python\n(.*?)```", open(os.path.join(ROOT, "README.md"), encoding="utf-8").read(), re.S)[0]
    assert "veq_audio.enhance(" in first and len(first.strip().splitlines()) < 10
    stereo = tmp_path.parent / f"stereo-{tmp_path.name}.flac"
    mono = sf.read(veq_models.demo_clip())[0]
    sf.write(str(stereo), np.stack([mono, mono[::-1]], axis=1), 16000, subtype="PCM_24")
    for clip, channels in ((veq_models.demo_clip(), 1), (stereo, 2)):
        run_example(tmp_path, "veq_audio.enhance(", clip)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["enhanced.wav"]
        got = sf.read(str(tmp_path / "enhanced.wav"), dtype="float32", always_2d=True)[0]
        want = sf.read(str(tool_output(tmp_path, clip)), dtype="float32", always_2d=True)[0]
        assert got.shape == (sf.info(str(clip)).frames, channels)
        # The example writes 16-bit samples, the tool the input's format: equal to within 16-bit steps.
        np.testing.assert_allclose(got, want, rtol=0, atol=1.5 / 32768)
        (tmp_path / "enhanced.wav").unlink()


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
