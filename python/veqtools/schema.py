"""Writer of `.veqmodel` model files for tests, benchmarks and fixtures.

A model is described by plain dataclasses that mirror the records of the file: field names and
field order are those of the file, so a record here encodes field by field, in declaration order.
Tensors are NumPy arrays (any float dtype, stored as little-endian f32, 1 to 4 dimensions); the
writer places them in the weight region and writes tensor records that point at them.

    from veqmodel_writer import *
    section = ModelSection(
        id="my-model",
        network=Passthrough(),
        metadata=Vad(stft=StftConfig(16000, 512, 512, WindowType.Hann, WindowSymmetry.Periodic, 256),
                     lookahead=0, vad=VadConfig(0.5, Duration(0, 0), Duration(0, 30_000_000))))
    write_model("model.veqmodel", section)

Slot lists are Python lists of at most N entries (missing or None entries are absent slots); their
count field defaults to the number of present entries. `random_network(variant, seed)` builds a
network of any variant with seeded random weights shaped for its configuration, and
`example_metadata(kind)` a metadata record of any kind.

`ContainerOptions` changes the container framing (varint forms of the header fields, extra header
bytes, padding bytes, a different version) so that tests can produce unusual but valid files, or
deliberately broken ones.

CLI: python3 veqmodel_writer.py VARIANT OUT.veqmodel [--metadata KIND] [--seed N] [--dump FILE]
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import enum
import os
import struct
import sys
import tempfile
import typing
import zlib
from dataclasses import dataclass, field
from typing import Annotated, Any, List, Optional, Tuple, Union

import numpy as np

MAGIC = bytes([0x5B, 0x2E, 0x91, 0xD4, 0x68])
FORMAT_VERSION = 7

# ---------------------------------------------------------------------------------------------
# Wire types used in annotations

U64 = Annotated[int, "u64"]  # also the sizes (usize)
U32 = Annotated[int, "u32"]
F32 = Annotated[float, "f32"]
Pair = Tuple[int, int]  # two u64 varints, first element first


class Count:
    """Annotation marker: the count of the slot list that is the next field (None: present entries)."""


class Slots:
    """Annotation marker: a slot list of exactly n optional records (a missing tail is absent)."""

    def __init__(self, n: int):
        self.n = n


class Fixed:
    """Annotation marker: a fixed array of exactly n values, no count."""

    def __init__(self, n: int):
        self.n = n


class Activation(enum.IntEnum):
    ReLU = 0
    LeakyReLU = 1
    GELU = 2
    Sigmoid = 3
    SiLU = 4
    Tanh = 5
    Linear = 6


class UpsampleConv(enum.IntEnum):
    PixelShuffle = 0
    Transposed = 1


class WindowType(enum.IntEnum):
    Hann = 0
    Vorbis = 1


class WindowSymmetry(enum.IntEnum):
    Periodic = 0
    Symmetric = 1


@dataclass
class Strided:
    """A tensor over a flat f32 buffer with explicit right-aligned or used-only shape and strides."""

    data: np.ndarray  # flat storage; its whole length is the record's byte range
    shape: Tuple[int, ...]
    strides: Tuple[int, ...]


@dataclass
class RawTensor:
    """A tensor record written as given (offsets relative to the weight region), for malformed files."""

    start: int
    end: int
    ndim: int
    shape: Tuple[int, int, int, int]
    strides: Tuple[int, int, int, int]


TensorValue = Union[np.ndarray, Strided, RawTensor]
Tensor = Annotated[Any, "tensor"]

# ---------------------------------------------------------------------------------------------
# Layer records


@dataclass
class LinearParams:
    weight: Tensor  # [in, out]
    bias: Optional[Tensor] = None


@dataclass
class Conv2dParams:
    weight: Tensor  # [out, in/groups * kh * kw]
    bias: Optional[Tensor] = None


@dataclass
class Conv1dParams:
    weight: Tensor  # [out, in/groups * k]
    bias: Optional[Tensor] = None


@dataclass
class BatchNorm2dParams:
    weight: Tensor
    bias: Tensor
    running_mean: Tensor
    running_var: Tensor


@dataclass
class GruLayerParams:
    weight_ih: Tensor  # [in, 3H]
    weight_hh: Tensor  # [H, 3H]
    bias_ih: Optional[Tensor] = None
    bias_hh: Optional[Tensor] = None


@dataclass
class GruParams:
    layer_count: Annotated[Optional[int], Count] = None
    layers: Annotated[List[Optional[GruLayerParams]], Slots(4)] = field(default_factory=list)


@dataclass
class Conv2dNormActParams:
    conv: Conv2dParams
    pointwise: Optional[Conv2dParams] = None
    norm: Optional[BatchNorm2dParams] = None


@dataclass
class GroupedLinearParams:
    group_count: Annotated[Optional[int], Count] = None
    groups: Annotated[List[Optional[LinearParams]], Slots(8)] = field(default_factory=list)


@dataclass
class SqueezedGruParams:
    input: GroupedLinearParams
    gru: GruParams
    output: Optional[GroupedLinearParams] = None


@dataclass
class AttentionPoolConfig:
    hidden_sizes: Annotated[List[Optional[U64]], Fixed(3)] = field(default_factory=lambda: [None, None, None])
    hidden_activation: Activation = Activation.ReLU
    output_activation: Activation = Activation.Linear
    temperature: F32 = 1.0


@dataclass
class AttentionPoolParams:
    norm_weight: Optional[Tensor]
    norm_bias: Optional[Tensor]
    attention: LinearParams
    hidden_count: Annotated[Optional[int], Count] = None
    hidden: Annotated[List[Optional[LinearParams]], Slots(3)] = field(default_factory=list)
    output: LinearParams = None  # type: ignore[assignment]


# ---------------------------------------------------------------------------------------------
# DeepFilterNet family


@dataclass
class DfnVadHeadConfig:
    """The network's VAD head settings (`deep_filter_net::VadConfig`)."""

    input_size: U64
    channels: U64
    kernel: Pair
    extra_blocks: U64
    lookahead: U64


@dataclass
class SpeakerFusionConfig:
    feature_size: U64
    speaker_size: U64
    hidden_size: Optional[U64] = None


@dataclass
class DeepFilterNetConfig:
    fft_size: U64
    hop_size: U64
    erb_bands: U64
    df_bins: U64
    df_order: U64
    df_lookahead: U64
    conv_lookahead: U64
    input_kernel: Pair
    kernel: Pair
    channels: U64
    separable: bool
    upsample: UpsampleConv
    embedding_size: U64
    encoder_gru_layers: U64
    erb_gru_layers: U64
    df_gru_layers: U64
    linear_groups: U64
    erb_activation: Optional[Activation] = None
    df_activation: Optional[Activation] = None
    vad: Optional[DfnVadHeadConfig] = None
    speaker_fusion: Optional[SpeakerFusionConfig] = None


@dataclass
class DfnEncoderParams:
    erb_conv0: Conv2dNormActParams
    erb_conv1: Conv2dNormActParams
    erb_conv2: Conv2dNormActParams
    erb_conv3: Conv2dNormActParams
    df_conv0: Conv2dNormActParams
    df_conv1: Conv2dNormActParams
    df_embedding: GroupedLinearParams
    embedding_gru: SqueezedGruParams


