// Configuration and parameter records of the layers and networks. Plain data filled by the
// model container; field order is the order in the model file, and fields() lists them so for the
// container's one reader. Every tensor in a decoded record is a borrowed view of the model's
// weight region, so a record must outlive the layers built from it. Slot lists keep their stored
// count, which no constructor reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/activation.h"
#include "murel/field.h"
#include "murel/tensor.h"

namespace murel {

// Two sizes whose meaning (time/frequency or height/width) the owning record states.
struct UsizePair {
  // The record itself gives the two numbers no meaning: DfnCommonConfig uses them as (time,
  // frequency), the analysis networks as (height, width). Code that takes a bare pair has to be
  // told which.
  uint64_t first = 0;
  uint64_t second = 0;
  // Memberwise, so order counts: (1, 3) and (3, 1) compare unequal although both kernels have
  // three taps.
  bool operator==(const UsizePair&) const = default;
  // The pattern of every record below: fields() hands the visitor one entry per member in a single
  // call and returns what the visitor returns. It is static and touches no object, so the visitor
  // must bring the instance. A member left out of the list still compiles but is never visited,
  // and two swapped entries of the same type compile too, while the values read into them trade
  // places.
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = UsizePair;
    return visit(MUREL_FIELD(first), MUREL_FIELD(second));
  }
};

// N is a capacity fixed at compile time, and an unused slot is an empty optional. Which layers
// exist has to be told by testing the slots themselves, not by looping up to the count stored
// beside the list.
template <class T, size_t N>
using SlotList = std::array<std::optional<T>, N>;

// ---- Layer records ----

struct LinearParams {
  // Only the strides give the [in, out] reading. A 3-in, 2-out weight stored output by output has
  // strides [1, 3], so input 2 of output 1 lies at 2*1 + 1*3 = 5, where plain row-major indexing
  // would look at 2*2 + 1 = 5 only by coincidence; input 1 of output 0 lies at 1, not at 2.
  Tensor weight;  // [in_features, out_features] as read through its strides
  // An absent bias is an empty optional, not a tensor of zeros, so it must be tested before its
  // data is touched.
  std::optional<Tensor> bias;
  // In this header exactly the records that are held in an optional or a SlotList somewhere carry
  // a kName. The text is written by hand, so renaming a type does not change it.
  static constexpr char kName[] = "LinearParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = LinearParams;
    return visit(MUREL_FIELD(weight), MUREL_FIELD(bias));
  }
};

struct Conv2dParams {
  // Kernel height, kernel width and input channels are folded into one extent. With 64 inputs, one
  // group and a 3x3 kernel a row has 64*3*3 = 576 taps; with 64 groups it has 9. The shape cannot
  // tell 1x3 from 3x1, so the kernel and the group count have to come from the configuration.
  Tensor weight;  // [out_channels, (in_channels / groups) * kernel_h * kernel_w]
  std::optional<Tensor> bias;
  static constexpr char kName[] = "Conv2dParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = Conv2dParams;
    return visit(MUREL_FIELD(weight), MUREL_FIELD(bias));
  }
};

struct Conv1dParams {
  // As in Conv2dParams with a single kernel size: 256 inputs in 256 groups with kernel 11 give
  // rows of 11 taps, and one group with kernel 1 gives rows of 256.
  Tensor weight;  // [out_channels, (in_channels / groups) * kernel_size]
  std::optional<Tensor> bias;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = Conv1dParams;
    return visit(MUREL_FIELD(weight), MUREL_FIELD(bias));
  }
};

// Also serves BatchNorm1d.
struct BatchNorm2dParams {
  // All four tensors are required, unlike the optional bias of the linear and convolution records.
  // The epsilon that batch normalisation adds to the variance is not stored here, so the layer
  // must supply it.
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
  static constexpr char kName[] = "BatchNorm2dParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = BatchNorm2dParams;
    return visit(MUREL_FIELD(weight), MUREL_FIELD(bias), MUREL_FIELD(running_mean), MUREL_FIELD(running_var));
  }
};

