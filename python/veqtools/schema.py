"""The records of a `.veqmodel` file as plain dataclasses.

Field names and field order are those of the file, so a record encodes field by field, in
declaration order (veqtools.encoder), and the C++ reader lists the same names in its records'
fields(). Tensors are NumPy arrays (any float dtype, stored as little-endian f32, 1 to 4
dimensions), or `Narrow` weight matrices stored as bf16 or 8-bit blocks (veqtools.encoder has the
layouts); a file with a narrow tensor is container version 8. Slot lists are Python lists of at most N entries (missing or None entries are absent
slots); their count field defaults to the number of present entries.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Annotated, Any, ClassVar, List, Optional, Tuple, Union

import numpy as np

MAGIC = bytes([0x5B, 0x2E, 0x91, 0xD4, 0x68])
FORMAT_VERSION = 7  # every tensor float32: written exactly as before narrow types existed
NARROW_FORMAT_VERSION = 8  # some tensor narrower: every tensor record starts with its element type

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


class ElementType(enum.IntEnum):
    """Element types of tensor records in a version-8 file."""

    F32 = 0
    BF16 = 1
    Q8 = 2


@dataclass
class Narrow:
    """A weight matrix [K, N] (or [G, K, N] of G groups) stored narrower than float32: only the
    weights of GRU, linear and grouped-linear layers and of dense convolutions (their [in, out]
    matrix) may be. `data` holds the float values; the encoder rounds them (bf16) or quantizes them
    (8-bit blocks)."""

    data: np.ndarray
    element_type: ElementType


TensorValue = Union[np.ndarray, Strided, RawTensor, Narrow]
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
class DfnEncoderConvs:
    """The convolutions both DeepFilterNet versions' encoders begin with."""

    erb_conv0: Conv2dNormActParams
    erb_conv1: Conv2dNormActParams
    erb_conv2: Conv2dNormActParams
    erb_conv3: Conv2dNormActParams
    df_conv0: Conv2dNormActParams
    df_conv1: Conv2dNormActParams


@dataclass
class DfnEncoderParams(DfnEncoderConvs):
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
class Dfn3EncoderParams(DfnEncoderConvs):
    df_embedding: PackedGroupedLinearParams
    embedding_gru: PackedSqueezedGruParams
    lsnr: Optional[LinearParams] = None


@dataclass
class Dfn3ErbDecoderParams(ErbDecoderParams):
    """ErbDecoderParams with the packed GRU; a field given again keeps its place, so the order is
    that of the base. upsample1/2 hold a transposed depthwise convolution: conv.weight [C, kf] taps,
    then the pointwise [C, C] convolution."""

    embedding_gru: PackedSqueezedGruParams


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
# ModelNetwork variants. NETWORK_VARIANTS lists them in the rows' order of the engine's one network
# table (src/veqmodel/network_list.h, VEQMODEL_NETWORKS): a variant's position is its wire index
# (INDEX), and its default kind is a model kind the table's runner column lets it run in. Both are
# checked against the table by tests/python/test_veqmodel_schema.py; a new network is appended to
# the table and here, never inserted.


@dataclass
class AudioInsightCrnn:
    INDEX: ClassVar[int]  # its row in NETWORK_VARIANTS
    config: AudioInsightCrnnConfig
    params: AudioInsightCrnnParams


@dataclass
class Passthrough:
    INDEX: ClassVar[int]  # its row in NETWORK_VARIANTS


@dataclass
class Dfn:
    INDEX: ClassVar[int]  # its row in NETWORK_VARIANTS
    config: DeepFilterNetConfig
    params: DeepFilterNetParams


@dataclass
class DfnVad:
    INDEX: ClassVar[int]  # its row in NETWORK_VARIANTS
    config: DfnVadConfig
    params: DfnVadParams


@dataclass
class FastEnhancer:
    INDEX: ClassVar[int]  # its row in NETWORK_VARIANTS
    config: FastEnhancerConfig
    params: FastEnhancerParams


@dataclass
class ObservabilityUnet:
    INDEX: ClassVar[int]  # its row in NETWORK_VARIANTS
    config: ObservabilityUnetConfig
    params: ObservabilityUnetParams


@dataclass
class TitaNet:
    INDEX: ClassVar[int]  # its row in NETWORK_VARIANTS
    params: TitaNetParams


@dataclass
class Dfn3:
    INDEX: ClassVar[int]  # its row in NETWORK_VARIANTS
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
for _index, _variant in enumerate(NETWORK_VARIANTS.values()):
    _variant.INDEX = _index

# The model kind (a key of METADATA_KINDS) a file of each variant gets unless told otherwise.
NETWORK_DEFAULT_KIND = {
    "audio_insight_crnn": "analysis",
    "passthrough": "fixed_rate_enhancement",
    "dfn": "enhancement",
    "dfn_vad": "vad",
    "fast_enhancer": "enhancement",
    "observability_unet": "analysis",
    "titanet": "enrollment",
    "dfn3": "enhancement",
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
