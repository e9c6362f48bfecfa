// Depthwise convolution kernels per level, on the shapes of the speech encoders.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "murel/hardware.h"
#include "murel/kernels/depthwise_conv.h"
#include "murel/kernels/depthwise_conv_kernels.h"

namespace {

using murel::SimdLevel;

// The level of range(0); false (the benchmark skipped) when this CPU cannot run it.
bool level_of(benchmark::State& state, SimdLevel* level) {
  *level = static_cast<SimdLevel>(state.range(0));
  if (murel::Hardware::host().runs(*level)) return true;
  state.SkipWithError("level not supported by this CPU");
  return false;
}

// n values uniform in [-1, 1).
std::vector<float> uniform(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}


// Arguments: level, kernel height, kernel width, vertical stride, horizontal stride, padding.
void BM_Depthwise(benchmark::State& state) {
  SimdLevel level;
  if (!level_of(state, &level)) return;
  const uint64_t kh = state.range(1), kw = state.range(2), sh = state.range(3), sw = state.range(4);
  const uint64_t pad = state.range(5);
  const uint64_t c = 64, h = 100, w = 32;
  const uint64_t oh = (h + 2 * (kh == 1 ? 0 : pad) - kh) / sh + 1;
  const uint64_t ow = (w + 2 * pad - kw) / sw + 1;
  std::vector<float> input = uniform(c * h * w, 1), weight = uniform(c * kh * kw, 2), output(c * oh * ow);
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

// The enhancement network's depthwise layers over one frame, as its planned blocks call the row
// kernels (64 channels; no bias or ReLU: the pointwise product after them takes those).
// Arguments: level, kernel height, kernel width, input width, horizontal stride, padding,
// output channels per input channel.
void BM_DepthwiseHop(benchmark::State& state) {
  SimdLevel level;
  if (!level_of(state, &level)) return;
  const int64_t kh = state.range(1), kw = state.range(2), w = state.range(3), sw = state.range(4);
  const int64_t pad = state.range(5), m = state.range(6);
  const uint64_t c = 64, cin = c / static_cast<uint64_t>(m);
  const int64_t h = kh, ow = (w + 2 * pad - kw) / sw + 1;
  std::vector<float> input = uniform(cin * h * w, 1), weight = uniform(c * kh * kw, 2), output(c * ow);
  const murel::kernels::DepthwisePlan plan{input.data(), weight.data(), output.data(), c,
                                           static_cast<uint64_t>(m), static_cast<uint64_t>(h * w),
                                           static_cast<uint64_t>(ow), h, w, 1, ow, 1, sw, 0, pad};
  const murel::kernels::DepthwiseRowTable& table = murel::kernels::depthwise_row_table(level);
  const murel::kernels::DepthwiseRowKernel fn = kh == 3 ? table.k3x3 : kw == 3 ? table.k1x3 : table.k1x1;
  for (auto _ : state) {
    fn(plan);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_DepthwiseHop)
    ->ArgNames({"level", "kh", "kw", "w", "sw", "pad", "m"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      levels(b, {1, 3, 32, 2, 1, 1});  // ERB encoder, 32 -> 16 bins
      levels(b, {1, 3, 16, 2, 1, 1});  // 16 -> 8
      levels(b, {1, 3, 8, 1, 1, 1});   // 8 bins, encoder and decoder
      levels(b, {1, 3, 96, 2, 1, 1});  // complex path, 96 -> 48 bins
      levels(b, {1, 1, 32, 1, 0, 1});  // decoder skips
      levels(b, {1, 1, 16, 1, 0, 1});
      levels(b, {1, 1, 8, 1, 0, 1});
      levels(b, {3, 3, 96, 1, 1, 32});  // complex input block, 2 -> 64 channels
    });

}  // namespace