struct GruLayerParams {
  // The three gates lie side by side in each row. For H = 256 a row has 768 columns: reset in
  // 0..255, update in 256..511, candidate in 512..767. A weight whose gates come in another order
  // has the same shape, so no shape check would notice it.
  Tensor weight_ih;  // [input width, 3H], columns reset, update, candidate
  Tensor weight_hh;  // [H, 3H]
  // The two biases are separate optionals, so the type allows one without the other and each needs
  // its own test.
  std::optional<Tensor> bias_ih;
  std::optional<Tensor> bias_hh;
  static constexpr char kName[] = "GruLayerParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = GruLayerParams;
    return visit(MUREL_FIELD(weight_ih), MUREL_FIELD(weight_hh), MUREL_FIELD(bias_ih), MUREL_FIELD(bias_hh));
  }
};

// At most four stacked layers fit in a GruParams; a deeper GRU needs this constant raised, and
// that changes the type of every record that embeds one.
inline constexpr size_t kGruSlots = 4;
struct GruParams {
  uint64_t layer_count = 0;
  SlotList<GruLayerParams, kGruSlots> layers;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = GruParams;
    return visit(MUREL_FIELD(layer_count), MUREL_FIELD(layers));
  }
};

struct Conv2dNormActParams {
  // Only conv is required. The activation is not part of the record, so the block's builder must
  // get it elsewhere. A depthwise conv with a pointwise after it needs far fewer taps than a full
  // one: for 64 channels and a 3x3 kernel, 64*9 + 64*64 = 4672 against 64*576 = 36864.
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
  static constexpr char kName[] = "Conv2dNormActParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = Conv2dNormActParams;
    return visit(MUREL_FIELD(conv), MUREL_FIELD(pointwise), MUREL_FIELD(norm));
  }
};

// Each group is a LinearParams of its own, with its own weight and optional bias, so eight groups
// mean up to eight separate weights. PackedGroupedLinearParams keeps all groups in one tensor and
// has no such limit.
inline constexpr size_t kGroupedLinearSlots = 8;
struct GroupedLinearParams {
  uint64_t group_count = 0;
  SlotList<LinearParams, kGroupedLinearSlots> groups;
  static constexpr char kName[] = "GroupedLinearParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = GroupedLinearParams;
    return visit(MUREL_FIELD(group_count), MUREL_FIELD(groups));
  }
};

struct SqueezedGruParams {
  GroupedLinearParams input;
  GruParams gru;
  // Without this layer nothing in the record maps the GRU's width to another one, so whatever
  // consumes the block has to accept the GRU width.
  std::optional<GroupedLinearParams> output;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = SqueezedGruParams;
    return visit(MUREL_FIELD(input), MUREL_FIELD(gru), MUREL_FIELD(output));
  }
};

// Shared by AttentionPoolConfig and AttentionPoolParams, so that the list of sizes and the list of
// weights have the same number of slots and can be matched by index.
inline constexpr size_t kAttentionPoolHiddenSlots = 3;
struct AttentionPoolConfig {
  // No count is stored with these sizes, unlike the weights in AttentionPoolParams; a filled slot
  // is the only sign that a hidden layer is configured.
  std::array<std::optional<uint64_t>, kAttentionPoolHiddenSlots> hidden_sizes;
  Activation hidden_activation = Activation::ReLU;
  Activation output_activation = Activation::Linear;
  float temperature = 1.0f;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = AttentionPoolConfig;
    return visit(MUREL_FIELD(hidden_sizes), MUREL_FIELD(hidden_activation), MUREL_FIELD(output_activation),
        MUREL_FIELD(temperature));
  }
};

struct AttentionPoolParams {
  // Weight and bias of the normalisation are independent optionals; neither one implies the other.
  std::optional<Tensor> norm_weight;
  std::optional<Tensor> norm_bias;
  LinearParams attention;
  uint64_t hidden_count = 0;
  SlotList<LinearParams, kAttentionPoolHiddenSlots> hidden;
  LinearParams output;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = AttentionPoolParams;
    return visit(MUREL_FIELD(norm_weight), MUREL_FIELD(norm_bias), MUREL_FIELD(attention),
        MUREL_FIELD(hidden_count), MUREL_FIELD(hidden), MUREL_FIELD(output));
  }
};

// ---- DeepFilterNet family ----

enum class UpsampleConv : uint8_t { PixelShuffle = 0, Transposed = 1 };
// Must equal the number of enumerators. They run from 0 without gaps, so a stored value names one
// exactly when it is below this count: 0 and 1 do, 2 does not. A new enumerator has to take the
// next value and raise the count.
inline constexpr uint32_t kUpsampleConvCount = 2;

