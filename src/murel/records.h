// Configuration and parameter records of the layers and networks. Plain data filled by the
// model container; field order is the order in the model file, and fields() lists them so for the
// container's one reader. Every tensor in a decoded record is a borrowed view of the model's
// weight region, so a record must outlive the layers built from it. Slot lists keep their stored
// count, which no constructor reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>

#include "murel/activation.h"
#include "murel/tensor.h"

namespace murel {

// Two sizes whose meaning (time/frequency or height/width) the owning record states.
struct UsizePair {
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const UsizePair&) const = default;
  static constexpr auto fields() { using R = UsizePair; return std::tuple{&R::first, &R::second}; }
};

template <class T, size_t N>
using SlotList = std::array<std::optional<T>, N>;

// ---- Layer records ----

struct LinearParams {
  Tensor weight;  // [in_features, out_features] as read through its strides
  std::optional<Tensor> bias;
  static constexpr char kName[] = "LinearParams";
  static constexpr auto fields() { using R = LinearParams; return std::tuple{&R::weight, &R::bias}; }
};

struct Conv2dParams {
  Tensor weight;  // [out_channels, (in_channels / groups) * kernel_h * kernel_w]
  std::optional<Tensor> bias;
  static constexpr char kName[] = "Conv2dParams";
  static constexpr auto fields() { using R = Conv2dParams; return std::tuple{&R::weight, &R::bias}; }
};

struct Conv1dParams {
  Tensor weight;  // [out_channels, (in_channels / groups) * kernel_size]
  std::optional<Tensor> bias;
  static constexpr auto fields() { using R = Conv1dParams; return std::tuple{&R::weight, &R::bias}; }
};

// Also serves BatchNorm1d.
struct BatchNorm2dParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
  static constexpr char kName[] = "BatchNorm2dParams";
  static constexpr auto fields() {
    using R = BatchNorm2dParams;
    return std::tuple{&R::weight, &R::bias, &R::running_mean, &R::running_var};
  }
};

struct GruLayerParams {
  Tensor weight_ih;  // [input width, 3H], columns reset, update, candidate
  Tensor weight_hh;  // [H, 3H]
  std::optional<Tensor> bias_ih;
  std::optional<Tensor> bias_hh;
  static constexpr char kName[] = "GruLayerParams";
  static constexpr auto fields() {
    using R = GruLayerParams;
    return std::tuple{&R::weight_ih, &R::weight_hh, &R::bias_ih, &R::bias_hh};
  }
};

inline constexpr size_t kGruSlots = 4;
struct GruParams {
  uint64_t layer_count = 0;
  SlotList<GruLayerParams, kGruSlots> layers;
  static constexpr auto fields() { using R = GruParams; return std::tuple{&R::layer_count, &R::layers}; }
};

struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
  static constexpr char kName[] = "Conv2dNormActParams";
  static constexpr auto fields() {
    using R = Conv2dNormActParams;
    return std::tuple{&R::conv, &R::pointwise, &R::norm};
  }
};

inline constexpr size_t kGroupedLinearSlots = 8;
struct GroupedLinearParams {
  uint64_t group_count = 0;
  SlotList<LinearParams, kGroupedLinearSlots> groups;
  static constexpr char kName[] = "GroupedLinearParams";
  static constexpr auto fields() { using R = GroupedLinearParams; return std::tuple{&R::group_count, &R::groups}; }
};

struct SqueezedGruParams {
  GroupedLinearParams input;
  GruParams gru;
  std::optional<GroupedLinearParams> output;
  static constexpr auto fields() { using R = SqueezedGruParams; return std::tuple{&R::input, &R::gru, &R::output}; }
};

inline constexpr size_t kAttentionPoolHiddenSlots = 3;
struct AttentionPoolConfig {
  std::array<std::optional<uint64_t>, kAttentionPoolHiddenSlots> hidden_sizes;
  Activation hidden_activation = Activation::ReLU;
  Activation output_activation = Activation::Linear;
  float temperature = 1.0f;
  static constexpr auto fields() {
    using R = AttentionPoolConfig;
    return std::tuple{&R::hidden_sizes, &R::hidden_activation, &R::output_activation, &R::temperature};
  }
};

