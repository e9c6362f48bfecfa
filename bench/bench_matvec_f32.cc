// Float32 row-times-matrix products of the per-hop networks, on the host's sgemm build: the GRU
// gate matrices (one input row against [256, 768]) and the grouped layers of the 48 kHz model, the
// grouped ones both as one sgemm_groups call and group by group through sgemm. "hot": one set of
// weights, read again and again from the core's own cache; "stream": as many copies as the hop's
// ~9.4 MB of weights, read in turn, so every product reads its weights from the shared cache as
// the hop does. bytes_per_second counts the matrix's weight bytes (read or left out).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "murel/arena.h"
#include "murel/hardware.h"
#include "murel/kernels/sgemm.h"

namespace {

using murel::kernels::kSgemmScratchFloats;

constexpr uint64_t kHopWeightBytes = 9400000;

struct Weights {
  std::vector<std::vector<float>> copies;
  std::vector<float> x, y;
  Weights(uint64_t floats, uint64_t inputs, uint64_t outputs, bool stream) {
    const uint64_t n = stream ? (kHopWeightBytes / (4 * floats) + 1) : 1;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    copies.assign(n, std::vector<float>(floats));
    for (auto& c : copies)
      for (float& v : c) v = u(rng);
    x.resize(inputs);
    for (float& v : x) v = u(rng);
    y.resize(outputs);
  }
};

float* scratch() {
  static const murel::AlignedBlock block =
      std::move(murel::AlignedBlock::allocate(kSgemmScratchFloats, sizeof(float))).value();
  return block.floats();
}

// Arguments: k, n, stream.
void BM_RowTimesMatrix(benchmark::State& state) {
  const uint64_t k = state.range(0), n = state.range(1);
  const murel::SimdLevel level = murel::Hardware::host().sgemm();
  Weights w(k * n, k, n, state.range(2) != 0);
  size_t i = 0;
  for (auto _ : state) {
    const float* b = w.copies[i].data();
    i = i + 1 == w.copies.size() ? 0 : i + 1;
    murel::kernels::sgemm(level, scratch(), 1, k, n, w.x.data(), static_cast<int64_t>(k), 1, b,
                          static_cast<int64_t>(n), 1, w.y.data(), static_cast<int64_t>(n), 1);
    benchmark::DoNotOptimize(w.y.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * n * 4));
}
BENCHMARK(BM_RowTimesMatrix)
    ->ArgNames({"k", "n", "stream"})
    ->Args({256, 768, 0})
    ->Args({256, 768, 1})
    ->Unit(benchmark::kMicrosecond);

// The same product leaving out the rows of zero inputs (a rectified GRU input), a given percentage
// of the inputs zero. Arguments: k, n, stream, zero percent.
void BM_RowSkippingZeroInputs(benchmark::State& state) {
  const uint64_t k = state.range(0), n = state.range(1);
  const murel::SimdLevel level = murel::Hardware::host().sgemm();
  Weights w(k * n, k, n, state.range(2) != 0);
  std::mt19937 rng(2);
  for (float& v : w.x) {
    if (static_cast<int64_t>(rng() % 100) < state.range(3)) v = 0.0f;
  }
  if (!murel::kernels::sgemm_skips_zero_inputs(w.copies[0].data(), k, n, static_cast<int64_t>(n), 1)) {
    state.SkipWithError("weights the skipping path refuses");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const float* b = w.copies[i].data();
    i = i + 1 == w.copies.size() ? 0 : i + 1;
    murel::kernels::sgemm_skipping_zero_inputs(level, k, n, w.x.data(), 1, b, static_cast<int64_t>(n), w.y.data());
    benchmark::DoNotOptimize(w.y.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * n * 4));
}
BENCHMARK(BM_RowSkippingZeroInputs)
    ->ArgNames({"k", "n", "stream", "zero_pct"})
    ->Args({256, 768, 0, 0})
    ->Args({256, 768, 1, 0})
    ->Args({256, 768, 1, 40})
    ->Unit(benchmark::kMicrosecond);

// Arguments: groups, k, n (per group), stream, one call (1) or group by group (0).
void BM_GroupedLayer(benchmark::State& state) {
  const uint64_t g = state.range(0), k = state.range(1), n = state.range(2);
  const bool one_call = state.range(4) != 0;
  const murel::SimdLevel level = murel::Hardware::host().sgemm();
  Weights w(g * k * n, g * k, g * n, state.range(3) != 0);
  size_t i = 0;
  for (auto _ : state) {
    const float* b = w.copies[i].data();
    i = i + 1 == w.copies.size() ? 0 : i + 1;
    if (one_call) {
      murel::kernels::sgemm_groups(level, g, k, n, w.x.data(), b, w.y.data());
    } else {
      for (uint64_t j = 0; j < g; ++j) {
        murel::kernels::sgemm(level, scratch(), 1, k, n, w.x.data() + j * k, static_cast<int64_t>(k), 1, b + j * k * n,
                              static_cast<int64_t>(n), 1, w.y.data() + j * n, static_cast<int64_t>(n), 1);
      }
    }
    benchmark::DoNotOptimize(w.y.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g * k * n * 4));
}
void GroupedShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"groups", "k", "n", "stream", "one_call"});
  const int64_t shapes[][3] = {{32, 96, 16}, {16, 32, 16}, {16, 16, 32}, {16, 16, 60}, {8, 64, 32}};
  for (const auto& s : shapes)
    for (int64_t stream : {0, 1})
      for (int64_t one : {0, 1}) b->Args({s[0], s[1], s[2], stream, one});
}
BENCHMARK(BM_GroupedLayer)->Apply(GroupedShapes)->Unit(benchmark::kMicrosecond);

}  // namespace
