// FastEnhancer encoder: a strided input convolution over the newest Z + 1 frames, then up to
// eight convolutions that keep the width, the first few looking ahead Z frames. The first frame of
// every output (the frame being enhanced) is kept for the decoder's skip connections.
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

class FastEnhancerEncoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(FastEnhancerEncoder);
  // The configuration's counts are checked by the network; layer_count is at most 8.
  static Result<FastEnhancerEncoder> create(const FastEnhancerConfig& config, const FastEnhancerEncoderParams& params);

  // Fixes the pass to inputs [2, frames, bins] and checks every stage's extents.
  Status plan(uint64_t frames, uint64_t bins);
  // The planned pass: x [2, frames, bins] -> the first frame [C, F'] of each of e0 ... eL into
  // skips[0] ... skips[L], with scratch_floats() of scratch.
  uint64_t scratch_floats() const { return scratch_; }
  void run(const Arena& arena, const float* x, float* const* skips, float* scratch) const noexcept;

  const Conv2dNormAct& input_conv() const { return *input_conv_; }
  const std::optional<Conv2dNormAct>& layer(size_t i) const { return layers_[i]; }
  uint64_t layer_count() const { return layer_count_; }

 private:
  std::optional<Conv2dNormAct> input_conv_;
  std::array<std::optional<Conv2dNormAct>, kFastEnhancerLayerSlots> layers_;
  uint64_t layer_count_ = 0;
  uint64_t frames_ = 0, width_ = 0;
  uint64_t scratch_ = 0;  // two maps [C, frames, F'], then the blocks' own
};

}  // namespace murel
