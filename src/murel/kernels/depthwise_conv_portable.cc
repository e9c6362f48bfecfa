// Depthwise kernels for the baseline instruction set (SSE2): 4-lane blocks, unfused taps.
#include "murel/kernels/depthwise_conv_impl.h"

namespace murel::kernels {
namespace {
struct PortableLevel {
  using Main = QuadBlock;
  using Second = QuadBlock;
};
}  // namespace

void depthwise_1x1_portable(const DepthwisePlan& p) { depthwise_run<PortableLevel, 1, 1>(p); }
void depthwise_1x3_portable(const DepthwisePlan& p) { depthwise_run<PortableLevel, 1, 3>(p); }
void depthwise_3x3_portable(const DepthwisePlan& p) { depthwise_run<PortableLevel, 3, 3>(p); }

}  // namespace murel::kernels
