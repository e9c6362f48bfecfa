// Depthwise convolution kernels per level, on the shapes of the speech encoders.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "murel/hardware.h"
#include "murel/kernels/depthwise_conv.h"

namespace {

using murel::SimdLevel;


// Arguments: level, kernel height, kernel width, vertical stride, horizontal stride, padding.
void BM_Depthwise(benchmark::State& state) {
  const auto level = static_cast<SimdLevel>(state.range(0));
  if (!murel::Hardware::host().runs(level)) {
    state.SkipWithError("level not supported by this CPU");
    return;
  }
  const uint64_t kh = state.range(1), kw = state.range(2), sh = state.range(3), sw = state.range(4);
  const uint64_t pad = state.range(5);
  const uint64_t c = 64, h = 100, w = 32;
  const uint64_t oh = (h + 2 * (kh == 1 ? 0 : pad) - kh) / sh + 1;
  const uint64_t ow = (w + 2 * pad - kw) / sw + 1;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> input(c * h * w), weight(c * kh * kw), output(c * oh * ow);
  for (float& v : input) v = u(rng);
  for (float& v : weight) v = u(rng);
  const murel::DepthwiseConvArgs args{input, {c, h, w}, weight, {sh, sw}, {kh == 1 ? 0 : pad, pad}, output,
                                      {c, oh, ow}};
  const murel::DepthwiseConvTable& table = murel::depthwise_conv_table(level);
  const murel::DepthwiseConvFn fn = kh == 3 ? table.conv_3x3 : kw == 3 ? table.conv_1x3 : table.conv_1x1;
  for (auto _ : state) {
    murel::Status s = fn(args);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(output.size()));
}

void levels(benchmark::internal::Benchmark* b, std::vector<int64_t> shape) {
  for (int64_t level : {0, 1, 3, 2}) {
    std::vector<int64_t> args{level};
    args.insert(args.end(), shape.begin(), shape.end());
    b->Args(args);
  }
}

BENCHMARK(BM_Depthwise)
    ->ArgNames({"level", "kh", "kw", "sh", "sw", "pad"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      levels(b, {3, 3, 1, 1, 1});
      levels(b, {3, 3, 1, 2, 1});
      levels(b, {1, 3, 1, 1, 1});
      levels(b, {1, 1, 1, 1, 0});
    });

}  // namespace