struct AttentionPoolParams {
  std::optional<Tensor> norm_weight;
  std::optional<Tensor> norm_bias;
  LinearParams attention;
  uint64_t hidden_count = 0;
  SlotList<LinearParams, kAttentionPoolHiddenSlots> hidden;
  LinearParams output;
  static constexpr auto fields() {
    using R = AttentionPoolParams;
    return std::tuple{&R::norm_weight, &R::norm_bias, &R::attention, &R::hidden_count, &R::hidden, &R::output};
  }
};

// ---- DeepFilterNet family ----

enum class UpsampleConv : uint8_t { PixelShuffle = 0, Transposed = 1 };
inline constexpr uint32_t kUpsampleConvCount = 2;

namespace deep_filter_net {
// Settings of the network's VAD head (not the model metadata's VAD defaults).
struct VadConfig {
  uint64_t input_size = 0;
  uint64_t channels = 0;
  UsizePair kernel;  // (time, frequency)
  uint64_t extra_blocks = 0;
  uint64_t lookahead = 0;
  static constexpr char kName[] = "deep_filter_net::VadConfig";
  static constexpr auto fields() {
    using R = VadConfig;
    return std::tuple{&R::input_size, &R::channels, &R::kernel, &R::extra_blocks, &R::lookahead};
  }
};
}  // namespace deep_filter_net

struct SpeakerFusionConfig {
  uint64_t feature_size = 0;
  uint64_t speaker_size = 0;
  std::optional<uint64_t> hidden_size;
  static constexpr char kName[] = "SpeakerFusionConfig";
  static constexpr auto fields() {
    using R = SpeakerFusionConfig;
    return std::tuple{&R::feature_size, &R::speaker_size, &R::hidden_size};
  }
};

// The leading settings that DeepFilterNet, DfnVad and DeepFilterNet3 share, in file order.
struct DfnCommonConfig {
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
  uint64_t erb_bands = 0;
  uint64_t df_bins = 0;
  uint64_t df_order = 0;
  uint64_t df_lookahead = 0;
  uint64_t conv_lookahead = 0;
  UsizePair input_kernel;  // (time, frequency)
  UsizePair kernel;        // (time, frequency)
  uint64_t channels = 0;
  bool separable = false;
  static constexpr auto fields() {
    using R = DfnCommonConfig;
    return std::tuple{&R::fft_size, &R::hop_size, &R::erb_bands, &R::df_bins, &R::df_order, &R::df_lookahead,
        &R::conv_lookahead, &R::input_kernel, &R::kernel, &R::channels, &R::separable};
  }
};

struct DeepFilterNetConfig : DfnCommonConfig {
  UpsampleConv upsample = UpsampleConv::PixelShuffle;
  uint64_t embedding_size = 0;
  uint64_t encoder_gru_layers = 0;
  uint64_t erb_gru_layers = 0;
  uint64_t df_gru_layers = 0;
  uint64_t linear_groups = 0;
  std::optional<Activation> erb_activation;  // absent: Sigmoid
  std::optional<Activation> df_activation;   // absent: Tanh
  std::optional<deep_filter_net::VadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
  static constexpr auto fields() {
    using R = DeepFilterNetConfig;
    return std::tuple_cat(DfnCommonConfig::fields(), std::tuple{&R::upsample, &R::embedding_size,
        &R::encoder_gru_layers, &R::erb_gru_layers, &R::df_gru_layers, &R::linear_groups, &R::erb_activation,
        &R::df_activation, &R::vad, &R::speaker_fusion});
  }
};

struct DfnEncoderParams {
  Conv2dNormActParams erb_conv0;
  Conv2dNormActParams erb_conv1;
  Conv2dNormActParams erb_conv2;
  Conv2dNormActParams erb_conv3;
  Conv2dNormActParams df_conv0;
  Conv2dNormActParams df_conv1;
  GroupedLinearParams df_embedding;
  SqueezedGruParams embedding_gru;
  static constexpr auto fields() {
    using R = DfnEncoderParams;
    return std::tuple{&R::erb_conv0, &R::erb_conv1, &R::erb_conv2, &R::erb_conv3, &R::df_conv0, &R::df_conv1,
        &R::df_embedding, &R::embedding_gru};
  }
};