@dataclass
class ErbDecoderParams:
    embedding_gru: SqueezedGruParams
    skip_conv3: Conv2dNormActParams
    level_conv3: Conv2dNormActParams
    skip_conv2: Conv2dNormActParams
    upsample2: Conv2dNormActParams
    skip_conv1: Conv2dNormActParams
    upsample1: Conv2dNormActParams
    skip_conv0: Conv2dNormActParams
    mask_conv: Conv2dNormActParams


@dataclass
class DfDecoderParams:
    df_gru: SqueezedGruParams
    df_skip_conv: Conv2dNormActParams
    df_output: GroupedLinearParams


@dataclass
class VadDecoderParams:
    first_block: Conv2dNormActParams
    frequency_linear: LinearParams
    channel_linear: LinearParams
    block_count: Annotated[Optional[int], Count] = None
    further_blocks: Annotated[List[Optional[Conv2dNormActParams]], Slots(4)] = field(default_factory=list)


@dataclass
class FilmFusionParams:
    linear1: LinearParams
    linear2: LinearParams


@dataclass
class DeepFilterNetParams:
    erb_filterbank: Tensor  # [F, E]
    encoder: DfnEncoderParams
    erb_decoder: ErbDecoderParams
    df_decoder: DfDecoderParams
    vad_decoder: Optional[VadDecoderParams]
    film: Optional[FilmFusionParams]
    erb_inverse: Tensor  # [E, F]


@dataclass
class DfnVadConfig:
    fft_size: U64
    hop_size: U64
    erb_bands: U64
    df_bins: U64
    df_order: U64
    df_lookahead: U64
    conv_lookahead: U64
    input_kernel: Pair
    kernel: Pair
    channels: U64
    separable: bool
    embedding_size: U64
    encoder_gru_layers: U64
    linear_groups: U64
    vad: DfnVadHeadConfig


@dataclass
class DfnVadParams:
    erb_filterbank: Tensor
    encoder: DfnEncoderParams
    vad_decoder: VadDecoderParams


# ---------------------------------------------------------------------------------------------
# DeepFilterNet3


@dataclass
class PackedGroupedLinearParams:
    weight: Tensor  # [G, in/G, out/G], no bias


@dataclass
class PackedSqueezedGruParams:
    input: PackedGroupedLinearParams
    gru: GruParams
    output: Optional[PackedGroupedLinearParams] = None


@dataclass
class LsnrRange:
    min_db: F32
    max_db: F32


@dataclass
class DeepFilterNet3Config:
    fft_size: U64
    hop_size: U64
    erb_bands: U64
    df_bins: U64
    df_order: U64
    df_lookahead: U64
    conv_lookahead: U64
    input_kernel: Pair
    kernel: Pair
    channels: U64
    separable: bool  # must be set: every block of the published network is separable
    df_pathway_kernel: U64
    embedding_size: U64
    encoder_gru_layers: U64
    erb_gru_layers: U64
    df_gru_layers: U64
    norm_alpha: F32
    lsnr: Optional[LsnrRange] = None
    vad: Optional[DfnVadHeadConfig] = None


@dataclass
class Dfn3EncoderParams:
    erb_conv0: Conv2dNormActParams
    erb_conv1: Conv2dNormActParams
    erb_conv2: Conv2dNormActParams
    erb_conv3: Conv2dNormActParams
    df_conv0: Conv2dNormActParams
    df_conv1: Conv2dNormActParams
    df_embedding: PackedGroupedLinearParams
    embedding_gru: PackedSqueezedGruParams
    lsnr: Optional[LinearParams] = None


@dataclass
class Dfn3ErbDecoderParams:
    """upsample1/2 hold a transposed depthwise convolution: conv.weight [C, kf] taps, then the
    pointwise [C, C] convolution."""

    embedding_gru: PackedSqueezedGruParams
    skip_conv3: Conv2dNormActParams
    level_conv3: Conv2dNormActParams
    skip_conv2: Conv2dNormActParams
    upsample2: Conv2dNormActParams
    skip_conv1: Conv2dNormActParams
    upsample1: Conv2dNormActParams
    skip_conv0: Conv2dNormActParams
    mask_conv: Conv2dNormActParams


@dataclass
class Dfn3DfDecoderParams:
    df_gru: PackedSqueezedGruParams
    df_skip: PackedGroupedLinearParams
    df_pathway: Conv2dNormActParams
    df_output: PackedGroupedLinearParams


@dataclass
class DeepFilterNet3Params:
    erb_filterbank: Tensor  # [F, E]
    erb_inverse: Tensor  # [E, F]
    erb_norm_start: Tensor  # [E]
    df_norm_start: Tensor  # [df_bins]
    encoder: Dfn3EncoderParams
    erb_decoder: Dfn3ErbDecoderParams
    df_decoder: Dfn3DfDecoderParams
    vad_decoder: Optional[VadDecoderParams] = None


# ---------------------------------------------------------------------------------------------
# FastEnhancer


@dataclass
class FastEnhancerConfig:
    fft_size: U64
    channels: U64
    input_kernel: U64
    input_stride: U64
    decoder_kernel: U64
    decoder_layers: U64
    encoder_kernel: U64
    encoder_lookahead: U64
    encoder_layers: U64
    lookahead_layers: U64
    filter_order: U64
    rnn_former_blocks: U64
    rnn_former_channels: U64
    rnn_former_bins: U64
    freq_hidden_size: U64
    activation: Activation


@dataclass
class FastEnhancerEncoderParams:
    layer_count: Annotated[Optional[int], Count]
    first_layer: Conv2dNormActParams
    layers: Annotated[List[Optional[Conv2dNormActParams]], Slots(8)] = field(default_factory=list)


@dataclass
class RnnFormerBlockParams:
    gru: GruParams
    gru_linear: LinearParams
    freq_linear1: LinearParams
    freq_linear2: LinearParams
    channel_linear: LinearParams


@dataclass
class RnnFormerParams:
    freq_in: LinearParams
    freq_out: LinearParams
    conv_in: Conv2dNormActParams
    conv_out: Conv2dNormActParams
    block_count: Annotated[Optional[int], Count] = None
    blocks: Annotated[List[Optional[RnnFormerBlockParams]], Slots(8)] = field(default_factory=list)


@dataclass
class DecoderLayerParams:
    merge_conv: Conv2dNormActParams
    freq_conv: Conv2dNormActParams


@dataclass
class FastEnhancerDecoderParams:
    layer_count: Annotated[Optional[int], Count]
    output_layer: DecoderLayerParams
    layers: Annotated[List[Optional[DecoderLayerParams]], Slots(8)] = field(default_factory=list)


@dataclass
class FastEnhancerParams:
    encoder: FastEnhancerEncoderParams
    rnn_former: RnnFormerParams
    decoder: FastEnhancerDecoderParams


# ---------------------------------------------------------------------------------------------
# TitaNet


@dataclass
class JasperConvBlockParams:
    depthwise: Conv1dParams
    pointwise: Conv1dParams
    norm: BatchNorm2dParams


@dataclass
class JasperResidualParams:
    conv: Conv1dParams
    norm: BatchNorm2dParams


@dataclass
class JasperBlockParams:
    repeat_count: Annotated[Optional[int], Count]
    repeats: Annotated[List[Optional[JasperConvBlockParams]], Slots(3)]
    se_linear1: LinearParams
    se_linear2: LinearParams
    residual: Optional[JasperResidualParams] = None


