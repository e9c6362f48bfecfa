import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import veq_sdk
from conftest import child_env
from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model


def test_model_from_writer_file(model_16k, model_48k):
    assert model_16k.get_id() == "sefra-test-16khz"
    assert model_16k.get_optimal_sample_rate() == 16000
    assert model_16k.get_optimal_block_size(16000) == 160
    assert model_16k.get_optimal_block_size(48000) == 480
    assert model_16k.get_optimal_block_size(44100) == 441
    assert model_16k.get_optimal_block_size(0) == 0
    assert model_48k.get_id() == "fixed"
    assert model_48k.get_optimal_sample_rate() == 48000
    assert model_48k.get_optimal_block_size(16000) == 160
    assert model_48k.get_optimal_block_size(sample_rate=44100) == 441


def test_path_object_and_string_agree(model_dir):
    a = veq_sdk.Model.from_file(model_dir / "valid_16k.veqmodel")
    b = veq_sdk.Model.from_file(path=str(model_dir / "valid_16k.veqmodel"))
    assert a.get_id() == b.get_id() and a is not b


@pytest.mark.parametrize("name, error", [
    ("missing.veqmodel", veq_sdk.FileSystemError),
    ("version_9.veqmodel", veq_sdk.ModelVersionUnsupportedError),
    ("empty.veqmodel", veq_sdk.ModelInvalidError),
    ("bad_body_crc.veqmodel", veq_sdk.ModelInvalidError),
])
def test_open_failures(model_dir, name, error):
    with pytest.raises(error) as info:
        veq_sdk.Model.from_file(model_dir / name)
    assert type(info.value) is error and info.value.args == (info.value.message,)


def test_path_with_nul_is_invalid_without_touching_files(model_dir, monkeypatch):
    path = str(model_dir / "valid_16k.veqmodel") + "\0ignored"
    with pytest.raises(veq_sdk.FilePathInvalidError) as info:
        veq_sdk.Model.from_file(path)
    assert info.value.message == "The file path is invalid."


def test_path_keeps_undecodable_bytes(model_dir, tmp_path):
    # "\udcff" stands for the byte 0xFF (os.fsdecode's surrogate escape). The path keeps that byte, which
    # the core refuses as not UTF-8; it never turns into U+FFFD and opens a file of that other name.
    shutil.copy(model_dir / "valid_16k.veqmodel", tmp_path / "valid_16k\ufffd.veqmodel")
    with pytest.raises(veq_sdk.FilePathInvalidError):
        veq_sdk.Model.from_file(str(tmp_path / "valid_16k\udcff.veqmodel"))
    with pytest.raises(UnicodeEncodeError) as info:
        veq_sdk.Model.from_file(str(tmp_path / "valid_16k\ud800.veqmodel"))
    assert info.value.__notes__ == ["while processing 'path'"]


FIFO_SCRIPT = """
import sys
import veq_sdk
try:
    veq_sdk.Model.from_file(sys.argv[1])
except veq_sdk.FileSystemError:
    print("refused")
"""


def test_fifo_is_refused_at_once(tmp_path):
    fifo = tmp_path / "model.veqmodel"
    os.mkfifo(fifo)
    # In a child process: a regression blocks in open() with the interpreter lock held.
    try:
        done = subprocess.run([sys.executable, "-c", FIFO_SCRIPT, str(fifo)], env=child_env(), capture_output=True,
                              text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("Model.from_file blocked on a FIFO")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "refused\n"


def test_model_class_shape():
    assert veq_sdk.Model.__module__ == "veq_sdk"
    assert veq_sdk.Model.get_optimal_block_size.__text_signature__ == "($self, sample_rate)"
    assert veq_sdk.Model.from_file.__text_signature__ == "(path)"
    assert veq_sdk.Model.download.__text_signature__ == "(model_id, download_dir)"
    assert "10 ms" in veq_sdk.Model.get_optimal_block_size.__doc__


def test_failing_block_size_query_is_a_broken_invariant(model_dir):
    # The core cannot give a block size for a model whose rate is 0 and refuses with code 100.
    model = veq_sdk.Model.from_file(model_dir / "rate_zero.veqmodel")
    assert model.get_optimal_sample_rate() == 0
    expected = ("assertion `left == right` failed: `veq_model_get_optimal_block_size` failed. This is a bug, please "
                "open an issue on GitHub for further investigation.\n  left: 100\n right: 0")
    for call in (lambda: model.get_optimal_block_size(16000), lambda: veq_sdk.ProcessorConfig.optimal(model)):
        try:
            call()
        except Exception:
            pytest.fail("the panic exception must not derive from Exception")
        except BaseException as panic:
            assert panic.args == (expected,)
        else:
            pytest.fail("no panic raised")
    assert model.get_id() == "zero"  # the borrow was released on the panic path


REWRITE_SCRIPT = """
import sys
import numpy as np
import veq_sdk
from veqtools.veqmodel import ModelSection, Passthrough, example_metadata, example_stft, write_model
path = sys.argv[1]
model = veq_sdk.Model.from_file(path)
processor = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(16000, 160))
before = processor.process(np.ones(160, np.float32))
write_model(path, ModelSection(id="replacement", network=Passthrough(),
                               metadata=example_metadata("enhancement", example_stft(16000, 320, 160))))
after = processor.process(np.ones(160, np.float32))
print(model.get_id(), veq_sdk.Model.from_file(path).get_id(), np.all(np.isfinite(after)))
"""


def test_model_file_replaced_by_the_writer_while_loaded(tmp_path):
    # The weights of a loaded model are read from its file mapping. Rewriting the file in place would
    # kill the process (SIGBUS) on the next call, so this runs in a child process.
    path = tmp_path / "dfn.veqmodel"
    write_model(str(path), ModelSection(id="dfn-test-16khz", network=random_network("dfn"),
                                        metadata=example_metadata("enhancement", example_stft(16000, 320, 160))))
    done = subprocess.run([sys.executable, "-c", REWRITE_SCRIPT, str(path)], env=child_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout.split() == ["dfn-test-16khz", "replacement", "True"]
    assert os.listdir(tmp_path) == ["dfn.veqmodel"]