struct ErbDecoderParams {
  SqueezedGruParams embedding_gru;
  Conv2dNormActParams skip_conv3;
  Conv2dNormActParams level_conv3;
  Conv2dNormActParams skip_conv2;
  Conv2dNormActParams upsample2;
  Conv2dNormActParams skip_conv1;
  Conv2dNormActParams upsample1;
  Conv2dNormActParams skip_conv0;
  Conv2dNormActParams mask_conv;
  static constexpr auto fields() {
    using R = ErbDecoderParams;
    return std::tuple{&R::embedding_gru, &R::skip_conv3, &R::level_conv3, &R::skip_conv2, &R::upsample2, &R::skip_conv1,
        &R::upsample1, &R::skip_conv0, &R::mask_conv};
  }
};

struct DfDecoderParams {
  SqueezedGruParams df_gru;
  Conv2dNormActParams df_skip_conv;
  GroupedLinearParams df_output;
  static constexpr auto fields() {
    using R = DfDecoderParams;
    return std::tuple{&R::df_gru, &R::df_skip_conv, &R::df_output};
  }
};

inline constexpr size_t kVadDecoderBlockSlots = 4;
struct VadDecoderParams {
  Conv2dNormActParams first_block;
  LinearParams frequency_linear;
  LinearParams channel_linear;
  uint64_t block_count = 0;
  SlotList<Conv2dNormActParams, kVadDecoderBlockSlots> further_blocks;
  static constexpr char kName[] = "VadDecoderParams";
  static constexpr auto fields() {
    using R = VadDecoderParams;
    return std::tuple{&R::first_block, &R::frequency_linear, &R::channel_linear, &R::block_count, &R::further_blocks};
  }
};

struct FilmFusionParams {
  LinearParams linear1;
  LinearParams linear2;
  static constexpr char kName[] = "FilmFusionParams";
  static constexpr auto fields() { using R = FilmFusionParams; return std::tuple{&R::linear1, &R::linear2}; }
};

struct DeepFilterNetParams {
  Tensor erb_filterbank;  // [F, E]
  DfnEncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  Tensor erb_inverse;  // [E, F]
  static constexpr auto fields() {
    using R = DeepFilterNetParams;
    return std::tuple{&R::erb_filterbank, &R::encoder, &R::erb_decoder, &R::df_decoder, &R::vad_decoder, &R::film,
        &R::erb_inverse};
  }
};

struct DfnVadConfig : DfnCommonConfig {
  uint64_t embedding_size = 0;
  uint64_t encoder_gru_layers = 0;
  uint64_t linear_groups = 0;
  deep_filter_net::VadConfig vad;
  static constexpr auto fields() {
    using R = DfnVadConfig;
    return std::tuple_cat(DfnCommonConfig::fields(), std::tuple{&R::embedding_size, &R::encoder_gru_layers,
        &R::linear_groups, &R::vad});
  }
};

struct DfnVadParams {
  Tensor erb_filterbank;  // [F, E]
  DfnEncoderParams encoder;
  VadDecoderParams vad_decoder;
  static constexpr auto fields() {
    using R = DfnVadParams;
    return std::tuple{&R::erb_filterbank, &R::encoder, &R::vad_decoder};
  }
};

// ---- DeepFilterNet3 ----

// Bias-free groups in one weight; the group count is its leading extent.
struct PackedGroupedLinearParams {
  Tensor weight;  // [G, in/G, out/G]: group g maps input columns [g*in/G, ..) to output columns [g*out/G, ..)
  static constexpr char kName[] = "PackedGroupedLinearParams";
  static constexpr auto fields() { using R = PackedGroupedLinearParams; return std::tuple{&R::weight}; }
};

struct PackedSqueezedGruParams {
  PackedGroupedLinearParams input;
  GruParams gru;
  std::optional<PackedGroupedLinearParams> output;
  static constexpr auto fields() {
    using R = PackedSqueezedGruParams;
    return std::tuple{&R::input, &R::gru, &R::output};
  }
};

// The local-SNR head's output range: sigmoid(x) * (max - min) + min, in dB.
struct LsnrRange {
  float min_db = 0.0f;
  float max_db = 0.0f;
  static constexpr char kName[] = "LsnrRange";
  static constexpr auto fields() { using R = LsnrRange; return std::tuple{&R::min_db, &R::max_db}; }
};