@dataclass
class TitaNetParams:
    mel_filterbank: Tensor
    block_count: Annotated[Optional[int], Count]
    blocks: Annotated[List[Optional[JasperBlockParams]], Slots(5)]
    pool_conv: Conv1dParams
    pool_conv_norm: BatchNorm2dParams
    attention_conv: Conv1dParams
    pool_norm: BatchNorm2dParams
    projection: Conv1dParams


# ---------------------------------------------------------------------------------------------
# Analysis networks


@dataclass
class ObservabilityUnetConfig:
    fft_size: U64
    hop_size: U64
    base_channels: U64
    kernel: Pair
    stage_count: U64
    head1_size: U64
    head2_size: U64
    head1: AttentionPoolConfig
    head2: AttentionPoolConfig


@dataclass
class UnetEncoderStageParams:
    conv1: Conv2dParams
    bn1: BatchNorm2dParams
    conv2: Conv2dParams
    bn2: BatchNorm2dParams


@dataclass
class ObservabilityUnetParams:
    stage_count: Annotated[Optional[int], Count]
    stages: Annotated[List[Optional[UnetEncoderStageParams]], Slots(3)]
    bottleneck: UnetEncoderStageParams
    projection: LinearParams
    head1: AttentionPoolParams
    head2: AttentionPoolParams


@dataclass
class AudioInsightCrnnConfig:
    segment_frames: U64
    segment_hop: U64
    channels1: U64
    channels2: U64
    channels3: U64
    kernel: Pair
    pool1_size: Pair
    pool2_size: Pair
    pool3_size: Pair
    gru_layers: U64
    gru_hidden_size: U64
    head1_size: U64
    head2_size: U64
    head1: AttentionPoolConfig
    head2: AttentionPoolConfig


@dataclass
class AudioInsightCrnnParams:
    conv1: Conv2dParams
    bn1: BatchNorm2dParams
    conv2: Conv2dParams
    bn2: BatchNorm2dParams
    conv3: Conv2dParams
    bn3: BatchNorm2dParams
    conv4: Conv2dParams
    bn4: BatchNorm2dParams
    conv5: Conv2dParams
    bn5: BatchNorm2dParams
    conv6: Conv2dParams
    bn6: BatchNorm2dParams
    gru: GruParams
    head1: AttentionPoolParams
    head2: AttentionPoolParams


# ---------------------------------------------------------------------------------------------
# ModelNetwork variants (class attribute INDEX is the wire index)


@dataclass
class AudioInsightCrnn:
    INDEX = 0
    config: AudioInsightCrnnConfig
    params: AudioInsightCrnnParams


@dataclass
class Passthrough:
    INDEX = 1


@dataclass
class Dfn:
    INDEX = 2
    config: DeepFilterNetConfig
    params: DeepFilterNetParams


@dataclass
class DfnVad:
    INDEX = 3
    config: DfnVadConfig
    params: DfnVadParams


@dataclass
class FastEnhancer:
    INDEX = 4
    config: FastEnhancerConfig
    params: FastEnhancerParams


@dataclass
class ObservabilityUnet:
    INDEX = 5
    config: ObservabilityUnetConfig
    params: ObservabilityUnetParams


@dataclass
class TitaNet:
    INDEX = 6
    params: TitaNetParams


@dataclass
class Dfn3:
    INDEX = 7
    config: DeepFilterNet3Config
    params: DeepFilterNet3Params


NETWORK_VARIANTS = {
    "audio_insight_crnn": AudioInsightCrnn,
    "passthrough": Passthrough,
    "dfn": Dfn,
    "dfn_vad": DfnVad,
    "fast_enhancer": FastEnhancer,
    "observability_unet": ObservabilityUnet,
    "titanet": TitaNet,
    "dfn3": Dfn3,
}

# ---------------------------------------------------------------------------------------------
# Metadata


@dataclass
class Duration:
    secs: U64
    nanos: U32

    @staticmethod
    def from_seconds(s: float) -> "Duration":
        whole = int(s)
        return Duration(whole, int(round((s - whole) * 1e9)))


@dataclass
class StftConfig:
    sample_rate: U32
    fft_size: U64
    window_size: U64
    window_type: WindowType
    window_symmetry: WindowSymmetry
    hop_size: U64


@dataclass
class VadConfig:
    sensitivity: F32
    minimum_speech_duration: Duration
    speech_hold_duration: Duration


@dataclass
class DynamicOaConfig:
    smoothing_time: Duration
    onset_time: Duration
    hold_time: Duration
    vad_threshold_low_clip: F32
    vad_threshold_max: F32
    max_dry_wet: F32
    routing_threshold: F32
    routing_time: Duration


@dataclass
class StreamingConfig:
    value_a: U64
    value_b: U64


@dataclass
class Enhancement:
    INDEX = 0
    stft: StftConfig
    lookahead: U64
    default_enhancement_level: Optional[F32] = None
    enhancement_level_scale: Optional[F32] = None
    vad: Optional[VadConfig] = None
    mixer: Optional[DynamicOaConfig] = None


@dataclass
class TseEnhancement:
    INDEX = 1
    stft: StftConfig
    lookahead: U64
    embedding_key: U64
    default_enhancement_level: Optional[F32] = None
    enhancement_level_scale: Optional[F32] = None
    vad: Optional[VadConfig] = None
    mixer: Optional[DynamicOaConfig] = None


@dataclass
class Vad:
    INDEX = 2
    stft: StftConfig
    lookahead: U64
    vad: VadConfig


@dataclass
class Analysis:
    INDEX = 3
    stft: StftConfig
    max_frames: U64
    min_frames: U64
    risk_weights: Annotated[List[F32], Fixed(3)]
    streaming: Optional[StreamingConfig] = None


@dataclass
class FixedRateEnhancement:
    INDEX = 4


@dataclass
class Enrollment:
    INDEX = 5
    stft: StftConfig
    window_frames: U64
    runner_value_a: U64
    runner_value_b: U64
    spare_value: U64


METADATA_KINDS = {
    "enhancement": Enhancement,
    "tse_enhancement": TseEnhancement,
    "vad": Vad,
    "analysis": Analysis,
    "fixed_rate_enhancement": FixedRateEnhancement,
    "enrollment": Enrollment,
}


@dataclass
class ModelSection:
    id: str
    network: Any  # one of the network variant classes
    metadata: Any  # one of the metadata classes
    bump_arena_size: int = 1 << 16
    stack_arena_size: int = 1 << 20
    heap_arena_size: int = 1 << 20


# ---------------------------------------------------------------------------------------------
# Primitive encoding


def varint(value: int, form: Optional[int] = None) -> bytes:
    """The variable-length integer; form (1, 3, 5 or 9 bytes) forces a longer than minimal form."""
    if value < 0:
        raise ValueError("varint of a negative value")
    if form is None:
        form = 1 if value <= 250 else 3 if value <= 0xFFFF else 5 if value <= 0xFFFFFFFF else 9
    if form == 1:
        if value > 250:
            raise ValueError(f"{value} does not fit the 1-byte varint form")
        return bytes([value])
    marker, fmt = {3: (251, "<H"), 5: (252, "<I"), 9: (253, "<Q")}[form]
    return bytes([marker]) + struct.pack(fmt, value)


