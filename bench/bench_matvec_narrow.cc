// The 48 kHz DeepFilterNet hop's weight matrices (ten GRU matrices [256, 768] and the grouped
// linear layers), one input row each, as one benchmark iteration: float32 through the matrix
// product, bf16 and 8-bit blocks through their kernels at every build the machine runs. The weights
// of all matrices (8.4 MB as float32) stream from cache each hop, as in the network.
// BM_HopPointwise: the hop's eight pointwise [64, 64] convolutions over their maps, float32 through
// the dense convolution's product, 8-bit blocks through narrow_conv_product at one build (the
// dequantized float32 product or an integer kernel).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "murel/arena.h"
#include "murel/element_type.h"
#include "murel/kernels/matvec_narrow.h"
#include "murel/layers/conv2d.h"
#include "murel/layers/linear.h"

namespace {

using murel::ElementType;
using murel::kernels::Q8Build;

struct Shape {
  uint64_t groups, k, n;
};
// The shipped 48 kHz model's narrowed matrices.
const Shape kHop[] = {{1, 256, 768}, {1, 256, 768}, {1, 256, 768}, {1, 256, 768}, {1, 256, 768},
                      {1, 256, 768}, {1, 256, 768}, {1, 256, 768}, {1, 256, 768}, {1, 256, 768},
                      {32, 96, 16},  {16, 32, 16},  {16, 16, 32},  {16, 32, 16},  {16, 16, 32},
                      {8, 64, 32},   {16, 32, 16},  {16, 16, 60}};

struct Matrices {
  std::vector<std::vector<uint8_t>> bytes;  // per shape: groups x one matrix
  std::vector<float> x, y;
};

Matrices make(ElementType type) {
  Matrices m;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const Shape& s : kHop) {
    uint64_t one = 0;
    murel::matrix_bytes(type, s.k, s.n, &one);
    std::vector<uint8_t> b(s.groups * one);
    for (auto& v : b) v = static_cast<uint8_t>(byte(rng));
    if (type != ElementType::Q8) {
      // Finite values: clear each element's top exponent bit.
      const size_t step = type == ElementType::F32 ? 4 : 2;
      for (size_t i = step - 1; i < b.size(); i += step) b[i] &= 0x3F;
    } else {
      const uint64_t tiles = b.size() / murel::kQ8TileBytes;
      for (uint64_t t = 0; t < tiles; ++t) {
        for (uint64_t r = 0; r < murel::kQ8Columns; ++r) {
          const float scale = 0.01f;
          std::memcpy(b.data() + t * murel::kQ8TileBytes + murel::kQ8TileQuants + 4 * r, &scale, 4);
        }
      }
    }
    m.bytes.push_back(std::move(b));
  }
  m.x.assign(32 * 256, 0.5f);
  m.y.assign(32 * 768, 0.0f);
  return m;
}