// The common settings' separable flag must be set: every block of the published network is.
struct DeepFilterNet3Config : DfnCommonConfig {
  uint64_t df_pathway_kernel = 0;  // time frames of the DF decoder's pathway convolution
  uint64_t embedding_size = 0;     // GRU width
  uint64_t encoder_gru_layers = 0;
  uint64_t erb_gru_layers = 0;
  uint64_t df_gru_layers = 0;
  float norm_alpha = 0.0f;  // decay of the running feature normalisations
  std::optional<LsnrRange> lsnr;
  std::optional<deep_filter_net::VadConfig> vad;
  static constexpr auto fields() {
    using R = DeepFilterNet3Config;
    return std::tuple_cat(DfnCommonConfig::fields(), std::tuple{&R::df_pathway_kernel, &R::embedding_size,
        &R::encoder_gru_layers, &R::erb_gru_layers, &R::df_gru_layers, &R::norm_alpha, &R::lsnr, &R::vad});
  }
};

struct Dfn3EncoderParams {
  Conv2dNormActParams erb_conv0;
  Conv2dNormActParams erb_conv1;
  Conv2dNormActParams erb_conv2;
  Conv2dNormActParams erb_conv3;
  Conv2dNormActParams df_conv0;
  Conv2dNormActParams df_conv1;
  PackedGroupedLinearParams df_embedding;
  PackedSqueezedGruParams embedding_gru;  // with its output layer
  std::optional<LinearParams> lsnr;       // [embedding width, 1]
  static constexpr auto fields() {
    using R = Dfn3EncoderParams;
    return std::tuple{&R::erb_conv0, &R::erb_conv1, &R::erb_conv2, &R::erb_conv3, &R::df_conv0, &R::df_conv1,
        &R::df_embedding, &R::embedding_gru, &R::lsnr};
  }
};

// The upsampling blocks hold a transposed depthwise convolution: conv.weight [C, kernel_f] taps,
// then the pointwise [C, C] convolution, optional norm and ReLU.
struct Dfn3ErbDecoderParams {
  PackedSqueezedGruParams embedding_gru;
  Conv2dNormActParams skip_conv3;
  Conv2dNormActParams level_conv3;
  Conv2dNormActParams skip_conv2;
  Conv2dNormActParams upsample2;
  Conv2dNormActParams skip_conv1;
  Conv2dNormActParams upsample1;
  Conv2dNormActParams skip_conv0;
  Conv2dNormActParams mask_conv;
  static constexpr auto fields() {
    using R = Dfn3ErbDecoderParams;
    return std::tuple{&R::embedding_gru, &R::skip_conv3, &R::level_conv3, &R::skip_conv2, &R::upsample2,
        &R::skip_conv1, &R::upsample1, &R::skip_conv0, &R::mask_conv};
  }
};

struct Dfn3DfDecoderParams {
  PackedSqueezedGruParams df_gru;
  PackedGroupedLinearParams df_skip;  // embedding -> GRU width, added to the GRU output
  Conv2dNormActParams df_pathway;     // over the last df_pathway_kernel frames of the encoder's df0
  PackedGroupedLinearParams df_output;
  static constexpr auto fields() {
    using R = Dfn3DfDecoderParams;
    return std::tuple{&R::df_gru, &R::df_skip, &R::df_pathway, &R::df_output};
  }
};

struct DeepFilterNet3Params {
  Tensor erb_filterbank;  // [F, E]
  Tensor erb_inverse;     // [E, F]
  Tensor erb_norm_start;  // [E] start of the running band mean, dB
  Tensor df_norm_start;   // [df_bins] start of the running magnitude mean
  Dfn3EncoderParams encoder;
  Dfn3ErbDecoderParams erb_decoder;
  Dfn3DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  static constexpr auto fields() {
    using R = DeepFilterNet3Params;
    return std::tuple{&R::erb_filterbank, &R::erb_inverse, &R::erb_norm_start, &R::df_norm_start, &R::encoder,
        &R::erb_decoder, &R::df_decoder, &R::vad_decoder};
  }
};

// ---- FastEnhancer ----