namespace deep_filter_net {
// Settings of the network's VAD head (not the model metadata's VAD defaults).
struct VadConfig {
  // DeepFilterNetConfig and DeepFilterNet3Config hold this record as an optional, while
  // DfnVadConfig holds it directly and so always has one.
  uint64_t input_size = 0;
  uint64_t channels = 0;
  UsizePair kernel;  // (time, frequency)
  uint64_t extra_blocks = 0;
  uint64_t lookahead = 0;
  static constexpr char kName[] = "deep_filter_net::VadConfig";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = VadConfig;
    return visit(MUREL_FIELD(input_size), MUREL_FIELD(channels), MUREL_FIELD(kernel), MUREL_FIELD(extra_blocks),
        MUREL_FIELD(lookahead));
  }
};
}  // namespace deep_filter_net

struct SpeakerFusionConfig {
  uint64_t feature_size = 0;
  uint64_t speaker_size = 0;
  // Optional rather than zero by default, so a missing size can be told apart from a stored one.
  std::optional<uint64_t> hidden_size;
  static constexpr char kName[] = "SpeakerFusionConfig";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = SpeakerFusionConfig;
    return visit(MUREL_FIELD(feature_size), MUREL_FIELD(speaker_size), MUREL_FIELD(hidden_size));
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
  // Two neighbouring pairs of the same type: swapping them, here or in fields(), compiles and
  // would exchange the kernels unnoticed.
  UsizePair input_kernel;  // (time, frequency)
  UsizePair kernel;        // (time, frequency)
  uint64_t channels = 0;
  bool separable = false;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DfnCommonConfig;
    return visit(MUREL_FIELD(fft_size), MUREL_FIELD(hop_size), MUREL_FIELD(erb_bands), MUREL_FIELD(df_bins),
        MUREL_FIELD(df_order), MUREL_FIELD(df_lookahead), MUREL_FIELD(conv_lookahead), MUREL_FIELD(input_kernel),
        MUREL_FIELD(kernel), MUREL_FIELD(channels), MUREL_FIELD(separable));
  }
};

// Inherits the shared settings instead of holding them as a member, so they are reached as plain
// fields and visited as part of one flat list: 11 common entries, then 10 of its own, 21 in all.
struct DeepFilterNetConfig : DfnCommonConfig {
  UpsampleConv upsample = UpsampleConv::PixelShuffle;
  uint64_t embedding_size = 0;
  uint64_t encoder_gru_layers = 0;
  uint64_t erb_gru_layers = 0;
  uint64_t df_gru_layers = 0;
  uint64_t linear_groups = 0;
  std::optional<Activation> erb_activation;  // absent: Sigmoid
  std::optional<Activation> df_activation;   // absent: Tanh
  // The weights of this head are DeepFilterNetParams::vad_decoder, an optional of its own. Nothing
  // in the types ties the two together, so settings without weights, or the reverse, can be
  // represented.
  std::optional<deep_filter_net::VadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DeepFilterNetConfig;
    // The base must be named explicitly, because this fields() hides the inherited one. The base
    // calls the lambda once with its entries, and the lambda puts them before this record's own,
    // so the caller's visitor still sees a single call in file order. A field added to the base
    // therefore shifts all that follow in each derived record.
    return DfnCommonConfig::fields([&](auto... base) {
      return visit(base..., MUREL_FIELD(upsample), MUREL_FIELD(embedding_size), MUREL_FIELD(encoder_gru_layers),
                   MUREL_FIELD(erb_gru_layers), MUREL_FIELD(df_gru_layers), MUREL_FIELD(linear_groups),
                   MUREL_FIELD(erb_activation), MUREL_FIELD(df_activation), MUREL_FIELD(vad),
                   MUREL_FIELD(speaker_fusion));
    });
  }
};

// The convolutions both DeepFilterNet versions' encoders begin with.
struct DfnEncoderConvs {
  // The four ERB convolutions come before the two DF ones. Both encoder records derive from this
  // one, so a change of order here changes both networks' layout.
  Conv2dNormActParams erb_conv0;
  Conv2dNormActParams erb_conv1;
  Conv2dNormActParams erb_conv2;
  Conv2dNormActParams erb_conv3;
  Conv2dNormActParams df_conv0;
  Conv2dNormActParams df_conv1;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DfnEncoderConvs;
    return visit(MUREL_FIELD(erb_conv0), MUREL_FIELD(erb_conv1), MUREL_FIELD(erb_conv2), MUREL_FIELD(erb_conv3),
        MUREL_FIELD(df_conv0), MUREL_FIELD(df_conv1));
  }
};