// Arguments: element type (0 float32, 1 bf16, 2 8-bit blocks), then the level (float32, bf16) or
// the Q8Build.
void BM_HopMatrices(benchmark::State& state) {
  const auto type = static_cast<ElementType>(state.range(0));
  const auto level = static_cast<murel::SimdLevel>(state.range(1));
  const auto build = static_cast<Q8Build>(state.range(1));
  const murel::Hardware& host = murel::Hardware::host();
  const bool runs = type == ElementType::Q8 ? murel::kernels::runs(host, build) : host.runs(level);
  if (!runs) {
    state.SkipWithError("build not supported by this CPU");
    return;
  }
  auto arena = murel::Arena::create(1 << 12, 1 << 12, 1 << 12, *host.at_level(type == ElementType::Q8 ? murel::SimdLevel::Scalar : level));
  Matrices m = make(type);
  alignas(64) static uint8_t scratch[1 << 16];
  const murel::kernels::MatvecBf16 bf16 = murel::kernels::matvec_bf16(level);
  const murel::kernels::MatvecQ8Groups q8_groups = murel::kernels::matvec_q8_groups(build);
  const murel::kernels::QuantizeQ8Rows quantize_rows = murel::kernels::quantize_q8_rows(build);
  uint64_t weights = 0;
  for (const auto& b : m.bytes) weights += b.size();
  for (auto _ : state) {
    for (size_t i = 0; i < std::size(kHop); ++i) {
      const Shape& s = kHop[i];
      uint64_t one = 0;
      murel::matrix_bytes(type, s.k, s.n, &one);
      if (type == ElementType::Q8) {
        // A grouped layer's groups are quantized and multiplied in one call each, as the layer runs them.
        const murel::kernels::Q8Input in = murel::kernels::q8_input_in(scratch, s.groups * murel::q8_blocks(s.k) * murel::kQ8Block);
        quantize_rows(m.x.data(), s.groups, s.k, s.k, in);
        q8_groups(m.bytes[i].data(), s.groups, s.k, s.n, in, m.y.data());
        continue;
      }
      for (uint64_t g = 0; g < s.groups; ++g) {
        const uint8_t* w = m.bytes[i].data() + g * one;
        const float* x = m.x.data() + g * s.k;
        float* y = m.y.data() + g * s.n;
        if (type == ElementType::F32) {
          murel::matmul_unchecked(*arena.value(), 1, s.k, s.n, x, 0, 1, reinterpret_cast<const float*>(w),
                                  static_cast<int64_t>(s.n), 1, y, 0, 1);
        } else {
          bf16(reinterpret_cast<const uint16_t*>(w), s.k, s.n, x, y);
        }
      }
    }
    benchmark::DoNotOptimize(m.y.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(weights));
}

// float32 and bf16 at each level (Scalar, Sse42, Avx2Fma, Avx512); 8-bit blocks at each build.
BENCHMARK(BM_HopMatrices)->ArgNames({"type", "build"})
    ->Args({0, 0})->Args({0, 3})->Args({0, 2})
    ->Args({1, 0})->Args({1, 1})->Args({1, 3})->Args({1, 2})
    ->Args({2, 0})->Args({2, 1})->Args({2, 2})->Args({2, 3})->Args({2, 4})->Args({2, 5})
    ->Unit(benchmark::kMicrosecond);

// Output positions of the 48 kHz model's pointwise convolutions (erb_conv1-3, df_conv0-1,
// level_conv3, upsample2, upsample1), 64 channels in and out.
const uint64_t kPointwisePlanes[] = {16, 8, 8, 96, 48, 8, 16, 32};

// Arguments: 0 float32 or 2 8-bit blocks, then the level (SimdLevel: 2 AVX2, 3 AVX-512; 8-bit blocks
// without the integer dot products), 4, the machine's own builds (its VNNI kernel where it has one),
// or 5, the machine as one with AVX-VNNI and no AVX-512 (its AVX-512 state left out: what a client
// part runs, its 8-bit products through the AVX-VNNI kernel). Each product runs as the dense layer
// runs it (Conv2d::run_dense_unchecked).
void BM_HopPointwise(benchmark::State& state) {
  constexpr uint64_t C = 64;
  const bool q8 = state.range(0) == 2;
  const murel::Hardware& host = murel::Hardware::host();
  const auto level = static_cast<murel::SimdLevel>(state.range(1));
  veq::CpuSnapshot client_cpu = host.cpu();
  client_cpu.xcr0 &= ~uint64_t{0xE0};
  const murel::Hardware client = murel::Hardware::from(client_cpu);
  if ((state.range(1) < 4 && !host.runs(level)) ||
      (state.range(1) == 5 && client.int8_dot() != murel::Hardware::Int8Dot::AvxVnni)) {
    state.SkipWithError("level not supported by this CPU");
    return;
  }
  const murel::Hardware hw = state.range(1) < 4 ? *host.at_level(level) : state.range(1) == 4 ? host : client;
  auto arena = murel::Arena::create(1 << 12, 1 << 12, 1 << 12, hw);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> w(C * C), x(C * 96), y(C * 96);
  for (float& v : w) v = value(rng);
  for (float& v : x) v = value(rng);
  uint64_t bytes = 0;
  murel::matrix_bytes(ElementType::Q8, C, C, &bytes);
  std::vector<uint8_t> tiles(bytes);
  for (auto& v : tiles) v = static_cast<uint8_t>(rng());
  for (uint64_t t = 0; t < bytes / murel::kQ8TileBytes; ++t) {
    for (uint64_t r = 0; r < murel::kQ8Columns; ++r) {
      const float scale = 0.004f;
      std::memcpy(tiles.data() + t * murel::kQ8TileBytes + murel::kQ8TileQuants + 4 * r, &scale, 4);
    }
  }
  const uint64_t shape[4] = {1, 1, C, C}, strides[4] = {C * C, C * C, C, 1};
  murel::Conv2dConfig config;
  config.in_channels = config.out_channels = C;
  auto layer = murel::Conv2d::create(
      config, murel::Conv2dParams{q8 ? murel::Tensor::borrowed_narrow(ElementType::Q8, tiles.data(), bytes, 2, shape,
                                                                      strides)
                                     : murel::Tensor::borrowed(w.data(), {C, C}),
                                  std::nullopt});
  if (!layer.ok()) {
    state.SkipWithError(layer.error().message());
    return;
  }
  std::vector<float> scratch(layer.value().dense_cols_floats(1, 96, {1, 96}) + 1);
  for (auto _ : state) {
    for (uint64_t plane : kPointwisePlanes) {
      layer.value().run_dense_unchecked(*arena.value(), x.data(), 1, plane, {1, plane}, scratch.data(), y.data());
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_HopPointwise)->ArgNames({"type", "level"})->Args({0, 2})->Args({2, 2})->Args({0, 3})->Args({2, 3})
    ->Args({0, 4})->Args({2, 4})->Args({2, 5})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
