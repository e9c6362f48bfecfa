// The 2-D convolution over a tensor, per sample through a column matrix and the general product
// (or the depthwise kernels): every kind, every geometry, checked per call. No network runs it
// (their blocks are planned at build: Conv2d::run_dense_unchecked and the blocks' own passes); it
// is the independent form the tests hold those against, so it lives with them.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/layers/conv2d.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel::reference {

// [C, H, W] -> [out_channels, OH, OW], or [N, C, H, W] -> [N, out_channels, OH, OW], in the heap
// arena. The input must be contiguous in its last three dimensions; it is consumed.
Result<Tensor> conv2d_forward(const Conv2d& conv, Arena& arena, Tensor input);
// One contiguous [C, H, W] sample with the output extents given by the caller; consumes it.
Result<Tensor> conv2d_forward_sample(const Conv2d& conv, Arena& arena, Tensor input, uint64_t oh, uint64_t ow);

}  // namespace murel::reference