struct DfnEncoderParams : DfnEncoderConvs {
  // The visitor gets the six inherited convolutions first and then these two members, eight
  // entries in one call.
  GroupedLinearParams df_embedding;
  SqueezedGruParams embedding_gru;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DfnEncoderParams;
    return DfnEncoderConvs::fields([&](auto... base) {
      return visit(base..., MUREL_FIELD(df_embedding), MUREL_FIELD(embedding_gru));
    });
  }
};

// The ERB decoder of both DeepFilterNet versions, which store the GRU's grouped linears differently.
template <class Gru>
struct ErbDecoderRecord {
  // The only member whose type depends on the template argument: SqueezedGruParams for the first
  // version, PackedSqueezedGruParams for DeepFilterNet3. The rest of the layout stays identical
  // for both.
  Gru embedding_gru;
  // From here the levels are stored from 3 down to 0. All eight blocks have the same type, so only
  // their position in fields() tells them apart when they are read.
  Conv2dNormActParams skip_conv3;
  Conv2dNormActParams level_conv3;
  Conv2dNormActParams skip_conv2;
  Conv2dNormActParams upsample2;
  Conv2dNormActParams skip_conv1;
  Conv2dNormActParams upsample1;
  Conv2dNormActParams skip_conv0;
  Conv2dNormActParams mask_conv;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = ErbDecoderRecord;
    return visit(MUREL_FIELD(embedding_gru), MUREL_FIELD(skip_conv3), MUREL_FIELD(level_conv3),
        MUREL_FIELD(skip_conv2), MUREL_FIELD(upsample2), MUREL_FIELD(skip_conv1), MUREL_FIELD(upsample1),
        MUREL_FIELD(skip_conv0), MUREL_FIELD(mask_conv));
  }
};
using ErbDecoderParams = ErbDecoderRecord<SqueezedGruParams>;

struct DfDecoderParams {
  SqueezedGruParams df_gru;
  Conv2dNormActParams df_skip_conv;
  GroupedLinearParams df_output;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DfDecoderParams;
    return visit(MUREL_FIELD(df_gru), MUREL_FIELD(df_skip_conv), MUREL_FIELD(df_output));
  }
};

// Limits only the further blocks. The first one has its own member, so a decoder can have up to 1
// + 4 = 5.
inline constexpr size_t kVadDecoderBlockSlots = 4;
struct VadDecoderParams {
  Conv2dNormActParams first_block;
  LinearParams frequency_linear;
  LinearParams channel_linear;
  // Stored after the first block and the two linears, directly before the list, so it is not the
  // record's leading field as the count in GruParams is.
  uint64_t block_count = 0;
  SlotList<Conv2dNormActParams, kVadDecoderBlockSlots> further_blocks;
  static constexpr char kName[] = "VadDecoderParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = VadDecoderParams;
    return visit(MUREL_FIELD(first_block), MUREL_FIELD(frequency_linear), MUREL_FIELD(channel_linear),
        MUREL_FIELD(block_count), MUREL_FIELD(further_blocks));
  }
};

struct FilmFusionParams {
  LinearParams linear1;
  LinearParams linear2;
  static constexpr char kName[] = "FilmFusionParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = FilmFusionParams;
    return visit(MUREL_FIELD(linear1), MUREL_FIELD(linear2));
  }
};

struct DeepFilterNetParams {
  // By its shape this takes a row of F values to E bands, and erb_inverse, [E, F], takes E band
  // values back to F.
  Tensor erb_filterbank;  // [F, E]
  DfnEncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  // Last in this record but second in DeepFilterNet3Params; the order of one cannot be reused for
  // the other.
  Tensor erb_inverse;  // [E, F]
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DeepFilterNetParams;
    return visit(MUREL_FIELD(erb_filterbank), MUREL_FIELD(encoder), MUREL_FIELD(erb_decoder),
        MUREL_FIELD(df_decoder), MUREL_FIELD(vad_decoder), MUREL_FIELD(film), MUREL_FIELD(erb_inverse));
  }
};

