// sgemm against single-threaded OpenBLAS on the products the networks run, both in one process.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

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

// The per-hop weight stream: one-row products over distinct matrices that together outgrow the
// core's L2 (the 48 kHz hop's GRUs: ten 256 x 768 matrices, 7.9 MB), against the plainest read of
// the same bytes with 512-bit loads, the floor such a stream can reach. Compare bytes_per_second.
constexpr uint64_t kStreamMatrices = 12, kStreamK = 256, kStreamN = 768;

struct StreamOperands {
  std::mt19937 rng{7};
  murel::AlignedBlock x, w, y;
  StreamOperands()
      : x(aligned_random(kStreamK, rng)),
        w(aligned_random(kStreamMatrices * kStreamK * kStreamN, rng)),
        y(std::move(murel::AlignedBlock::allocate(kStreamMatrices * kStreamN, sizeof(float))).value()) {}
};

void set_stream_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamMatrices * kStreamK * kStreamN *
                                               sizeof(float)));
}

void run_stream_ours(benchmark::State& state, SimdLevel level) {
  if (!murel::Hardware::host().runs(level)) {
    state.SkipWithError("build not runnable here");
    return;
  }
  StreamOperands op;
  auto scratch = murel::AlignedBlock::allocate(murel::kernels::kSgemmScratchFloats, sizeof(float));
  for (auto _ : state) {
    for (uint64_t i = 0; i < kStreamMatrices; ++i) {
      murel::kernels::sgemm(level, scratch->floats(), 1, kStreamK, kStreamN, op.x.floats(), kStreamK, 1,
                            op.w.floats() + i * kStreamK * kStreamN, kStreamN, 1, op.y.floats() + i * kStreamN,
                            kStreamN, 1);
    }
    benchmark::DoNotOptimize(op.y.floats());
    benchmark::ClobberMemory();
  }
  set_stream_bytes(state);
}

__attribute__((target("avx512f"))) float read_sum_avx512(const float* p, uint64_t n) {
  __m512 acc[8];
  for (auto& a : acc) a = _mm512_setzero_ps();
  for (uint64_t i = 0; i + 128 <= n; i += 128)
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) acc[v] = _mm512_add_ps(acc[v], _mm512_load_ps(p + i + 16 * v));
  for (int v = 1; v < 8; ++v) acc[0] = _mm512_add_ps(acc[0], acc[v]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc[0]);
  float sum = 0.0f;
  for (float x : lanes) sum += x;
  return sum;
}

void run_stream_read_floor(benchmark::State& state) {
  if (!murel::Hardware::host().runs(SimdLevel::Avx512)) {
    state.SkipWithError("build not runnable here");
    return;
  }
  StreamOperands op;
  for (auto _ : state) benchmark::DoNotOptimize(read_sum_avx512(op.w.floats(), kStreamMatrices * kStreamK * kStreamN));
  set_stream_bytes(state);
}

const int kRegistered = [] {
  benchmark::RegisterBenchmark("sgemm_stream/12x1x256x768/ours_avx512", run_stream_ours, SimdLevel::Avx512);
  benchmark::RegisterBenchmark("sgemm_stream/12x1x256x768/ours_avx2", run_stream_ours, SimdLevel::Avx2Fma);
  benchmark::RegisterBenchmark("sgemm_stream/12x1x256x768/read_floor_avx512", run_stream_read_floor);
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
