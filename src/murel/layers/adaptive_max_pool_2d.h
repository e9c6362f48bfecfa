// Max pooling of the last two dimensions (height, width) to a fixed output size.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class AdaptiveMaxPool2d {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(AdaptiveMaxPool2d);
  // Refuses a zero output extent.
  static Result<AdaptiveMaxPool2d> create(uint64_t oh, uint64_t ow);

  // [C, H, W] -> [C, oh, ow] or [N, C, H, W] -> [N, C, oh, ow] from the HeapArena; consumes the input.
  // Row bin i spans [⌊i·H/oh⌋, ⌈(i+1)·H/oh⌉), columns alike. An empty plane yields −∞.
  Result<Tensor> forward(Arena& arena, Tensor input) const;
  // Fails when the bins of an H x W plane overflow 64-bit arithmetic.
  Status check_plane(uint64_t H, uint64_t W) const;
  // `planes` contiguous H x W planes at x into contiguous oh x ow planes at y, the values forward
  // gives; for planned passes that called check_plane when they were built.
  void run(const float* x, float* y, uint64_t planes, uint64_t H, uint64_t W) const noexcept;
  // Row bins [i0, i1) of the same, from a band of each plane: rows [first_row(i0), last_row(i1))
  // of plane k at x + k * band_floats, every value neither NaN nor −0 (a ReLU's output: the scan
  // skips looking for them). A convolution can hand its output over band by band while the band
  // is still in cache.
  void run_rows(const float* x, uint64_t band_floats, float* y, uint64_t planes, uint64_t H, uint64_t W, uint64_t i0,
                uint64_t i1) const noexcept;
  // First row of bin i and the end of bin i - 1's rows, of an H-row plane.
  uint64_t first_row(uint64_t i, uint64_t H) const { return i * H / oh_; }
  uint64_t last_row(uint64_t i, uint64_t H) const { return (i * H + oh_ - 1) / oh_; }

  uint64_t oh() const { return oh_; }
  uint64_t ow() const { return ow_; }

 private:
  uint64_t oh_ = 0;
  uint64_t ow_ = 0;
};

}  // namespace murel
