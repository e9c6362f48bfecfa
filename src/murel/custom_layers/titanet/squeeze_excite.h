// Channel gating of a Jasper block: the time-averaged channels pass through a bottleneck of two
// linear layers and a sigmoid, and scale every frame of their channel.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class SqueezeExcite {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(SqueezeExcite);
  // Linear C -> reduced and reduced -> C from the block's two records.
  static Result<SqueezeExcite> create(const LinearParams& linear1, const LinearParams& linear2, uint64_t channels,
                                      uint64_t reduced);

  // y [B, C, T] (contiguous, T ≥ 1) -> HeapArena [B, C, T]; consumes y.
  Result<Tensor> forward(Arena& arena, Tensor y) const;

 private:
  std::optional<Linear> linear1_;
  std::optional<Linear> linear2_;
  uint64_t channels_ = 0;
};

}  // namespace murel
