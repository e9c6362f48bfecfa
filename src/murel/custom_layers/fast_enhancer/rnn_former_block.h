// One RNNFormer block: a GRU along time for every (batch, bin) position with a linear layer and
// a residual, then a two-layer network across frequency and a channel linear with a residual.
// The GRU state is kept between hops.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/gru.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/state_use.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class RnnFormerBlock {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(RnnFormerBlock);
  // H = channels (GRU width), Q = bins, M = hidden width of the frequency network.
  static Result<RnnFormerBlock> create(uint64_t channels, uint64_t bins, uint64_t freq_hidden,
                                       const RnnFormerBlockParams& params);

  // The planned pass over one frame, the block's extents fixed at creation: prepare() takes the
  // GRU state [1, Q, H] from the bump region once; run() maps x [Q, H] to y [Q, H] (apart) with
  // scratch_floats() of scratch, carrying the state.
  Status prepare(Arena& arena);
  // What prepare() takes from a fresh bump region: the state [1, Q, H] as [num_layers, Q * H].
  void state_use(StateUse& use) const { use.add(gru_->num_layers(), bins_ * gru_->hidden_size()); }
  uint64_t scratch_floats() const;
  void run(const Arena& arena, const float* x, float* y, float* scratch) const noexcept;

  // Zero-fills a kept state in place; an empty state stays empty.
  void reset();

  const std::optional<Tensor>& state() const { return state_; }

 private:
  std::optional<Tensor> state_;  // [1, Q, H]
  uint64_t channels_ = 0, bins_ = 0, freq_hidden_ = 0;
  std::optional<Gru> gru_;
  std::optional<Linear> gru_linear_;
  std::optional<Linear> freq_linear1_;
  std::optional<Linear> freq_linear2_;
  std::optional<Linear> channel_linear_;
};

}  // namespace murel