// Eleven common entries followed by four of its own. It has no GRU layer counts for an ERB or DF
// decoder, matching DfnVadParams, which holds only an encoder and the VAD decoder.
struct DfnVadConfig : DfnCommonConfig {
  uint64_t embedding_size = 0;
  uint64_t encoder_gru_layers = 0;
  uint64_t linear_groups = 0;
  deep_filter_net::VadConfig vad;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DfnVadConfig;
    return DfnCommonConfig::fields([&](auto... base) {
      return visit(base..., MUREL_FIELD(embedding_size), MUREL_FIELD(encoder_gru_layers), MUREL_FIELD(linear_groups),
                   MUREL_FIELD(vad));
    });
  }
};

struct DfnVadParams {
  Tensor erb_filterbank;  // [F, E]
  // The same encoder type as in DeepFilterNetParams, so both networks' encoder weights are laid
  // out alike.
  DfnEncoderParams encoder;
  VadDecoderParams vad_decoder;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DfnVadParams;
    return visit(MUREL_FIELD(erb_filterbank), MUREL_FIELD(encoder), MUREL_FIELD(vad_decoder));
  }
};

// ---- DeepFilterNet3 ----

// Bias-free groups in one weight; the group count is its leading extent.
struct PackedGroupedLinearParams {
  // With 512 inputs, 256 outputs and G = 8 the shape is [8, 64, 32], and group 3 maps input
  // columns 192..255 to output columns 96..127. That is 16384 weights where a full matrix would
  // have 131072. Both widths have to be multiples of G.
  Tensor weight;  // [G, in/G, out/G]: group g maps input columns [g*in/G, ..) to output columns [g*out/G, ..)
  static constexpr char kName[] = "PackedGroupedLinearParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = PackedGroupedLinearParams;
    return visit(MUREL_FIELD(weight));
  }
};

struct PackedSqueezedGruParams {
  PackedGroupedLinearParams input;
  GruParams gru;
  // As in SqueezedGruParams, an empty optional leaves the result at the GRU's width.
  std::optional<PackedGroupedLinearParams> output;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = PackedSqueezedGruParams;
    return visit(MUREL_FIELD(input), MUREL_FIELD(gru), MUREL_FIELD(output));
  }
};

// The local-SNR head's output range: sigmoid(x) * (max - min) + min, in dB.
struct LsnrRange {
  // For a range of -15 to 35 dB an input of 0 gives 0.5 * 50 - 15 = 10 dB. With both fields at
  // their default of 0 the formula gives 0 for every input.
  float min_db = 0.0f;
  float max_db = 0.0f;
  static constexpr char kName[] = "LsnrRange";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = LsnrRange;
    return visit(MUREL_FIELD(min_db), MUREL_FIELD(max_db));
  }
};

// The common settings' separable flag must be set: every block of the published network is.
struct DeepFilterNet3Config : DfnCommonConfig {
  // These eight fields follow the 11 inherited ones, so this is the twelfth entry the visitor
  // receives. There is no linear_groups setting: the group counts are in the packed weights'
  // shapes.
  uint64_t df_pathway_kernel = 0;  // time frames of the DF decoder's pathway convolution
  uint64_t embedding_size = 0;     // GRU width
  uint64_t encoder_gru_layers = 0;
  uint64_t erb_gru_layers = 0;
  uint64_t df_gru_layers = 0;
  float norm_alpha = 0.0f;  // decay of the running feature normalisations
  std::optional<LsnrRange> lsnr;
  std::optional<deep_filter_net::VadConfig> vad;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DeepFilterNet3Config;
    return DfnCommonConfig::fields([&](auto... base) {
      return visit(base..., MUREL_FIELD(df_pathway_kernel), MUREL_FIELD(embedding_size),
                   MUREL_FIELD(encoder_gru_layers), MUREL_FIELD(erb_gru_layers), MUREL_FIELD(df_gru_layers),
                   MUREL_FIELD(norm_alpha), MUREL_FIELD(lsnr), MUREL_FIELD(vad));
    });
  }
};

struct Dfn3EncoderParams : DfnEncoderConvs {
  PackedGroupedLinearParams df_embedding;
  // The type leaves the output layer optional, so its presence has to be checked when the encoder
  // is built.
  PackedSqueezedGruParams embedding_gru;  // with its output layer
  // Separate from DeepFilterNet3Config::lsnr, which holds the output range; the head needs both
  // the weights and the range.
  std::optional<LinearParams> lsnr;       // [embedding width, 1]
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = Dfn3EncoderParams;
    return DfnEncoderConvs::fields([&](auto... base) {
      return visit(base..., MUREL_FIELD(df_embedding), MUREL_FIELD(embedding_gru), MUREL_FIELD(lsnr));
    });
  }
};

