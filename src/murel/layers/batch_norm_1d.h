// Inference-time batch normalisation of [N, C] rows or [N, C, L] sequences.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/batch_norm_common.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class BatchNorm1d {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(BatchNorm1d);
  // Borrows the record's four vectors; each must hold num_features values.
  static Result<BatchNorm1d> create(const BatchNorm2dParams& params, uint64_t num_features,
                                    float eps = kBatchNormEps);

  // [N, C] (channel last) or [N, C, L] (channel in the middle) -> a row-major HeapArena tensor of the
  // same shape; consumes the input.
  Result<Tensor> forward(Arena& arena, Tensor input) const;

  uint64_t num_features() const { return channels_.num_features(); }
  float eps() const { return channels_.eps(); }

 private:
  BatchNormChannels channels_;
};

}  // namespace murel
