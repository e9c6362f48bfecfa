// Configuration and parameter records of the layers and networks. Plain data filled by the
// model container; field order is the order in the model file. Every tensor in a decoded record
// is a borrowed view of the model's weight region, so a record must outlive the layers built
// from it. Slot lists keep their stored count, which no constructor reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/activation.h"
#include "murel/tensor.h"

namespace murel {

// Two sizes whose meaning (time/frequency or height/width) the owning record states.
struct UsizePair {
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const UsizePair&) const = default;
};

template <class T, size_t N>
using SlotList = std::array<std::optional<T>, N>;

// ---- Layer records ----

struct LinearParams {
  Tensor weight;  // [in_features, out_features] as read through its strides
  std::optional<Tensor> bias;
};

struct Conv2dParams {
  Tensor weight;  // [out_channels, (in_channels / groups) * kernel_h * kernel_w]
  std::optional<Tensor> bias;
};

struct Conv1dParams {
  Tensor weight;  // [out_channels, (in_channels / groups) * kernel_size]
  std::optional<Tensor> bias;
};

// Also serves BatchNorm1d.
struct BatchNorm2dParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
};

struct GruLayerParams {
  Tensor weight_ih;  // [input width, 3H], columns reset, update, candidate
  Tensor weight_hh;  // [H, 3H]
  std::optional<Tensor> bias_ih;
  std::optional<Tensor> bias_hh;
};

inline constexpr size_t kGruSlots = 4;
struct GruParams {
  uint64_t layer_count = 0;
  SlotList<GruLayerParams, kGruSlots> layers;
};

struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
};

inline constexpr size_t kGroupedLinearSlots = 8;
struct GroupedLinearParams {
  uint64_t group_count = 0;
  SlotList<LinearParams, kGroupedLinearSlots> groups;
};

struct SqueezedGruParams {
  GroupedLinearParams input;
  GruParams gru;
  std::optional<GroupedLinearParams> output;
};

inline constexpr size_t kAttentionPoolHiddenSlots = 3;
struct AttentionPoolConfig {
  std::array<std::optional<uint64_t>, kAttentionPoolHiddenSlots> hidden_sizes;
  Activation hidden_activation = Activation::ReLU;
  Activation output_activation = Activation::Linear;
  float temperature = 1.0f;
};

struct AttentionPoolParams {
  std::optional<Tensor> norm_weight;
  std::optional<Tensor> norm_bias;
  LinearParams attention;
  uint64_t hidden_count = 0;
  SlotList<LinearParams, kAttentionPoolHiddenSlots> hidden;
  LinearParams output;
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
};
}  // namespace deep_filter_net

struct SpeakerFusionConfig {
  uint64_t feature_size = 0;
  uint64_t speaker_size = 0;
  std::optional<uint64_t> hidden_size;
};

struct DeepFilterNetConfig {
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
};

struct DfDecoderParams {
  SqueezedGruParams df_gru;
  Conv2dNormActParams df_skip_conv;
  GroupedLinearParams df_output;
};

inline constexpr size_t kVadDecoderBlockSlots = 4;
struct VadDecoderParams {
  Conv2dNormActParams first_block;
  LinearParams frequency_linear;
  LinearParams channel_linear;
  uint64_t block_count = 0;
  SlotList<Conv2dNormActParams, kVadDecoderBlockSlots> further_blocks;
};

struct FilmFusionParams {
  LinearParams linear1;
  LinearParams linear2;
};

struct DeepFilterNetParams {
  Tensor erb_filterbank;  // [F, E]
  DfnEncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  Tensor erb_inverse;  // [E, F]
};

struct DfnVadConfig {
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
  uint64_t erb_bands = 0;
  uint64_t df_bins = 0;
  uint64_t df_order = 0;
  uint64_t df_lookahead = 0;
  uint64_t conv_lookahead = 0;
  UsizePair input_kernel;
  UsizePair kernel;
  uint64_t channels = 0;
  bool separable = false;
  uint64_t embedding_size = 0;
  uint64_t encoder_gru_layers = 0;
  uint64_t linear_groups = 0;
  deep_filter_net::VadConfig vad;
};

struct DfnVadParams {
  Tensor erb_filterbank;  // [F, E]
  DfnEncoderParams encoder;
  VadDecoderParams vad_decoder;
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
};

inline constexpr size_t kFastEnhancerLayerSlots = 8;

struct FastEnhancerEncoderParams {
  uint64_t layer_count = 0;
  Conv2dNormActParams first_layer;
  SlotList<Conv2dNormActParams, kFastEnhancerLayerSlots> layers;
};

struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams gru_linear;
  LinearParams freq_linear1;
  LinearParams freq_linear2;
  LinearParams channel_linear;
};

struct RnnFormerParams {
  LinearParams freq_in;
  LinearParams freq_out;
  Conv2dNormActParams conv_in;
  Conv2dNormActParams conv_out;
  uint64_t block_count = 0;
  SlotList<RnnFormerBlockParams, kFastEnhancerLayerSlots> blocks;
};

struct DecoderLayerParams {
  Conv2dNormActParams merge_conv;
  Conv2dNormActParams freq_conv;
};

struct FastEnhancerDecoderParams {
  uint64_t layer_count = 0;
  DecoderLayerParams output_layer;
  SlotList<DecoderLayerParams, kFastEnhancerLayerSlots> layers;
};

struct FastEnhancerParams {
  FastEnhancerEncoderParams encoder;
  RnnFormerParams rnn_former;
  FastEnhancerDecoderParams decoder;
};

// ---- TitaNet ----

struct JasperConvBlockParams {
  Conv1dParams depthwise;
  Conv1dParams pointwise;
  BatchNorm2dParams norm;
};

struct JasperResidualParams {
  Conv1dParams conv;
  BatchNorm2dParams norm;
};

inline constexpr size_t kJasperRepeatSlots = 3;
struct JasperBlockParams {
  uint64_t repeat_count = 0;
  SlotList<JasperConvBlockParams, kJasperRepeatSlots> repeats;
  LinearParams se_linear1;
  LinearParams se_linear2;
  std::optional<JasperResidualParams> residual;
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
};

struct UnetEncoderStageParams {
  Conv2dParams conv1;
  BatchNorm2dParams bn1;
  Conv2dParams conv2;
  BatchNorm2dParams bn2;
};

inline constexpr size_t kUnetStageSlots = 3;
struct ObservabilityUnetParams {
  uint64_t stage_count = 0;
  SlotList<UnetEncoderStageParams, kUnetStageSlots> stages;
  UnetEncoderStageParams bottleneck;
  LinearParams projection;
  AttentionPoolParams head1;
  AttentionPoolParams head2;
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
};

}  // namespace murel
