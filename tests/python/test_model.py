import pathlib

import pytest

import veq_sdk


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
    ("version_8.veqmodel", veq_sdk.ModelVersionUnsupportedError),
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


def test_path_with_unpaired_surrogate_is_replaced(model_dir):
    # The lone surrogate becomes U+FFFD, so this names a different (missing) file.
    with pytest.raises(veq_sdk.FileSystemError):
        veq_sdk.Model.from_file(str(model_dir / "valid_16k\udcff.veqmodel"))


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
