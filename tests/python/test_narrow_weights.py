"""Weights narrower than float32: the writer keeps float32-only files exactly as before (version 7)
and marks a file with narrow matrices version 8; the reader gives back what was written; the
engine computes with the values the file holds, only in GRU, linear and grouped-linear matrices and
dense (pointwise) convolutions."""

import dataclasses
import os

import numpy as np
import pytest

import veq_sdk
from veqtools import veqmodel as w
from veqtools.encoder import narrow_values
from veqtools.quantize import narrow_section
from veqtools.quantize import main as quantize_main
from veqtools.reader import ModelFileError, read_model_bytes

from conftest import ROOT

MODELS = os.path.join(ROOT, "models")


def version_of(data: bytes) -> int:
    return data[7]  # the first header field after the length and the magic, one byte for 7 and 8


@pytest.mark.parametrize("name", ["enhancement.veqmodel", "enhancement-48k.veqmodel", "vad.veqmodel",
                                  "analysis.veqmodel"])
def test_float32_files_read_and_write_back_byte_for_byte(name):
    data = open(os.path.join(MODELS, name), "rb").read()
    section, version = read_model_bytes(data)
    assert version == 7
    assert w.encode_model(section) == data


def small_dfn3():
    return w.ModelSection("narrow", w.random_dfn3(5), w.example_metadata("enhancement"))


def stored_as_float32(section):
    """The same records with every narrow matrix replaced by the float32 values it holds (a
    convolution's [in, out] matrix back as its [out, in] weight)."""
    def walk(node):
        if isinstance(node, list):
            for v in node:
                walk(v)
        elif dataclasses.is_dataclass(node):
            for f in dataclasses.fields(node):
                v = getattr(node, f.name)
                if isinstance(v, w.Narrow):
                    held = narrow_values(v)
                    setattr(node, f.name, np.ascontiguousarray(held.T) if isinstance(node, w.Conv2dParams) else held)
                else:
                    walk(v)
    walk(section.network)
    return section


def process(path, x, rate, hop):
    proc = veq_sdk.Processor(veq_sdk.Model.from_file(str(path)), veq_sdk.ProcessorConfig(rate, hop))
    proc.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, 1.0)
    n = x.size // hop * hop
    return np.concatenate([proc.process(np.ascontiguousarray(x[i:i + hop])) for i in range(0, n, hop)])


@pytest.mark.parametrize("etype,convs,min_snr", [(w.ElementType.BF16, False, 60.0), (w.ElementType.Q8, False, 30.0),
                                                 (w.ElementType.Q8, True, 30.0)])
def test_engine_computes_with_the_values_the_file_holds(tmp_path, etype, convs, min_snr):
    narrow, done = narrow_section(small_dfn3(), etype, min_elements=1, convs=convs)
    assert done
    assert any(".pointwise." in d.path for d in done) == convs
    w.write_model(str(tmp_path / "narrow.veqmodel"), narrow)
    data = (tmp_path / "narrow.veqmodel").read_bytes()
    assert version_of(data) == 8
    back, version = read_model_bytes(data)
    assert version == 8 and w.encode_model(back) == data
    w.write_model(str(tmp_path / "held.veqmodel"), stored_as_float32(narrow))
    assert version_of((tmp_path / "held.veqmodel").read_bytes()) == 7
    rate, hop = narrow.metadata.stft.sample_rate, narrow.metadata.stft.hop_size
    x = np.random.default_rng(2).standard_normal(rate).astype(np.float32) * 0.1
    ref = process(tmp_path / "held.veqmodel", x, rate, hop)
    out = process(tmp_path / "narrow.veqmodel", x, rate, hop)
    # bf16 products are float32 sums of the same values; 8-bit ones also quantize their inputs.
    assert 10 * np.log10(np.sum(ref ** 2) / np.sum((out - ref) ** 2)) > min_snr


def test_narrow_tensor_outside_a_weight_matrix_is_refused(tmp_path):
    section = small_dfn3()
    # A depthwise convolution's weight: only dense ones take narrow weights.
    conv = section.network.params.encoder.erb_conv1.conv
    conv.weight = w.Narrow(np.asarray(conv.weight, np.float32).reshape(conv.weight.shape[0], -1), w.ElementType.BF16)
    path = tmp_path / "bad.veqmodel"
    w.write_model(str(path), section)
    with pytest.raises(veq_sdk.ModelInvalidError):
        veq_sdk.Processor(veq_sdk.Model.from_file(str(path)), veq_sdk.ProcessorConfig(16000, 160))


def test_reader_refuses_what_is_not_a_well_formed_container():
    good = w.encode_model(small_dfn3())
    body_byte = bytearray(good)
    body_byte[-1] ^= 1
    cases = {
        "bad magic": b"\x09\x00" + b"\x00" * 20,
        "body checksum": bytes(body_byte),
        "unknown version": w.encode_model(small_dfn3(), w.ContainerOptions(format_version=9)),
        "cut short": good[:-100],
        "one byte": b"\x01",
    }
    for name, data in cases.items():
        with pytest.raises(ModelFileError):
            read_model_bytes(data)


def test_converter_refuses_to_overwrite_its_input_or_to_change_nothing(tmp_path, capsys):
    model = os.path.join(MODELS, "vad.veqmodel")
    with pytest.raises(SystemExit):
        quantize_main([model, model, "--weights", "q8"])
    with pytest.raises(SystemExit):
        quantize_main([model, str(tmp_path / "out.veqmodel"), "--weights", "q8", "--min-elements", str(1 << 40)])
    assert not (tmp_path / "out.veqmodel").exists()


def test_converter_narrows_pointwise_convolutions_with_q8_unless_told(tmp_path):
    src = tmp_path / "in.veqmodel"
    w.write_model(str(src), small_dfn3())
    for weights, flags, narrowed in (("q8", [], True), ("q8", ["--no-convs"], False), ("bf16", [], False)):
        out = tmp_path / f"{weights}{len(flags)}.veqmodel"
        assert quantize_main([str(src), str(out), "--weights", weights, "--min-elements", "1", *flags]) == 0
        section, _ = read_model_bytes(out.read_bytes())
        pointwise = section.network.params.encoder.erb_conv1.pointwise.weight
        assert isinstance(pointwise, w.Narrow) == narrowed
        provenance = out.with_suffix(".provenance").read_text(encoding="utf-8")
        assert ("erb_conv1.pointwise.weight" in provenance) == narrowed
        assert ("--no-convs" in provenance) == bool(flags)