// The upsampling blocks hold a transposed depthwise convolution: conv.weight [C, kernel_f] taps,
// then the pointwise [C, C] convolution, optional norm and ReLU.
using Dfn3ErbDecoderParams = ErbDecoderRecord<PackedSqueezedGruParams>;

struct Dfn3DfDecoderParams {
  PackedSqueezedGruParams df_gru;
  // Because the two are summed element by element, its output width must equal the width of the
  // GRU output it is added to.
  PackedGroupedLinearParams df_skip;  // embedding -> GRU width, added to the GRU output
  // Its time extent comes from the configuration's df_pathway_kernel and not from the common
  // kernel. Producing a frame needs that many frames of df0, so a streaming caller has to keep the
  // earlier ones.
  Conv2dNormActParams df_pathway;     // over the last df_pathway_kernel frames of the encoder's df0
  PackedGroupedLinearParams df_output;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = Dfn3DfDecoderParams;
    return visit(MUREL_FIELD(df_gru), MUREL_FIELD(df_skip), MUREL_FIELD(df_pathway), MUREL_FIELD(df_output));
  }
};

struct DeepFilterNet3Params {
  Tensor erb_filterbank;  // [F, E]
  Tensor erb_inverse;     // [E, F]
  // A view of the weights, like the other tensors here, and those are read-only. The running mean
  // needs a writable copy that starts from these values; a reset copies them again.
  Tensor erb_norm_start;  // [E] start of the running band mean, dB
  Tensor df_norm_start;   // [df_bins] start of the running magnitude mean
  Dfn3EncoderParams encoder;
  Dfn3ErbDecoderParams erb_decoder;
  Dfn3DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DeepFilterNet3Params;
    return visit(MUREL_FIELD(erb_filterbank), MUREL_FIELD(erb_inverse), MUREL_FIELD(erb_norm_start),
        MUREL_FIELD(df_norm_start), MUREL_FIELD(encoder), MUREL_FIELD(erb_decoder), MUREL_FIELD(df_decoder),
        MUREL_FIELD(vad_decoder));
  }
};

// ---- FastEnhancer ----

struct FastEnhancerConfig {
  // Fifteen integers in a row, so the compiler cannot catch a swap. Mind that the decoder's
  // settings come before the encoder's, whereas FastEnhancerParams stores the encoder first.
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
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = FastEnhancerConfig;
    return visit(MUREL_FIELD(fft_size), MUREL_FIELD(channels), MUREL_FIELD(input_kernel),
        MUREL_FIELD(input_stride), MUREL_FIELD(decoder_kernel), MUREL_FIELD(decoder_layers),
        MUREL_FIELD(encoder_kernel), MUREL_FIELD(encoder_lookahead), MUREL_FIELD(encoder_layers),
        MUREL_FIELD(lookahead_layers), MUREL_FIELD(filter_order), MUREL_FIELD(rnn_former_blocks),
        MUREL_FIELD(rnn_former_channels), MUREL_FIELD(rnn_former_bins), MUREL_FIELD(freq_hidden_size),
        MUREL_FIELD(activation));
  }
};

// One limit for the encoder layers, the RNN former blocks and the decoder layers; raising it for
// one of them enlarges all three records.
inline constexpr size_t kFastEnhancerLayerSlots = 8;

struct FastEnhancerEncoderParams {
  // Stored ahead of first_layer, not directly before the list it belongs to. The first layer has
  // its own member, so the encoder can hold up to 1 + 8 convolution blocks.
  uint64_t layer_count = 0;
  Conv2dNormActParams first_layer;
  SlotList<Conv2dNormActParams, kFastEnhancerLayerSlots> layers;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = FastEnhancerEncoderParams;
    return visit(MUREL_FIELD(layer_count), MUREL_FIELD(first_layer), MUREL_FIELD(layers));
  }
};

