// Inference-time batch normalisation over the channels of [N, C, H, W] maps.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/batch_norm_common.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class BatchNorm2d {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(BatchNorm2d);
  // Borrows the record's four vectors; each must hold num_features values.
  static Result<BatchNorm2d> create(const BatchNorm2dParams& params, uint64_t num_features,
                                    float eps = kBatchNormEps);

  // [N, C, H, W] -> a row-major HeapArena tensor of the same shape; consumes the input.
  Result<Tensor> forward(Arena& arena, Tensor input) const;
  // The same map written over a contiguous [N, C, H, W] input, with ReLU folded into the pass
  // when asked: one sweep and no new tensor, values equal to forward then relu_inplace.
  Status forward_inplace(Tensor& t, bool relu) const;

  uint64_t num_features() const { return channels_.num_features(); }
  // The map over a contiguous [channels, plane] block in place, ReLU folded in when asked, with
  // no checks: for planned passes that checked the channel count when they were built.
  void normalise_unchecked(float* y, uint64_t channels, uint64_t plane, bool relu) const noexcept;
  const BatchNormChannels& channels() const { return channels_; }
  float eps() const { return channels_.eps(); }

 private:
  BatchNormChannels channels_;
};

}  // namespace murel