struct FastEnhancerConfig {
  uint64_t fft_size = 0;
  uint64_t channels = 0;
  uint64_t input_kernel = 0;
  uint64_t input_stride = 0;
  uint64_t decoder_kernel = 0;
  uint64_t decoder_layers = 0;
  uint64_t encoder_kernel = 0;
  uint64_t encoder_lookahead = 0;
  uint64_t encoder_layers = 0;
  uint64_t lookahead_layers = 0;
  uint64_t filter_order = 0;
  uint64_t rnn_former_blocks = 0;
  uint64_t rnn_former_channels = 0;
  uint64_t rnn_former_bins = 0;
  uint64_t freq_hidden_size = 0;
  Activation activation = Activation::ReLU;
  static constexpr auto fields() {
    using R = FastEnhancerConfig;
    return std::tuple{&R::fft_size, &R::channels, &R::input_kernel, &R::input_stride, &R::decoder_kernel,
        &R::decoder_layers, &R::encoder_kernel, &R::encoder_lookahead, &R::encoder_layers, &R::lookahead_layers,
        &R::filter_order, &R::rnn_former_blocks, &R::rnn_former_channels, &R::rnn_former_bins, &R::freq_hidden_size,
        &R::activation};
  }
};

inline constexpr size_t kFastEnhancerLayerSlots = 8;

struct FastEnhancerEncoderParams {
  uint64_t layer_count = 0;
  Conv2dNormActParams first_layer;
  SlotList<Conv2dNormActParams, kFastEnhancerLayerSlots> layers;
  static constexpr auto fields() {
    using R = FastEnhancerEncoderParams;
    return std::tuple{&R::layer_count, &R::first_layer, &R::layers};
  }
};

struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams gru_linear;
  LinearParams freq_linear1;
  LinearParams freq_linear2;
  LinearParams channel_linear;
  static constexpr char kName[] = "RnnFormerBlockParams";
  static constexpr auto fields() {
    using R = RnnFormerBlockParams;
    return std::tuple{&R::gru, &R::gru_linear, &R::freq_linear1, &R::freq_linear2, &R::channel_linear};
  }
};

struct RnnFormerParams {
  LinearParams freq_in;
  LinearParams freq_out;
  Conv2dNormActParams conv_in;
  Conv2dNormActParams conv_out;
  uint64_t block_count = 0;
  SlotList<RnnFormerBlockParams, kFastEnhancerLayerSlots> blocks;
  static constexpr auto fields() {
    using R = RnnFormerParams;
    return std::tuple{&R::freq_in, &R::freq_out, &R::conv_in, &R::conv_out, &R::block_count, &R::blocks};
  }
};

struct DecoderLayerParams {
  Conv2dNormActParams merge_conv;
  Conv2dNormActParams freq_conv;
  static constexpr char kName[] = "DecoderLayerParams";
  static constexpr auto fields() { using R = DecoderLayerParams; return std::tuple{&R::merge_conv, &R::freq_conv}; }
};

struct FastEnhancerDecoderParams {
  uint64_t layer_count = 0;
  DecoderLayerParams output_layer;
  SlotList<DecoderLayerParams, kFastEnhancerLayerSlots> layers;
  static constexpr auto fields() {
    using R = FastEnhancerDecoderParams;
    return std::tuple{&R::layer_count, &R::output_layer, &R::layers};
  }
};

struct FastEnhancerParams {
  FastEnhancerEncoderParams encoder;
  RnnFormerParams rnn_former;
  FastEnhancerDecoderParams decoder;
  static constexpr auto fields() {
    using R = FastEnhancerParams;
    return std::tuple{&R::encoder, &R::rnn_former, &R::decoder};
  }
};

// ---- TitaNet ----

struct JasperConvBlockParams {
  Conv1dParams depthwise;
  Conv1dParams pointwise;
  BatchNorm2dParams norm;
  static constexpr char kName[] = "JasperConvBlockParams";
  static constexpr auto fields() {
    using R = JasperConvBlockParams;
    return std::tuple{&R::depthwise, &R::pointwise, &R::norm};
  }
};

struct JasperResidualParams {
  Conv1dParams conv;
  BatchNorm2dParams norm;
  static constexpr char kName[] = "JasperResidualParams";
  static constexpr auto fields() { using R = JasperResidualParams; return std::tuple{&R::conv, &R::norm}; }
};

inline constexpr size_t kJasperRepeatSlots = 3;
struct JasperBlockParams {
  uint64_t repeat_count = 0;
  SlotList<JasperConvBlockParams, kJasperRepeatSlots> repeats;
  LinearParams se_linear1;
  LinearParams se_linear2;
  std::optional<JasperResidualParams> residual;
  static constexpr char kName[] = "JasperBlockParams";
  static constexpr auto fields() {
    using R = JasperBlockParams;
    return std::tuple{&R::repeat_count, &R::repeats, &R::se_linear1, &R::se_linear2, &R::residual};
  }
};

