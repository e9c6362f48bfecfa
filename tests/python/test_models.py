"""veq_models: the models by name, where their files are, and the default for each use."""

import os
import shutil
import subprocess
import sys

import pytest

import veq_models
from conftest import ROOT


def test_checkout_has_every_model_and_the_defaults_are_the_best():
    assert veq_models.names() == list(veq_models.MODELS)
    for name, entry in veq_models.MODELS.items():
        assert os.path.samefile(veq_models.path(name), os.path.join(ROOT, "models", entry.file))
    assert veq_models.default("enhancement") == "enhancement-48k-q8"
    assert veq_models.default("fast-enhancement") == "enhancement-q8"
    assert veq_models.default("vad") == "deepfilternet3-vad-q8"
    assert veq_models.default("analysis") == "analysis"
    # Input with a band above 8 kHz goes to the full-band analysis model; below 24 kHz it would read
    # the empty top band as a codec's cut.
    assert [veq_models.default("analysis", rate) for rate in (8000, 16000, 22050, 24000, 44100, 48000)] == \
        ["analysis"] * 3 + ["analysis-24k"] * 3
    assert os.path.samefile(veq_models.demo_clip(), os.path.join(ROOT, "models", "demo", "noisy.wav"))
    with pytest.raises(veq_models.ModelNotFound, match="no model called 'nope'"):
        veq_models.path("nope")
    with pytest.raises(ValueError, match="no default for 'speech'"):
        veq_models.default("speech")


def test_an_installation_with_some_files_uses_and_names_what_it_has(tmp_path):
    """As the wheel: the files are package data, and a model it lacks is named in one line."""
    package = tmp_path / "veq_models"
    shutil.copytree(os.path.dirname(veq_models.__file__), package, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(ROOT, "models", "vad.veqmodel"), package)
    code = ("import veq_models as m; print(m.names(), m.default('vad'), m.path('vad'))\n"
            "try:\n    m.path('enhancement-48k')\nexcept m.ModelNotFound as e:\n    print(e)\n")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                       env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"['vad'] vad {package / 'vad.veqmodel'}"
    assert lines[1] == ("model 'enhancement-48k' (enhancement-48k.veqmodel) is not installed; this installation has vad"
                        " (it comes with a source checkout's models/ folder)")


def test_each_models_id_is_its_files_and_names_it():
    """The table's ids are what the files call themselves, and each names one model: the tools take
    a model's id for its name and print the name."""
    import veq_sdk

    for name, entry in veq_models.MODELS.items():
        assert veq_sdk.Model.from_file(veq_models.path(name)).get_id() == entry.id, name
        assert veq_models.name_of(name) == veq_models.name_of(entry.id) == name
        assert veq_models.path(entry.id) == veq_models.path(name)
    assert veq_models.name_of("nope") is None


def test_listing_marks_the_defaults():
    r = subprocess.run([sys.executable, "-m", "veq_models"], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "PYTHONPATH": os.path.join(ROOT, "python")})
    assert r.returncode == 0, r.stderr
    marks = {line.split("\t")[0]: line.rpartition(" (default for ")[2].rstrip(")")
             for line in r.stdout.splitlines() if " (default for " in line}
    assert marks == {"enhancement-48k-q8": "enhancement", "enhancement-q8": "enhancement with --fast",
                     "deepfilternet3-vad-q8": "voice activity", "analysis": "analysis below 24000 Hz",
                     "analysis-24k": "analysis at 24000 Hz and above"}
    assert [line.split("\t")[0] for line in r.stdout.splitlines()] == veq_models.names()
