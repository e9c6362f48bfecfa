// Per-level depthwise row kernels behind the checked entry points of depthwise_conv.cc.
#pragma once

#include <cstdint>

#include "murel/hardware.h"

namespace murel::kernels {

// A geometry already checked by the entry point: every position below fits int64_t, and the
// planes of channels 0 .. channels-1 lie inside input, weight and output.
struct DepthwisePlan {
  const float* input;
  const float* weight;
  float* output;
  uint64_t channels;  // output channels to write, 0 .. channels-1
  uint64_t m;         // output channels per input channel, at least 1
  uint64_t in_plane;  // H*W
  uint64_t out_plane; // OH*OW
  int64_t h, w, oh, ow;
  int64_t sh, sw, ph, pw;
  // Planned blocks only: bias[i] added to output channel i (when not null), then every sum clamped
  // at zero (when relu), row by row as the rows are written: what a pass after the call would give.
  const float* bias = nullptr;
  bool relu = false;
};

void depthwise_1x1_portable(const DepthwisePlan& plan);
void depthwise_1x3_portable(const DepthwisePlan& plan);
void depthwise_3x3_portable(const DepthwisePlan& plan);
void depthwise_1x1_sse42(const DepthwisePlan& plan);
void depthwise_1x3_sse42(const DepthwisePlan& plan);
void depthwise_3x3_sse42(const DepthwisePlan& plan);
void depthwise_1x1_avx2(const DepthwisePlan& plan);
void depthwise_1x3_avx2(const DepthwisePlan& plan);
void depthwise_3x3_avx2(const DepthwisePlan& plan);
void depthwise_1x1_avx512(const DepthwisePlan& plan);
void depthwise_1x3_avx512(const DepthwisePlan& plan);
void depthwise_3x3_avx512(const DepthwisePlan& plan);

// The row kernels of one level, for callers that check their geometry once, ahead of the calls
// (a planned network block), and so need none of the entry points' checks per call.
using DepthwiseRowKernel = void (*)(const DepthwisePlan& plan);
struct DepthwiseRowTable {
  DepthwiseRowKernel k1x1;
  DepthwiseRowKernel k1x3;
  DepthwiseRowKernel k3x3;
};
const DepthwiseRowTable& depthwise_row_table(SimdLevel level);

}  // namespace murel::kernels