inline constexpr size_t kTitaNetBlockSlots = 5;
struct TitaNetParams {
  Tensor mel_filterbank;
  uint64_t block_count = 0;
  SlotList<JasperBlockParams, kTitaNetBlockSlots> blocks;
  Conv1dParams pool_conv;
  BatchNorm2dParams pool_conv_norm;
  Conv1dParams attention_conv;
  BatchNorm2dParams pool_norm;
  Conv1dParams projection;
  static constexpr auto fields() {
    using R = TitaNetParams;
    return std::tuple{&R::mel_filterbank, &R::block_count, &R::blocks, &R::pool_conv, &R::pool_conv_norm,
        &R::attention_conv, &R::pool_norm, &R::projection};
  }
};

// ---- Analysis networks ----

struct ObservabilityUnetConfig {
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
  uint64_t base_channels = 0;
  UsizePair kernel;  // (height, width)
  uint64_t stage_count = 0;
  uint64_t head1_size = 0;
  uint64_t head2_size = 0;
  AttentionPoolConfig head1;
  AttentionPoolConfig head2;
  static constexpr auto fields() {
    using R = ObservabilityUnetConfig;
    return std::tuple{&R::fft_size, &R::hop_size, &R::base_channels, &R::kernel, &R::stage_count, &R::head1_size,
        &R::head2_size, &R::head1, &R::head2};
  }
};

struct UnetEncoderStageParams {
  Conv2dParams conv1;
  BatchNorm2dParams bn1;
  Conv2dParams conv2;
  BatchNorm2dParams bn2;
  static constexpr char kName[] = "UnetEncoderStageParams";
  static constexpr auto fields() {
    using R = UnetEncoderStageParams;
    return std::tuple{&R::conv1, &R::bn1, &R::conv2, &R::bn2};
  }
};

inline constexpr size_t kUnetStageSlots = 3;
struct ObservabilityUnetParams {
  uint64_t stage_count = 0;
  SlotList<UnetEncoderStageParams, kUnetStageSlots> stages;
  UnetEncoderStageParams bottleneck;
  LinearParams projection;
  AttentionPoolParams head1;
  AttentionPoolParams head2;
  static constexpr auto fields() {
    using R = ObservabilityUnetParams;
    return std::tuple{&R::stage_count, &R::stages, &R::bottleneck, &R::projection, &R::head1, &R::head2};
  }
};

struct AudioInsightCrnnConfig {
  uint64_t segment_frames = 0;
  uint64_t segment_hop = 0;
  uint64_t channels1 = 0;
  uint64_t channels2 = 0;
  uint64_t channels3 = 0;
  UsizePair kernel;      // (height, width)
  UsizePair pool1_size;  // (height, width)
  UsizePair pool2_size;
  UsizePair pool3_size;
  uint64_t gru_layers = 0;
  uint64_t gru_hidden_size = 0;
  uint64_t head1_size = 0;
  uint64_t head2_size = 0;
  AttentionPoolConfig head1;
  AttentionPoolConfig head2;
  static constexpr auto fields() {
    using R = AudioInsightCrnnConfig;
    return std::tuple{&R::segment_frames, &R::segment_hop, &R::channels1, &R::channels2, &R::channels3, &R::kernel,
        &R::pool1_size, &R::pool2_size, &R::pool3_size, &R::gru_layers, &R::gru_hidden_size, &R::head1_size,
        &R::head2_size, &R::head1, &R::head2};
  }
};

struct AudioInsightCrnnParams {
  Conv2dParams conv1;
  BatchNorm2dParams bn1;
  Conv2dParams conv2;
  BatchNorm2dParams bn2;
  Conv2dParams conv3;
  BatchNorm2dParams bn3;
  Conv2dParams conv4;
  BatchNorm2dParams bn4;
  Conv2dParams conv5;
  BatchNorm2dParams bn5;
  Conv2dParams conv6;
  BatchNorm2dParams bn6;
  GruParams gru;
  AttentionPoolParams head1;
  AttentionPoolParams head2;
  static constexpr auto fields() {
    using R = AudioInsightCrnnParams;
    return std::tuple{&R::conv1, &R::bn1, &R::conv2, &R::bn2, &R::conv3, &R::bn3, &R::conv4, &R::bn4, &R::conv5,
        &R::bn5, &R::conv6, &R::bn6, &R::gru, &R::head1, &R::head2};
  }
};

}  // namespace murel