struct RnnFormerBlockParams {
  GruParams gru;
  // Four linears of one type follow the GRU; only the order in fields() decides which weights land
  // in which member.
  LinearParams gru_linear;
  LinearParams freq_linear1;
  LinearParams freq_linear2;
  LinearParams channel_linear;
  static constexpr char kName[] = "RnnFormerBlockParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = RnnFormerBlockParams;
    return visit(MUREL_FIELD(gru), MUREL_FIELD(gru_linear), MUREL_FIELD(freq_linear1), MUREL_FIELD(freq_linear2),
        MUREL_FIELD(channel_linear));
  }
};

struct RnnFormerParams {
  LinearParams freq_in;
  LinearParams freq_out;
  Conv2dNormActParams conv_in;
  Conv2dNormActParams conv_out;
  uint64_t block_count = 0;
  SlotList<RnnFormerBlockParams, kFastEnhancerLayerSlots> blocks;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = RnnFormerParams;
    return visit(MUREL_FIELD(freq_in), MUREL_FIELD(freq_out), MUREL_FIELD(conv_in), MUREL_FIELD(conv_out),
        MUREL_FIELD(block_count), MUREL_FIELD(blocks));
  }
};

struct DecoderLayerParams {
  Conv2dNormActParams merge_conv;
  Conv2dNormActParams freq_conv;
  static constexpr char kName[] = "DecoderLayerParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DecoderLayerParams;
    return visit(MUREL_FIELD(merge_conv), MUREL_FIELD(freq_conv));
  }
};

struct FastEnhancerDecoderParams {
  uint64_t layer_count = 0;
  // Required and stored before the optional layers, even though its name places it at the output
  // end.
  DecoderLayerParams output_layer;
  SlotList<DecoderLayerParams, kFastEnhancerLayerSlots> layers;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = FastEnhancerDecoderParams;
    return visit(MUREL_FIELD(layer_count), MUREL_FIELD(output_layer), MUREL_FIELD(layers));
  }
};

struct FastEnhancerParams {
  FastEnhancerEncoderParams encoder;
  RnnFormerParams rnn_former;
  FastEnhancerDecoderParams decoder;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = FastEnhancerParams;
    return visit(MUREL_FIELD(encoder), MUREL_FIELD(rnn_former), MUREL_FIELD(decoder));
  }
};

// ---- TitaNet ----

struct JasperConvBlockParams {
  // All three parts are required. The depthwise and pointwise weights share one record type and
  // differ in shape: one input channel per group makes a depthwise row just kernel_size long, and
  // a kernel of 1 makes a pointwise row as long as the input channel count.
  Conv1dParams depthwise;
  Conv1dParams pointwise;
  BatchNorm2dParams norm;
  static constexpr char kName[] = "JasperConvBlockParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = JasperConvBlockParams;
    return visit(MUREL_FIELD(depthwise), MUREL_FIELD(pointwise), MUREL_FIELD(norm));
  }
};

struct JasperResidualParams {
  Conv1dParams conv;
  BatchNorm2dParams norm;
  static constexpr char kName[] = "JasperResidualParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = JasperResidualParams;
    return visit(MUREL_FIELD(conv), MUREL_FIELD(norm));
  }
};

inline constexpr size_t kJasperRepeatSlots = 3;
struct JasperBlockParams {
  uint64_t repeat_count = 0;
  SlotList<JasperConvBlockParams, kJasperRepeatSlots> repeats;
  LinearParams se_linear1;
  LinearParams se_linear2;
  // Empty for a block without a residual branch; when present it brings both its convolution and
  // its normalisation.
  std::optional<JasperResidualParams> residual;
  static constexpr char kName[] = "JasperBlockParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = JasperBlockParams;
    return visit(MUREL_FIELD(repeat_count), MUREL_FIELD(repeats), MUREL_FIELD(se_linear1), MUREL_FIELD(se_linear2),
        MUREL_FIELD(residual));
  }
};

// Together with kJasperRepeatSlots this caps the network at 5 * 3 = 15 repeated convolution
// blocks.
inline constexpr size_t kTitaNetBlockSlots = 5;
struct TitaNetParams {
  Tensor mel_filterbank;
  uint64_t block_count = 0;
  SlotList<JasperBlockParams, kTitaNetBlockSlots> blocks;
  Conv1dParams pool_conv;
  // BatchNorm2dParams also describes the normalisation of these one-dimensional features; the
  // record holds only tensors and does not depend on the number of axes.
  BatchNorm2dParams pool_conv_norm;
  Conv1dParams attention_conv;
  BatchNorm2dParams pool_norm;
  Conv1dParams projection;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = TitaNetParams;
    return visit(MUREL_FIELD(mel_filterbank), MUREL_FIELD(block_count), MUREL_FIELD(blocks),
        MUREL_FIELD(pool_conv), MUREL_FIELD(pool_conv_norm), MUREL_FIELD(attention_conv), MUREL_FIELD(pool_norm),
        MUREL_FIELD(projection));
  }
};

