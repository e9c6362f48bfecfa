// Depthwise kernels for SSE4.2: 4-lane blocks, unfused taps (the same results as the portable build).
#include "murel/kernels/depthwise_conv_impl.h"

namespace murel::kernels {
namespace {
struct Sse42Level {
  using Main = QuadBlock;
  using Second = QuadBlock;
};
}  // namespace

void depthwise_1x1_sse42(const DepthwisePlan& p) { depthwise_run<Sse42Level, 1, 1>(p); }
void depthwise_1x3_sse42(const DepthwisePlan& p) { depthwise_run<Sse42Level, 1, 3>(p); }
void depthwise_3x3_sse42(const DepthwisePlan& p) { depthwise_run<Sse42Level, 3, 3>(p); }

}  // namespace murel::kernels
