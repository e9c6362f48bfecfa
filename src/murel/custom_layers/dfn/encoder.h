// The shared front half of the DeepFilterNet family: a convolution path over the ERB features
// and one over the low-band complex spectrum, joined per frame into one embedding by a grouped
// linear layer and a SqueezedGru. The feature maps are handed on as skips for the decoders.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/grouped_linear.h"
#include "murel/custom_layers/dfn/squeezed_gru.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct DfnEncoderConfig {
  uint64_t erb_bands = 0;
  uint64_t df_bins = 0;
  uint64_t channels = 0;
  UsizePair input_kernel;  // (time, frequency)
  UsizePair kernel;        // (time, frequency)
  uint64_t linear_groups = 0;
  uint64_t embedding_size = 0;
  uint64_t gru_layers = 0;
  uint64_t conv_lookahead = 0;
  bool separable = false;
};

// Frequency extents of the encoder's feature maps for one frame of input.
struct DfnEncoderGeometry {
  uint64_t erb_widths[4];  // erb0 .. erb3
  uint64_t df_width;       // df0
  uint64_t erb_width;      // P, the width of each half of the GRU input
};

struct DfnEncoderOutput {
  Tensor erb0;       // [1, C, T, E]
  Tensor erb1;       // [1, C, T, E/2]
  Tensor erb2;       // [1, C, T, E/4]
  Tensor erb3;       // [1, C, T, E/4]
  Tensor embedding;  // [1, T, H]
  Tensor df0;        // [1, C, T, df_bins]
};

class DfnEncoder {
 public:
  // Builds the layers and checks that the feature maps of an input of input_kernel time frames
  // flatten to the widths the grouped layers were built for.
  static Result<DfnEncoder> create(const DfnEncoderConfig& config, const DfnEncoderParams& params);
  // The same into a default-constructed block, in place: the block is a large value.
  static Status build(DfnEncoder& block, const DfnEncoderConfig& config, const DfnEncoderParams& params);

  // erb [1, 1, T_in, E] and spec [1, 2, T_in, df_bins], both consumed.
  Result<DfnEncoderOutput> forward(Arena& arena, Tensor erb, Tensor spec);

  void reset() { embedding_gru_->reset(); }

  const DfnEncoderGeometry& geometry() const { return geometry_; }
  const SqueezedGru& embedding_gru() const { return *embedding_gru_; }

 private:
  std::optional<Conv2dNormAct> erb_conv0_, erb_conv1_, erb_conv2_, erb_conv3_, df_conv0_, df_conv1_;
  std::optional<SqueezedGru> embedding_gru_;
  std::optional<GroupedLinear> df_embedding_;
  DfnEncoderGeometry geometry_{};
};

// [1, C, T, F] -> a stack tensor [1, T, F*C], the channel index running fastest.
Result<Tensor> flatten_channels_last(Arena& arena, const Tensor& x);

}  // namespace murel
