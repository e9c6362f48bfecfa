// The RNNFormer stage of FastEnhancer: frequency and channel projections into the block width,
// up to eight RNNFormer blocks, the projections back, and a residual over the whole stage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/fast_enhancer/rnn_former_block.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class RnnFormer {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(RnnFormer);
  // width = F', the frequency width after the encoder; block_count is at most 8 (checked by the
  // network).
  static Result<RnnFormer> create(const FastEnhancerConfig& config, uint64_t width, const RnnFormerParams& params);
  // The same into a default-constructed block, in place: the block is a large value.
  static Status build(RnnFormer& block, const FastEnhancerConfig& config, uint64_t width,
                      const RnnFormerParams& params);

  // The planned pass over one frame, planned at creation: prepare() takes the blocks' GRU states
  // once; run() maps h [C, F'] to out [C, F'] (apart) with scratch_floats() of scratch.
  Status prepare(Arena& arena);
  void state_use(StateUse& use) const {
    for (uint64_t i = 0; i < block_count_; ++i) blocks_[i]->state_use(use);
  }
  uint64_t scratch_floats() const { return scratch_; }
  void run(const Arena& arena, const float* h, float* out, float* scratch) const noexcept;

  void reset();

  uint64_t block_count() const { return block_count_; }
  const std::optional<RnnFormerBlock>& block(size_t i) const { return blocks_[i]; }

 private:
  std::optional<Linear> freq_in_;
  std::optional<Linear> freq_out_;
  std::optional<Conv2dNormAct> conv_in_;
  std::optional<Conv2dNormAct> conv_out_;
  std::array<std::optional<RnnFormerBlock>, kFastEnhancerLayerSlots> blocks_;
  uint64_t block_count_ = 0;
  uint64_t channels_ = 0, width_ = 0, inner_channels_ = 0, bins_ = 0;
  uint64_t scratch_ = 0;  // two [Hc, Q] maps, then the largest of the blocks' scratch
};

}  // namespace murel