def f32_bytes(value: float) -> bytes:
    return struct.pack("<f", value)


def f32_bits(value: float) -> int:
    return struct.unpack("<I", struct.pack("<f", value))[0]


def crc32(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


# ---------------------------------------------------------------------------------------------
# Record encoding


class _Encoder:
    """Serialises records into section bytes and a weight region, and records a canonical dump
    (one `path = value` line per leaf) that the reader's tests compare against."""

    def __init__(self, tensor_align: int):
        self.section = bytearray()
        self.weights = bytearray()
        self.tensor_align = tensor_align
        self.dump: List[str] = []

    def leaf(self, path: str, text: str) -> None:
        self.dump.append(f"{path} = {text}")

    def tensor(self, path: str, value: TensorValue) -> None:
        if isinstance(value, RawTensor):
            rec = (value.start, value.end, value.ndim, tuple(value.shape), tuple(value.strides))
            self.section += b"".join(varint(v) for v in rec[:3])
            self.section += b"".join(varint(v) for v in rec[3] + rec[4])
            self.leaf(path, "raw")
            return
        if isinstance(value, Strided):
            flat = np.ascontiguousarray(value.data, dtype="<f4").reshape(-1)
            used_shape, used_strides = tuple(value.shape), tuple(value.strides)
        else:
            arr = np.ascontiguousarray(value, dtype="<f4")
            if not 1 <= arr.ndim <= 4:
                raise ValueError(f"{path}: tensors have 1 to 4 dimensions, got {arr.ndim}")
            flat = arr.reshape(-1)
            used_shape = arr.shape
            used_strides = tuple(s // 4 for s in arr.strides) if arr.size else _row_major(arr.shape)
        ndim = len(used_shape)
        if not 1 <= ndim <= 4 or len(used_strides) != ndim:
            raise ValueError(f"{path}: bad tensor layout {used_shape} / {used_strides}")
        shape = (1,) * (4 - ndim) + tuple(int(s) for s in used_shape)
        strides = _row_major(shape)[: 4 - ndim] + tuple(int(s) for s in used_strides)
        pad = (-len(self.weights)) % self.tensor_align
        self.weights += bytes(pad)
        start = len(self.weights)
        raw = flat.tobytes()
        self.weights += raw
        end = len(self.weights)
        for v in (start, end, ndim) + shape + strides:
            self.section += varint(v)
        self.leaf(
            path,
            "tensor off=%d len=%d ndim=%d shape=%s strides=%s crc=%08x"
            % (start, len(flat), ndim, ",".join(map(str, shape)), ",".join(map(str, strides)), crc32(raw)),
        )

    def value(self, path: str, tp: Any, value: Any) -> None:
        origin = typing.get_origin(tp)
        if origin is Annotated:
            base, *extras = typing.get_args(tp)
            tag = extras[0]
            if tag == "u64":
                self.section += varint(int(value))
                self.leaf(path, str(int(value)))
            elif tag == "u32":
                if not 0 <= int(value) <= 0xFFFFFFFF:
                    raise ValueError(f"{path}: {value} does not fit u32")
                self.section += varint(int(value))
                self.leaf(path, str(int(value)))
            elif tag == "f32":
                self.section += f32_bytes(float(value))
                self.leaf(path, "f32:%08x" % f32_bits(float(value)))
            elif tag == "tensor":
                self.tensor(path, value)
            elif isinstance(tag, Fixed):
                (elem,) = typing.get_args(base)
                if len(value) != tag.n:
                    raise ValueError(f"{path}: expected {tag.n} values, got {len(value)}")
                for i, v in enumerate(value):
                    self.value(f"{path}[{i}]", elem, v)
            elif isinstance(tag, Slots):
                (elem,) = typing.get_args(base)
                entries = list(value or [])
                if len(entries) > tag.n:
                    raise ValueError(f"{path}: at most {tag.n} slots, got {len(entries)}")
                entries += [None] * (tag.n - len(entries))
                for i, v in enumerate(entries):
                    self.value(f"{path}[{i}]", elem, v)
            else:
                raise TypeError(f"{path}: unknown annotation {tag!r}")
            return
        if origin is Union:  # Optional[T]
            (inner,) = [a for a in typing.get_args(tp) if a is not type(None)]
            if value is None:
                self.section += b"\x00"
                self.leaf(path, "none")
            else:
                self.section += b"\x01"
                self.value(path, inner, value)
            return
        if tp is bool:
            self.section += b"\x01" if value else b"\x00"
            self.leaf(path, "1" if value else "0")
            return
        if tp is str:
            raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
            self.section += varint(len(raw)) + raw
            self.leaf(path, raw.hex())
            return
        if origin is tuple:  # Pair
            a, b = value
            self.section += varint(int(a)) + varint(int(b))
            self.leaf(path, f"({int(a)}, {int(b)})")
            return
        if isinstance(tp, type) and issubclass(tp, enum.IntEnum):
            self.section += varint(int(value))
            self.leaf(path, str(int(value)))
            return
        if dataclasses.is_dataclass(tp):
            self.record(path, value)
            return
        raise TypeError(f"{path}: cannot encode type {tp!r}")

    def record(self, path: str, rec: Any) -> None:
        hints = typing.get_type_hints(type(rec), include_extras=True)
        fields = dataclasses.fields(rec)
        for i, f in enumerate(fields):
            tp = hints[f.name]
            v = getattr(rec, f.name)
            sub = f"{path}.{f.name}" if path else f.name
            if typing.get_origin(tp) is Annotated and typing.get_args(tp)[1] is Count:
                if v is None:
                    slots = getattr(rec, self._next_slots(fields[i + 1:], hints)) or []
                    v = sum(1 for s in slots if s is not None)
                self.section += varint(int(v))
                self.leaf(sub, str(int(v)))
                continue
            self.value(sub, tp, v)

    @staticmethod
    def _next_slots(fields: Any, hints: Any) -> str:
        for f in fields:
            tp = hints[f.name]
            if typing.get_origin(tp) is Annotated and isinstance(typing.get_args(tp)[1], Slots):
                return f.name
        raise TypeError("a count field without a slot list after it")

    def section_record(self, s: ModelSection) -> None:
        self.value("id", str, s.id)
        for name in ("bump_arena_size", "stack_arena_size", "heap_arena_size"):
            self.value(name, U64, getattr(s, name))
        self.enum_variant("network", s.network)
        self.enum_variant("metadata", s.metadata)

    def enum_variant(self, path: str, v: Any) -> None:
        self.section += varint(type(v).INDEX)
        self.leaf(f"{path}.variant", str(type(v).INDEX))
        self.record(path, v)


def _row_major(shape: Tuple[int, ...]) -> Tuple[int, ...]:
    out = [1] * len(shape)
    for i in range(len(shape) - 2, -1, -1):
        out[i] = out[i + 1] * int(shape[i + 1])
    return tuple(out)


def encode_section(section: ModelSection, tensor_align: int = 64) -> Tuple[bytes, bytes, List[str]]:
    """The section bytes, the weight region and the canonical dump of the decoded values."""
    enc = _Encoder(tensor_align)
    enc.section_record(section)
    return bytes(enc.section), bytes(enc.weights), enc.dump


@dataclass
class ContainerOptions:
    """Framing knobs. Forms are varint byte lengths (1, 3, 5, 9); None is the shortest form."""

    format_version: int = FORMAT_VERSION
    version_form: Optional[int] = None
    body_length_form: Optional[int] = None
    body_crc_form: Optional[int] = None
    header_crc_form: Optional[int] = None
    extra_header: bytes = b""  # bytes after header_crc inside the header, covered by no checksum
    padding_byte: int = 0
    section_suffix: bytes = b""  # appended to the section bytes (counted in section_length)


def frame_container(section: bytes, weights: bytes, opts: Optional[ContainerOptions] = None) -> bytes:
    """Wraps section bytes and a weight region into a complete file."""
    opts = opts or ContainerOptions()
    section = section + opts.section_suffix
    s = len(section)
    version = varint(opts.format_version, opts.version_form)
    # H depends on the varint lengths of the body length and both checksums, and the body (its
    # padding) on H: try every header length those lengths allow and keep the consistent one.
    candidates = sorted({5 + len(version) + lb + lc + lh + len(opts.extra_header)
                         for lb in (1, 3, 5, 9) for lc in (1, 3, 5) for lh in (1, 3, 5)})
    for h in candidates:
        p = (64 - ((h + s + 6) % 64)) % 64
        body = struct.pack("<I", s) + section + bytes([opts.padding_byte]) * p + weights
        covered = MAGIC + version + varint(len(body), opts.body_length_form) + varint(crc32(body), opts.body_crc_form)
        header_crc = crc32(covered)
        header = covered + varint(header_crc, opts.header_crc_form) + opts.extra_header
        if len(header) == h:
            return struct.pack("<H", h) + header + body
    raise ValueError("no consistent header length for these container options")


def encode_model(section: ModelSection, opts: Optional[ContainerOptions] = None, tensor_align: int = 64) -> bytes:
    sec, weights, _ = encode_section(section, tensor_align)
    return frame_container(sec, weights, opts)


def write_model(path: str, section: ModelSection, opts: Optional[ContainerOptions] = None,
                dump_path: Optional[str] = None) -> None:
    """Writes the model file; with dump_path, also the canonical dump of what a reader must decode.

    The file is written under a new name in the same folder and renamed over `path`: a process that has
    the old file loaded keeps its mapping, which rewriting the file in place would break.
    """
    sec, weights, dump = encode_section(section)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(frame_container(sec, weights, opts))
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp)
        raise
    if dump_path:
        with open(dump_path, "w") as f:
            f.write("\n".join(dump) + "\n")


# ---------------------------------------------------------------------------------------------
# Seeded random networks. Weights are uniform in +-1/sqrt(fan_in); batch norms have scale near 1,
# small shifts and means, and variances in [0.5, 1.5].


class Weights:
    def __init__(self, seed: int):
        self.rng = np.random.default_rng(seed)

    def uniform(self, shape: Tuple[int, ...], fan_in: int) -> np.ndarray:
        bound = 1.0 / np.sqrt(max(fan_in, 1))
        return self.rng.uniform(-bound, bound, size=shape).astype(np.float32)

    def linear(self, n_in: int, n_out: int, bias: bool = True) -> LinearParams:
        return LinearParams(self.uniform((n_in, n_out), n_in), self.uniform((n_out,), n_in) if bias else None)

    def conv2d(self, c_out: int, c_in_per_group: int, kh: int, kw: int, bias: bool = True) -> Conv2dParams:
        fan = c_in_per_group * kh * kw
        return Conv2dParams(self.uniform((c_out, fan), fan), self.uniform((c_out,), fan) if bias else None)

    def conv1d(self, c_out: int, c_in_per_group: int, k: int, bias: bool = True) -> Conv1dParams:
        fan = c_in_per_group * k
        return Conv1dParams(self.uniform((c_out, fan), fan), self.uniform((c_out,), fan) if bias else None)

    def batch_norm(self, c: int) -> BatchNorm2dParams:
        r = self.rng
        return BatchNorm2dParams(
            r.uniform(0.8, 1.2, c).astype(np.float32),
            r.uniform(-0.1, 0.1, c).astype(np.float32),
            r.uniform(-0.1, 0.1, c).astype(np.float32),
            r.uniform(0.5, 1.5, c).astype(np.float32),
        )

    def gru(self, n_in: int, hidden: int, layers: int, bias: bool = True) -> GruParams:
        out = []
        for layer in range(layers):
            w_in = n_in if layer == 0 else hidden
            out.append(GruLayerParams(
                self.uniform((w_in, 3 * hidden), hidden), self.uniform((hidden, 3 * hidden), hidden),
                self.uniform((3 * hidden,), hidden) if bias else None,
                self.uniform((3 * hidden,), hidden) if bias else None))
        return GruParams(layers=out)

    def grouped_linear(self, n_in: int, n_out: int, groups: int) -> GroupedLinearParams:
        return GroupedLinearParams(groups=[self.linear(n_in // groups, n_out // groups, bias=False)
                                           for _ in range(groups)])

    def conv_block(self, c_in: int, c_out: int, kh: int, kw: int, separable: bool = False, norm: bool = True,
                   bias: bool = False) -> Conv2dNormActParams:
        """A Conv2dNormAct block: separable blocks group by gcd(c_in, c_out) and add a 1x1
        pointwise convolution unless the kernel is 1x1."""
        groups = int(np.gcd(c_in, c_out)) if separable else 1
        conv = self.conv2d(c_out, c_in // groups, kh, kw, bias)
        pointwise = self.conv2d(c_out, c_out, 1, 1, bias=False) if groups > 1 and (kh, kw) != (1, 1) else None
        return Conv2dNormActParams(conv, pointwise, self.batch_norm(c_out) if norm else None)

    def pixel_shuffle_block(self, c_in: int, c_out: int, factor: int, kh: int, kw: int, separable: bool,
                            norm: bool = True, bias: bool = False) -> Conv2dNormActParams:
        """A pixel-shuffle upsampling block: depthwise plus pointwise to factor*c_out when
        separable, else one dense convolution to factor*c_out."""
        wide = factor * c_out
        if separable:
            conv = self.conv2d(c_in, 1, kh, kw, bias)
            pointwise = self.conv2d(wide, c_in, 1, 1, bias=False)
        else:
            conv, pointwise = self.conv2d(wide, c_in, kh, kw, bias), None
        return Conv2dNormActParams(conv, pointwise, self.batch_norm(wide) if norm else None)

    def attention_pool(self, n_in: int, n_out: int, cfg: AttentionPoolConfig) -> AttentionPoolParams:
        hidden, width = [], n_in
        for h in cfg.hidden_sizes:
            if h is None:
                break
            hidden.append(self.linear(width, h))
            width = h
        return AttentionPoolParams(
            norm_weight=self.rng.uniform(0.8, 1.2, n_in).astype(np.float32),
            norm_bias=self.rng.uniform(-0.1, 0.1, n_in).astype(np.float32),
            attention=self.linear(n_in, 1), hidden=hidden, output=self.linear(width, n_out))


def _filterbank(n_bins: int, n_bands: int) -> np.ndarray:
    """A [n_bins, n_bands] triangular-ish band matrix with each bin in exactly one band."""
    fb = np.zeros((n_bins, n_bands), np.float32)
    edges = np.linspace(0, n_bins, n_bands + 1).astype(int)
    for b in range(n_bands):
        lo, hi = edges[b], max(edges[b + 1], edges[b] + 1)
        fb[lo:min(hi, n_bins), b] = 1.0 / max(hi - lo, 1)
    return fb


def _dfn_encoder(w: Weights, c: Any) -> DfnEncoderParams:
    ch, sep = c.channels, c.separable
    (ikt, ikf), (kt, kf) = c.input_kernel, c.kernel
    h, g = c.embedding_size, c.linear_groups
    p = c.erb_bands * ch // 4  # ERB embedding width: the band axis is halved twice
    q = c.df_bins * ch // 2  # complex-path width: halved once
    return DfnEncoderParams(
        erb_conv0=w.conv_block(1, ch, ikt, ikf, sep),
        erb_conv1=w.conv_block(ch, ch, kt, kf, sep),
        erb_conv2=w.conv_block(ch, ch, kt, kf, sep),
        erb_conv3=w.conv_block(ch, ch, kt, kf, sep),
        df_conv0=w.conv_block(2, ch, ikt, ikf, sep),
        df_conv1=w.conv_block(ch, ch, kt, kf, sep),
        df_embedding=w.grouped_linear(q, p, g),
        embedding_gru=SqueezedGruParams(input=w.grouped_linear(2 * p, h, g),
                                        gru=w.gru(h, h, c.encoder_gru_layers)),
    )


def _vad_decoder(w: Weights, embedding: int, vc: DfnVadHeadConfig) -> VadDecoderParams:
    kt, kf = vc.kernel
    blocks = [w.conv_block(vc.channels, vc.channels, kt, kf) for _ in range(min(vc.extra_blocks, 4))]
    return VadDecoderParams(
        first_block=w.conv_block(1, vc.channels, kt, kf),
        frequency_linear=w.linear(embedding, 1), channel_linear=w.linear(vc.channels, 1),
        further_blocks=blocks)


def default_dfn_config(**overrides: Any) -> DeepFilterNetConfig:
    cfg = DeepFilterNetConfig(
        fft_size=320, hop_size=160, erb_bands=16, df_bins=32, df_order=3, df_lookahead=1, conv_lookahead=1,
        input_kernel=(2, 3), kernel=(1, 3), channels=8, separable=True, upsample=UpsampleConv.PixelShuffle,
        embedding_size=32, encoder_gru_layers=1, erb_gru_layers=1, df_gru_layers=1, linear_groups=2,
        vad=DfnVadHeadConfig(input_size=32, channels=4, kernel=(1, 3), extra_blocks=1, lookahead=0),
    )
    return dataclasses.replace(cfg, **overrides)


def random_dfn(seed: int = 0, config: Optional[DeepFilterNetConfig] = None) -> Dfn:
    c = config or default_dfn_config()
    w = Weights(seed)
    n_bins = c.fft_size // 2 + 1
    ch, sep, h, g = c.channels, c.separable, c.embedding_size, c.linear_groups
    (kt, kf) = c.kernel
    p = c.erb_bands * ch // 4
    erb_decoder = ErbDecoderParams(
        embedding_gru=SqueezedGruParams(
            input=w.grouped_linear(h, h, g), gru=w.gru(h, h, c.erb_gru_layers), output=w.grouped_linear(h, p, g)),
        skip_conv3=w.conv_block(ch, ch, 1, 1, sep), level_conv3=w.conv_block(ch, ch, kt, kf, sep),
        skip_conv2=w.conv_block(ch, ch, 1, 1, sep), upsample2=w.pixel_shuffle_block(ch, ch, 2, kt, kf, sep),
        skip_conv1=w.conv_block(ch, ch, 1, 1, sep), upsample1=w.pixel_shuffle_block(ch, ch, 2, kt, kf, sep),
        skip_conv0=w.conv_block(ch, ch, 1, 1, sep), mask_conv=w.conv_block(ch, 1, kt, kf, sep),
    )
    df_decoder = DfDecoderParams(
        df_gru=SqueezedGruParams(input=w.grouped_linear(h, h, g), gru=w.gru(h, h, c.df_gru_layers)),
        df_skip_conv=w.conv_block(ch, 2 * c.df_order, 1, 1, sep),
        df_output=w.grouped_linear(h, c.df_bins * 2 * c.df_order, g),
    )
    film = None
    if c.speaker_fusion is not None:
        sf = c.speaker_fusion
        hid = sf.hidden_size if sf.hidden_size is not None else sf.speaker_size
        film = FilmFusionParams(w.linear(sf.speaker_size, hid), w.linear(hid, 2 * sf.feature_size))
    fb = _filterbank(n_bins, c.erb_bands)
    params = DeepFilterNetParams(
        erb_filterbank=fb, encoder=_dfn_encoder(w, c), erb_decoder=erb_decoder, df_decoder=df_decoder,
        vad_decoder=_vad_decoder(w, c.embedding_size, c.vad) if c.vad is not None else None,
        film=film, erb_inverse=np.ascontiguousarray((fb > 0).astype(np.float32).T))
    return Dfn(c, params)


def default_dfn_vad_config(**overrides: Any) -> DfnVadConfig:
    d = default_dfn_config()
    cfg = DfnVadConfig(
        fft_size=d.fft_size, hop_size=d.hop_size, erb_bands=d.erb_bands, df_bins=d.df_bins, df_order=d.df_order,
        df_lookahead=d.df_lookahead, conv_lookahead=d.conv_lookahead, input_kernel=d.input_kernel,
        kernel=d.kernel, channels=d.channels, separable=d.separable, embedding_size=d.embedding_size,
        encoder_gru_layers=d.encoder_gru_layers, linear_groups=d.linear_groups, vad=d.vad)
    return dataclasses.replace(cfg, **overrides)


def random_dfn_vad(seed: int = 0, config: Optional[DfnVadConfig] = None) -> DfnVad:
    c = config or default_dfn_vad_config()
    w = Weights(seed)
    return DfnVad(c, DfnVadParams(
        erb_filterbank=_filterbank(c.fft_size // 2 + 1, c.erb_bands), encoder=_dfn_encoder(w, c),
        vad_decoder=_vad_decoder(w, c.embedding_size, c.vad)))


def default_dfn3_config(**overrides: Any) -> DeepFilterNet3Config:
    cfg = DeepFilterNet3Config(
        fft_size=320, hop_size=160, erb_bands=16, df_bins=32, df_order=5, df_lookahead=2, conv_lookahead=2,
        input_kernel=(3, 3), kernel=(1, 3), channels=8, separable=True, df_pathway_kernel=5, embedding_size=24,
        encoder_gru_layers=1, erb_gru_layers=2, df_gru_layers=2, norm_alpha=0.99, lsnr=LsnrRange(-15.0, 35.0),
        vad=DfnVadHeadConfig(input_size=32, channels=4, kernel=(1, 3), extra_blocks=1, lookahead=0),
    )
    return dataclasses.replace(cfg, **overrides)


def random_dfn3(seed: int = 0, config: Optional[DeepFilterNet3Config] = None) -> Dfn3:
    """Published layout: separable blocks with the norm folded into the last convolution's bias,
    packed grouped linears of several group counts, transposed upsampling taps."""
    c = config or default_dfn3_config()
    w = Weights(seed)
    n_bins = c.fft_size // 2 + 1
    ch, h = c.channels, c.embedding_size
    (ikt, ikf), (kt, kf) = c.input_kernel, c.kernel
    p, q = c.erb_bands * ch // 4, c.df_bins * ch // 2

    def block(c_in, c_out, bkt, bkf):
        b = w.conv_block(c_in, c_out, bkt, bkf, separable=True, norm=False)
        last = b.pointwise if b.pointwise is not None else b.conv
        last.bias = w.uniform((c_out,), c_in)
        return b

    def packed(n_in, n_out, groups):
        return PackedGroupedLinearParams(w.uniform((groups, n_in // groups, n_out // groups), n_in // groups))

    def sgru(n_out, layers, groups):
        return PackedSqueezedGruParams(packed(p, h, groups), w.gru(h, h, layers),
                                       packed(h, n_out, groups) if n_out else None)

    def transposed():
        return Conv2dNormActParams(w.conv2d(ch, 1, 1, kf, bias=False), w.conv2d(ch, ch, 1, 1, bias=True))

    taps = 2 * c.df_order
    encoder = Dfn3EncoderParams(
        erb_conv0=block(1, ch, ikt, ikf), erb_conv1=block(ch, ch, kt, kf), erb_conv2=block(ch, ch, kt, kf),
        erb_conv3=block(ch, ch, kt, kf), df_conv0=block(2, ch, ikt, ikf), df_conv1=block(ch, ch, kt, kf),
        df_embedding=packed(q, p, 4), embedding_gru=sgru(p, c.encoder_gru_layers, 2),
        lsnr=w.linear(p, 1) if c.lsnr is not None else None)
    erb_decoder = Dfn3ErbDecoderParams(
        embedding_gru=sgru(p, c.erb_gru_layers, 2),
        skip_conv3=block(ch, ch, 1, 1), level_conv3=block(ch, ch, kt, kf), skip_conv2=block(ch, ch, 1, 1),
        upsample2=transposed(), skip_conv1=block(ch, ch, 1, 1), upsample1=transposed(),
        skip_conv0=block(ch, ch, 1, 1), mask_conv=block(ch, 1, kt, kf))
    df_decoder = Dfn3DfDecoderParams(
        df_gru=sgru(0, c.df_gru_layers, 4), df_skip=packed(p, h, 2),
        df_pathway=block(ch, taps, c.df_pathway_kernel, 1), df_output=packed(h, c.df_bins * taps, 2))
    fb = _filterbank(n_bins, c.erb_bands)
    params = DeepFilterNet3Params(
        erb_filterbank=fb, erb_inverse=np.ascontiguousarray((fb > 0).astype(np.float32).T),
        erb_norm_start=np.linspace(-60, -90, c.erb_bands).astype(np.float32),
        df_norm_start=np.linspace(1e-3, 1e-4, c.df_bins).astype(np.float32),
        encoder=encoder, erb_decoder=erb_decoder, df_decoder=df_decoder,
        vad_decoder=_vad_decoder(w, p, c.vad) if c.vad is not None else None)
    return Dfn3(c, params)


def default_fast_enhancer_config(**overrides: Any) -> FastEnhancerConfig:
    cfg = FastEnhancerConfig(
        fft_size=256, channels=8, input_kernel=4, input_stride=2, decoder_kernel=3, decoder_layers=2,
        encoder_kernel=3, encoder_lookahead=1, encoder_layers=2, lookahead_layers=1, filter_order=3,
        rnn_former_blocks=2, rnn_former_channels=8, rnn_former_bins=16, freq_hidden_size=16,
        activation=Activation.SiLU)
    return dataclasses.replace(cfg, **overrides)


def random_fast_enhancer(seed: int = 0, config: Optional[FastEnhancerConfig] = None) -> FastEnhancer:
    c = config or default_fast_enhancer_config()
    w = Weights(seed)
    ch, hh = c.channels, c.rnn_former_channels
    width = (c.fft_size // 2) // c.input_stride
    enc_layers = []
    for i in range(min(c.encoder_layers, 8)):
        kt = c.encoder_lookahead + 1 if i < c.lookahead_layers else 1
        enc_layers.append(w.conv_block(ch, ch, kt, c.encoder_kernel))
    blocks = [RnnFormerBlockParams(
        gru=w.gru(hh, hh, 1), gru_linear=w.linear(hh, hh), freq_linear1=w.linear(c.rnn_former_bins, c.freq_hidden_size),
        freq_linear2=w.linear(c.freq_hidden_size, c.rnn_former_bins), channel_linear=w.linear(hh, hh))
        for _ in range(min(c.rnn_former_blocks, 8))]
    dec_layers = [DecoderLayerParams(merge_conv=w.conv_block(2 * ch, ch, 1, 1),
                                     freq_conv=w.conv_block(ch, ch, 1, c.decoder_kernel))
                  for _ in range(min(c.decoder_layers, 8))]
    output_layer = DecoderLayerParams(merge_conv=w.conv_block(2 * ch, ch, 1, 1),
                                      freq_conv=w.conv_block(ch, 2 * c.filter_order * c.input_stride, 1,
                                                             c.input_kernel, norm=False, bias=True))
    params = FastEnhancerParams(
        encoder=FastEnhancerEncoderParams(None, w.conv_block(2, ch, 1, c.input_kernel), enc_layers),
        rnn_former=RnnFormerParams(
            freq_in=w.linear(width, c.rnn_former_bins), freq_out=w.linear(c.rnn_former_bins, width),
            conv_in=w.conv_block(ch, hh, 1, 1), conv_out=w.conv_block(hh, ch, 1, 1), blocks=blocks),
        decoder=FastEnhancerDecoderParams(None, output_layer, dec_layers))
    return FastEnhancer(c, params)


def random_titanet(seed: int = 0, n_mels: int = 80, channels: int = 1024, embedding: int = 192,
                   kernels: Tuple[int, ...] = (3, 7, 11, 15, 1), repeats: Tuple[int, ...] = (1, 3, 3, 3, 1),
                   n_fft: int = 512, attention: int = 128, se_reduction: int = 8) -> TitaNet:
    """The speaker-embedding network. Its layer sizes are fixed by the reader (80 mel bands, 1024
    channels, a last block of 3 x 1024, attention width 128, squeeze-excite reduction 8, a
    192-value embedding); other sizes give a model that the network refuses."""
    w = Weights(seed)
    blocks = []
    c_in = n_mels
    for i, (k, rep) in enumerate(zip(kernels, repeats)):
        c_out = 3 * channels if i == len(kernels) - 1 else channels
        reps, width = [], c_in
        for _ in range(rep):
            reps.append(JasperConvBlockParams(w.conv1d(width, 1, k, bias=False),
                                              w.conv1d(c_out, width, 1, bias=False), w.batch_norm(c_out)))
            width = c_out
        residual = None
        if rep > 1:
            residual = JasperResidualParams(w.conv1d(c_out, c_in, 1, bias=False), w.batch_norm(c_out))
        reduced = c_out // se_reduction or 1
        blocks.append(JasperBlockParams(None, reps, w.linear(c_out, reduced), w.linear(reduced, c_out), residual))
        c_in = c_out
    params = TitaNetParams(
        mel_filterbank=_filterbank(n_fft // 2 + 1, n_mels).T.copy()[None, :, :], block_count=None, blocks=blocks,
        pool_conv=w.conv1d(attention, 3 * c_in, 1), pool_conv_norm=w.batch_norm(attention),
        attention_conv=w.conv1d(c_in, attention, 1), pool_norm=w.batch_norm(2 * c_in),
        projection=w.conv1d(embedding, 2 * c_in, 1))
    return TitaNet(params)


def default_unet_config(**overrides: Any) -> ObservabilityUnetConfig:
    cfg = ObservabilityUnetConfig(
        fft_size=128, hop_size=64, base_channels=4, kernel=(3, 3), stage_count=2, head1_size=3, head2_size=7,
        head1=AttentionPoolConfig([8, None, None], Activation.ReLU, Activation.Sigmoid, 1.0),
        head2=AttentionPoolConfig([8, 8, None], Activation.GELU, Activation.Linear, 2.0))
    return dataclasses.replace(cfg, **overrides)


def random_observability_unet(seed: int = 0, config: Optional[ObservabilityUnetConfig] = None) -> ObservabilityUnet:
    c = config or default_unet_config()
    w = Weights(seed)
    kh, kw = c.kernel

    def stage(c_in: int, c_out: int) -> UnetEncoderStageParams:
        return UnetEncoderStageParams(w.conv2d(c_out, c_in, kh, kw), w.batch_norm(c_out),
                                      w.conv2d(c_out, c_out, kh, kw), w.batch_norm(c_out))

    stages, c_in, c_out, width = [], 1, c.base_channels, c.fft_size // 2 + 1
    for _ in range(min(c.stage_count, 3)):
        stages.append(stage(c_in, c_out))
        c_in, c_out, width = c_out, 2 * c_out, width // 2
    params = ObservabilityUnetParams(
        stage_count=None, stages=stages, bottleneck=stage(c_in, c_out), projection=w.linear(width, 1),
        head1=w.attention_pool(c_out, c.head1_size, c.head1), head2=w.attention_pool(c_out, c.head2_size, c.head2))
    return ObservabilityUnet(c, params)


def default_crnn_config(**overrides: Any) -> AudioInsightCrnnConfig:
    cfg = AudioInsightCrnnConfig(
        segment_frames=16, segment_hop=8, channels1=4, channels2=8, channels3=8, kernel=(3, 3),
        pool1_size=(8, 16), pool2_size=(8, 8), pool3_size=(8, 4), gru_layers=2, gru_hidden_size=8,
        head1_size=3, head2_size=7,
        head1=AttentionPoolConfig([8, None, None], Activation.ReLU, Activation.Sigmoid, 1.0),
        head2=AttentionPoolConfig([None, None, None], Activation.ReLU, Activation.Linear, 1.0))
    return dataclasses.replace(cfg, **overrides)


def random_audio_insight_crnn(seed: int = 0, config: Optional[AudioInsightCrnnConfig] = None) -> AudioInsightCrnn:
    c = config or default_crnn_config()
    w = Weights(seed)
    kh, kw = c.kernel
    c1, c2, c3 = c.channels1, c.channels2, c.channels3
    params = AudioInsightCrnnParams(
        conv1=w.conv2d(c1, 1, kh, kw), bn1=w.batch_norm(c1),
        conv2=w.conv2d(c2, c1, kh, kw), bn2=w.batch_norm(c2),
        conv3=w.conv2d(c3, c2, kh, kw), bn3=w.batch_norm(c3),
        conv4=w.conv2d(c3, c3, kh, kw), bn4=w.batch_norm(c3),
        conv5=w.conv2d(c3, c3, kh, kw), bn5=w.batch_norm(c3),
        conv6=w.conv2d(c3, c3, kh, c.pool3_size[1]), bn6=w.batch_norm(c3),
        gru=w.gru(c3 * c.pool3_size[0], c.gru_hidden_size, c.gru_layers),  # one vector per segment
        head1=w.attention_pool(c.gru_hidden_size, c.head1_size, c.head1),
        head2=w.attention_pool(c.gru_hidden_size, c.head2_size, c.head2))
    return AudioInsightCrnn(c, params)


_RANDOM_BUILDERS = {
    "audio_insight_crnn": random_audio_insight_crnn,
    "passthrough": lambda seed=0: Passthrough(),
    "dfn": random_dfn,
    "dfn_vad": random_dfn_vad,
    "fast_enhancer": random_fast_enhancer,
    "observability_unet": random_observability_unet,
    "titanet": random_titanet,
    "dfn3": random_dfn3,
}


def random_network(variant: str, seed: int = 0) -> Any:
    """A network of the named variant (a key of NETWORK_VARIANTS) with its default test
    configuration and seeded random weights."""
    return _RANDOM_BUILDERS[variant](seed=seed)


def example_stft(sample_rate: int = 16000, fft_size: int = 320, hop_size: int = 160,
                 symmetry: WindowSymmetry = WindowSymmetry.Periodic) -> StftConfig:
    return StftConfig(sample_rate, fft_size, fft_size, WindowType.Hann, symmetry, hop_size)


def example_metadata(kind: str, stft: Optional[StftConfig] = None) -> Any:
    """A metadata record of the named kind (a key of METADATA_KINDS) with every optional field present."""
    stft = stft or example_stft()
    vad = VadConfig(0.6, Duration(0, 50_000_000), Duration(0, 30_000_000))
    mixer = DynamicOaConfig(Duration(0, 200_000_000), Duration(0, 40_000_000), Duration(1, 0), 0.3, 0.8, 0.25, 0.65,
                            Duration(0, 100_000_000))
    return {
        "enhancement": lambda: Enhancement(stft, 1, 0.9, 1.0, vad, mixer),
        "tse_enhancement": lambda: TseEnhancement(stft, 2, 0xDEADBEEF12, 0.5, 0.75, vad, mixer),
        "vad": lambda: Vad(stft, 0, vad),
        "analysis": lambda: Analysis(stft, 500, 100, [0.5, 0.3, 0.2], StreamingConfig(7, 1 << 40)),
        "fixed_rate_enhancement": lambda: FixedRateEnhancement(),
        "enrollment": lambda: Enrollment(stft, 300, 4, 5, 6),
    }[kind]()


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Write a test .veqmodel file with seeded random weights.")
    ap.add_argument("variant", choices=sorted(NETWORK_VARIANTS))
    ap.add_argument("out")
    ap.add_argument("--metadata", choices=sorted(METADATA_KINDS), default=None,
                    help="model kind (default: the kind that fits the variant)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--id", default=None, help="model id (default: test-VARIANT)")
    ap.add_argument("--dump", default=None, help="also write the canonical dump of the decoded values")
    args = ap.parse_args(argv)
    default_kind = {"dfn": "enhancement", "dfn3": "enhancement", "fast_enhancer": "enhancement", "dfn_vad": "vad",
                    "observability_unet": "analysis", "audio_insight_crnn": "analysis", "titanet": "enrollment",
                    "passthrough": "fixed_rate_enhancement"}[args.variant]
    section = ModelSection(id=args.id or f"test-{args.variant}", network=random_network(args.variant, args.seed),
                           metadata=example_metadata(args.metadata or default_kind))
    write_model(args.out, section, dump_path=args.dump)
    return 0


if __name__ == "__main__":
    sys.exit(main())
