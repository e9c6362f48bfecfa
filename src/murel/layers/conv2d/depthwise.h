// The two ways a depthwise layer convolves one sample: the direct kernels for 1x1, 1x3 and 3x3
// windows with adjacent taps, and a per-channel column-matrix path for every other shape.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/hardware.h"
#include "murel/layers/conv2d/geometry.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

enum class DepthwiseKernel : uint8_t { Generic, K1x1, K1x3, K3x3 };

// The direct kernel that serves a window, tested in the order 1x1 (unpadded), 1x3, 3x3; stride
// never enters the choice.
DepthwiseKernel select_depthwise_kernel(Hw kernel, Hw padding, Hw dilation);

// Output channel o = c * m + j (m = out channels / C) is the cross-correlation of input channel c
// with weight row o. input: contiguous [C, H, W]; weight: contiguous [C * m, kh * kw]; out:
// contiguous [C * m, OH * OW], every element written. Neither input nor weight is consumed.
Status depthwise_direct(SimdLevel level, DepthwiseKernel kernel, const Tensor& input, const Tensor& weight,
                        const ConvGeometry& g, Tensor& out);
// Any window, through one column matrix per input channel taken from the stack arena and released
// before the next; each output sums its taps in increasing order from +0.0.
Status depthwise_generic(StackArena& stack, const Tensor& input, const Tensor& weight, const ConvGeometry& g,
                         Tensor& out);

}  // namespace murel
