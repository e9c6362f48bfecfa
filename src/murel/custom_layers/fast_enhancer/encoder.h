// FastEnhancer encoder: a strided input convolution over the newest Z + 1 frames, then up to
// eight convolutions that keep the width, the first few looking ahead Z frames. Every output is
// cut to its first frame (the frame being enhanced) and kept for the decoder's skip connections.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr size_t kFastEnhancerSkipSlots = kFastEnhancerLayerSlots + 1;

// e0 ... eL, each [1, C, 1, F'], in slots 0 ... L (stack-arena copies), and h, a copy of eL.
struct FastEnhancerEncoderOutput {
  std::array<std::optional<Tensor>, kFastEnhancerSkipSlots> skips;
  Tensor h;
};

class FastEnhancerEncoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(FastEnhancerEncoder);
  // The configuration's counts are checked by the network; layer_count is at most 8.
  static Result<FastEnhancerEncoder> create(const FastEnhancerConfig& config, const FastEnhancerEncoderParams& params);

  // x [1, 2, Z + 1, F - 1] (consumed) -> the skips and h.
  Result<FastEnhancerEncoderOutput> forward(Arena& arena, Tensor x) const;

  const Conv2dNormAct& input_conv() const { return *input_conv_; }
  const std::optional<Conv2dNormAct>& layer(size_t i) const { return layers_[i]; }
  uint64_t layer_count() const { return layer_count_; }

 private:
  std::optional<Conv2dNormAct> input_conv_;
  std::array<std::optional<Conv2dNormAct>, kFastEnhancerLayerSlots> layers_;
  uint64_t layer_count_ = 0;
};

}  // namespace murel
