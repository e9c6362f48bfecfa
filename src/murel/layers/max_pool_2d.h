// Max pooling over the last two dimensions (height, width) with kernel, stride, padding,
// dilation and ceil mode per dimension.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/conv2d/geometry.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class MaxPool2d {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(MaxPool2d);
  // Each pair is (height, width). Refuses zero kernel extents and strides, and values that
  // would overflow the signed window arithmetic.
  static Result<MaxPool2d> create(UsizePair kernel, UsizePair stride, UsizePair padding, UsizePair dilation,
                                  bool ceil_mode);

  // Output extent along one dimension, in signed 64-bit arithmetic; may be zero or negative for an
  // input smaller than the dilated kernel. Fails on a zero stride or on overflow.
  static Result<int64_t> output_size(bool ceil_mode, int64_t in, int64_t kernel, int64_t stride, int64_t padding,
                                     int64_t dilation);

  // [C, H, W] -> [C, OH, OW] or [N, C, H, W] -> [N, C, OH, OW] from the HeapArena; consumes the input.
  // An output extent below one is refused.
  Result<Tensor> forward(Arena& arena, Tensor input) const;
  // The output extents of an H x W plane; refuses what forward refuses.
  Result<Hw> plan(uint64_t H, uint64_t W) const;
  // `planes` contiguous H x W planes at x into contiguous out planes at y, for planned passes
  // whose plan(H, W) gave out.
  void run(const float* x, float* y, uint64_t planes, uint64_t H, uint64_t W, Hw out) const noexcept;

  UsizePair kernel() const { return kernel_; }
  UsizePair stride() const { return stride_; }
  UsizePair padding() const { return padding_; }
  UsizePair dilation() const { return dilation_; }
  bool ceil_mode() const { return ceil_mode_; }

 private:
  // The pooling of every plane of x (shape s, strides st) into the contiguous out planes of y.
  void pool(const float* x, const uint64_t* s, const uint64_t* st, Hw out, float* y) const noexcept;

  UsizePair kernel_, stride_, padding_, dilation_;
  bool ceil_mode_ = false;
};

// Running-maximum rule shared by the pooling layers: a greater value or a NaN replaces the
// maximum, and a NaN maximum stays NaN; among equal values the first is kept.
inline float pool_max(float m, float v) { return (v > m || v != v) ? v : m; }

}  // namespace murel
