// One RNNFormer block: a GRU along time for every (batch, bin) position with a linear layer and
// a residual, then a two-layer network across frequency and a channel linear with a residual.
// The GRU state is kept between calls.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/gru.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class RnnFormerBlock {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(RnnFormerBlock);
  // H = channels (GRU width), Q = bins, M = hidden width of the frequency network.
  static Result<RnnFormerBlock> create(uint64_t channels, uint64_t bins, uint64_t freq_hidden,
                                       const RnnFormerBlockParams& params);

  // x [T, B, Q, H] (consumed) -> [T, B, Q, H] in the heap arena. The first call takes a zero GRU
  // state from the bump region; later calls update the kept state in place.
  Result<Tensor> forward(Arena& arena, Tensor x);

  // Zero-fills a kept state in place; an empty state stays empty.
  void reset();

  const std::optional<Tensor>& state() const { return state_; }

 private:
  std::optional<Tensor> state_;  // [1, B * Q, H]
  std::optional<Gru> gru_;
  std::optional<Linear> gru_linear_;
  std::optional<Linear> freq_linear1_;
  std::optional<Linear> freq_linear2_;
  std::optional<Linear> channel_linear_;
};

}  // namespace murel
