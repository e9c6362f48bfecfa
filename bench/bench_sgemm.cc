// sgemm against single-threaded OpenBLAS on the products the networks run, both in one process.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "murel/arena.h"
#include "murel/hardware.h"
#include "murel/kernels/sgemm.h"

namespace {

using murel::SimdLevel;

struct Shape {
  const char* name;
  uint64_t m, k, n;
  bool b_transposed;  // B given as the transposed view of an n x k row-major matrix
};

// m x k times k x n, row-major: per-hop Linear/GRU products (weights stored [in, out], and [out, in]
// read through a transposed view), then im2col convolutions.
constexpr Shape kShapes[] = {
    {"1x256x768", 1, 256, 768, false},       {"1x512x768", 1, 512, 768, false},
    {"1x1024x256", 1, 1024, 256, false},     {"4x256x768", 4, 256, 768, false},
    {"1x256x768_bT", 1, 256, 768, true},     {"1x1024x256_bT", 1, 1024, 256, true},
    {"64x576x3200", 64, 576, 3200, false},   {"32x288x6400", 32, 288, 6400, false},
    {"128x1152x800", 128, 1152, 800, false},
};

// 64-byte aligned like model weights: with std::vector the alignment is whatever the allocator
// gives, and both libraries swing by up to 2x with it.
murel::AlignedBlock aligned_random(uint64_t n, std::mt19937& rng) {
  murel::AlignedBlock block = std::move(murel::AlignedBlock::allocate(n, sizeof(float))).value();
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float* x = block.floats(); x != block.floats() + n; ++x) *x = dist(rng);
  return block;
}

struct Operands {
  std::mt19937 rng{7};
  murel::AlignedBlock a, b, c;
  explicit Operands(const Shape& s)
      : a(aligned_random(s.m * s.k, rng)),
        b(aligned_random(s.k * s.n, rng)),
        c(std::move(murel::AlignedBlock::allocate(s.m * s.n, sizeof(float))).value()) {}
};

void set_flops(benchmark::State& state, const Shape& s) {
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(s.m * s.k * s.n),
                                                benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

void run_ours(benchmark::State& state, Shape s, SimdLevel level) {
  if (!murel::Hardware::host().runs(level)) {
    state.SkipWithError("build not runnable here");
    return;
  }
  Operands op(s);
  auto scratch = murel::AlignedBlock::allocate(murel::kernels::kSgemmScratchFloats, sizeof(float));
  const auto k = static_cast<int64_t>(s.k), n = static_cast<int64_t>(s.n);
  const int64_t rsb = s.b_transposed ? 1 : n, csb = s.b_transposed ? k : 1;
  for (auto _ : state) {
    murel::kernels::sgemm(level, scratch->floats(), s.m, s.k, s.n, op.a.floats(), k, 1, op.b.floats(), rsb, csb,
                          op.c.floats(), n, 1);
    benchmark::DoNotOptimize(op.c.floats());
    benchmark::ClobberMemory();
  }
  set_flops(state, s);
}

void run_openblas(benchmark::State& state, Shape s) {
  openblas_set_num_threads(1);
  Operands op(s);
  const auto m = static_cast<int>(s.m), k = static_cast<int>(s.k), n = static_cast<int>(s.n);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, s.b_transposed ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, op.a.floats(),
                k, op.b.floats(), s.b_transposed ? k : n, 0.0f, op.c.floats(), n);
    benchmark::DoNotOptimize(op.c.floats());
    benchmark::ClobberMemory();
  }
  set_flops(state, s);
}

const int kRegistered = [] {
  for (const Shape& s : kShapes) {
    const std::string shape = s.name;
    benchmark::RegisterBenchmark(("sgemm/" + shape + "/openblas").c_str(), run_openblas, s);
    benchmark::RegisterBenchmark(("sgemm/" + shape + "/ours_avx512").c_str(), run_ours, s, SimdLevel::Avx512);
    benchmark::RegisterBenchmark(("sgemm/" + shape + "/ours_avx2").c_str(), run_ours, s, SimdLevel::Avx2Fma);
    benchmark::RegisterBenchmark(("sgemm/" + shape + "/ours_portable").c_str(), run_ours, s, SimdLevel::Scalar);
  }
  return 0;
}();

}  // namespace
