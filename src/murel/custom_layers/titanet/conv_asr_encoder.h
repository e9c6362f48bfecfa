// The speaker-embedding encoder: five Jasper blocks in sequence.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/titanet/jasper_block.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class ConvAsrEncoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(ConvAsrEncoder);
  // One block per shape, from the matching entry of blocks ("Params should exist" when absent).
  static Result<ConvAsrEncoder> create(const SlotList<JasperBlockParams, kTitaNetBlockSlots>& blocks,
                                       const std::array<JasperBlockShape, kTitaNetBlockSlots>& shapes);

  // features [1, N, T] -> HeapArena [1, C_out, T]; consumes the features.
  Result<Tensor> forward(Arena& arena, Tensor x) const;

 private:
  std::array<std::optional<JasperBlock>, kTitaNetBlockSlots> blocks_;
  uint64_t block_count_ = kTitaNetBlockSlots;
};

}  // namespace murel