// ---- Analysis networks ----

struct ObservabilityUnetConfig {
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
  uint64_t base_channels = 0;
  UsizePair kernel;  // (height, width)
  // Kept here and again in ObservabilityUnetParams, read separately, so the two can differ in a
  // file.
  uint64_t stage_count = 0;
  uint64_t head1_size = 0;
  uint64_t head2_size = 0;
  AttentionPoolConfig head1;
  AttentionPoolConfig head2;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = ObservabilityUnetConfig;
    return visit(MUREL_FIELD(fft_size), MUREL_FIELD(hop_size), MUREL_FIELD(base_channels), MUREL_FIELD(kernel),
        MUREL_FIELD(stage_count), MUREL_FIELD(head1_size), MUREL_FIELD(head2_size), MUREL_FIELD(head1),
        MUREL_FIELD(head2));
  }
};

struct UnetEncoderStageParams {
  Conv2dParams conv1;
  BatchNorm2dParams bn1;
  Conv2dParams conv2;
  BatchNorm2dParams bn2;
  static constexpr char kName[] = "UnetEncoderStageParams";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = UnetEncoderStageParams;
    return visit(MUREL_FIELD(conv1), MUREL_FIELD(bn1), MUREL_FIELD(conv2), MUREL_FIELD(bn2));
  }
};

// Covers only the stages in the list. The bottleneck has the same record type but its own required
// member, so it takes no slot.
inline constexpr size_t kUnetStageSlots = 3;
struct ObservabilityUnetParams {
  uint64_t stage_count = 0;
  SlotList<UnetEncoderStageParams, kUnetStageSlots> stages;
  UnetEncoderStageParams bottleneck;
  LinearParams projection;
  AttentionPoolParams head1;
  AttentionPoolParams head2;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = ObservabilityUnetParams;
    return visit(MUREL_FIELD(stage_count), MUREL_FIELD(stages), MUREL_FIELD(bottleneck), MUREL_FIELD(projection),
        MUREL_FIELD(head1), MUREL_FIELD(head2));
  }
};

struct AudioInsightCrnnConfig {
  uint64_t segment_frames = 0;
  uint64_t segment_hop = 0;
  uint64_t channels1 = 0;
  uint64_t channels2 = 0;
  uint64_t channels3 = 0;
  // Four pairs in a row, all (height, width), where the DeepFilterNet records use (time,
  // frequency).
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
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = AudioInsightCrnnConfig;
    return visit(MUREL_FIELD(segment_frames), MUREL_FIELD(segment_hop), MUREL_FIELD(channels1),
        MUREL_FIELD(channels2), MUREL_FIELD(channels3), MUREL_FIELD(kernel), MUREL_FIELD(pool1_size),
        MUREL_FIELD(pool2_size), MUREL_FIELD(pool3_size), MUREL_FIELD(gru_layers), MUREL_FIELD(gru_hidden_size),
        MUREL_FIELD(head1_size), MUREL_FIELD(head2_size), MUREL_FIELD(head1), MUREL_FIELD(head2));
  }
};

struct AudioInsightCrnnParams {
  // The six convolutions are plain members and not a SlotList, so the depth is fixed by the type
  // and every one must be in the file. Each is followed by its own normalisation, and fields()
  // keeps that alternation.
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
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = AudioInsightCrnnParams;
    return visit(MUREL_FIELD(conv1), MUREL_FIELD(bn1), MUREL_FIELD(conv2), MUREL_FIELD(bn2), MUREL_FIELD(conv3),
        MUREL_FIELD(bn3), MUREL_FIELD(conv4), MUREL_FIELD(bn4), MUREL_FIELD(conv5), MUREL_FIELD(bn5),
        MUREL_FIELD(conv6), MUREL_FIELD(bn6), MUREL_FIELD(gru), MUREL_FIELD(head1), MUREL_FIELD(head2));
  }
};

}  // namespace murel
