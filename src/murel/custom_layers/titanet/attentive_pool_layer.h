// Attentive statistics pooling: attention weights over time, computed from each frame together
// with the global mean and deviation, give a weighted mean and deviation per channel.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/batch_norm_1d.h"
#include "murel/layers/conv1d.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr float kStatisticsVarianceFloor = 1e-10f;

class AttentivePoolLayer {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(AttentivePoolLayer);
  // pool_conv 3C -> hidden, its norm, attention_conv hidden -> C (all kernel 1).
  static Result<AttentivePoolLayer> create(const Conv1dParams& pool_conv, const BatchNorm2dParams& pool_conv_norm,
                                           const Conv1dParams& attention_conv, uint64_t channels, uint64_t hidden);

  // x [B, C, T] (contiguous, T ≥ 1) -> HeapArena [B, 2C]: weighted means, then weighted
  // deviations. Consumes x.
  Result<Tensor> forward(Arena& arena, Tensor x) const;

 private:
  std::optional<Conv1d> pool_conv_;
  std::optional<BatchNorm1d> pool_conv_norm_;
  std::optional<Conv1d> attention_conv_;
  uint64_t channels_ = 0;
  float variance_floor_ = kStatisticsVarianceFloor;
};

}  // namespace murel
