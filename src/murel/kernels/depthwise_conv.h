// Direct depthwise 2-D convolution kernels (1x1, 1x3, 3x3, adjacent taps), one build per SimdLevel.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "murel/hardware.h"
#include "murel/status.h"

namespace murel {

// One sample of a depthwise convolution. Output channel i reads input channel i / (C_out / C_in)
// and its own KH*KW filter; positions outside the input count as zero. The bias is the caller's.
struct DepthwiseConvArgs {
  std::span<const float> input;          // [C_in][H][W], row-major
  std::array<uint64_t, 3> input_shape;   // C_in, H, W
  std::span<const float> weight;         // [C_out][KH][KW], row-major
  std::array<uint64_t, 2> stride;        // vertical, horizontal
  std::array<uint64_t, 2> padding;       // top/bottom, left/right
  std::span<float> output;               // [C_out][OH][OW], row-major; need not be initialised
  std::array<uint64_t, 3> output_shape;  // C_out, OH, OW
};

// Failures: C_in = 0 or C_out < C_in "attempt to divide by zero"; OH*OW = 0 "chunk size must be
// non-zero" (both before anything is written); an input plane outside input: SliceRange at the
// first such channel (earlier channels are written); a geometry whose positions do not fit signed
// 64-bit arithmetic: CapacityOverflow before anything is written. A weight shorter than
// C_out*KH*KW leaves the channels it lacks unwritten.
using DepthwiseConvFn = Status (*)(const DepthwiseConvArgs& args);

struct DepthwiseConvTable {
  DepthwiseConvFn conv_1x1;
  DepthwiseConvFn conv_1x3;
  DepthwiseConvFn conv_3x3;
};

// The builds of one level; tests use it to run every build on one machine.
const DepthwiseConvTable& depthwise_conv_table(SimdLevel level);

// The layers pick the build from their arena's hardware description (conv2d's direct path).

Status depthwise_conv_1x1_portable(const DepthwiseConvArgs& args);
Status depthwise_conv_1x3_portable(const DepthwiseConvArgs& args);
Status depthwise_conv_3x3_portable(const DepthwiseConvArgs& args);
Status depthwise_conv_1x1_sse42(const DepthwiseConvArgs& args);
Status depthwise_conv_1x3_sse42(const DepthwiseConvArgs& args);
Status depthwise_conv_3x3_sse42(const DepthwiseConvArgs& args);
Status depthwise_conv_1x1_avx2(const DepthwiseConvArgs& args);
Status depthwise_conv_1x3_avx2(const DepthwiseConvArgs& args);
Status depthwise_conv_3x3_avx2(const DepthwiseConvArgs& args);
Status depthwise_conv_1x1_avx512(const DepthwiseConvArgs& args);
Status depthwise_conv_1x3_avx512(const DepthwiseConvArgs& args);
Status depthwise_conv_3x3_avx512(const DepthwiseConvArgs& args);

}  // namespace murel
