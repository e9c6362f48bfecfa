// The narrow-weight products at every build the machine runs (the others are skipped, never faked),
// against double-precision sums over the weights as the file holds them. The tiles are packed here
// from the layout's description, independently of the writer.
#include "murel/kernels/matvec_narrow.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "level_builds.h"
#include "murel/element_type.h"

namespace murel {
namespace {

using kernels::Q8Build;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Shape {
  uint64_t k, n;
};
// Whole and partial blocks of 32 inputs, whole and partial groups of 16 outputs, several groups per
// pass and a leftover group, the 48 kHz network's GRU and grouped shapes.
const Shape kShapes[] = {{1, 1},  {31, 15},  {32, 16},  {33, 17},  {64, 48},   {96, 16},
                         {40, 20}, {70, 130}, {16, 60}, {256, 768}, {300, 100}, {5, 200}};

uint16_t bf16_of(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}
float f32_of(uint16_t h) {
  const uint32_t bits = uint32_t{h} << 16;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

std::vector<float> random_values(size_t count, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(count);
  for (float& x : v) x = d(rng);
  return v;
}

// 8-bit tiles of a [k, n] matrix given as int8 values and per (block, column) scales.
struct Q8Matrix {
  std::vector<uint8_t> tiles;
  std::vector<double> values;  // [k, n], scale x int8
};

Q8Matrix pack_q8(uint64_t k, uint64_t n, uint32_t seed) {
  const uint64_t kb = q8_blocks(k), ng = q8_groups(n);
  Q8Matrix m;
  m.tiles.assign(kb * ng * kQ8TileBytes, 0);
  m.values.assign(k * n, 0.0);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> q(-128, 127);  // -128 too: the file may hold it
  std::uniform_real_distribution<float> s(0.001f, 0.02f);
  for (uint64_t g = 0; g < ng; ++g) {
    for (uint64_t b = 0; b < kb; ++b) {
      uint8_t* tile = m.tiles.data() + (g * kb + b) * kQ8TileBytes;
      for (uint64_t r = 0; r < kQ8Columns; ++r) {
        const uint64_t col = g * kQ8Columns + r;
        const float scale = col < n ? s(rng) : 0.0f;
        std::memcpy(tile + kQ8TileQuants + 4 * r, &scale, 4);
        for (uint64_t i = 0; i < kQ8Block; ++i) {
          const uint64_t row = b * kQ8Block + i;
          if (row >= k || col >= n) continue;
          const int8_t v = static_cast<int8_t>(q(rng));
          tile[(i / 4) * 64 + r * 4 + i % 4] = static_cast<uint8_t>(v);
          m.values[row * n + col] = double{scale} * v;
        }
      }
    }
  }
  return m;
}

struct Q8Case {
  const char* name;
  Q8Build build;
  bool fused;  // each block's scaled sum added by a fused multiply-add
};
const Q8Case kQ8Builds[] = {{"portable", Q8Build::Portable, false}, {"sse42", Q8Build::Sse42, false},
                            {"avx2", Q8Build::Avx2, true},          {"avx512", Q8Build::Avx512, true},
                            {"avx_vnni", Q8Build::AvxVnni, true},   {"avx512_vnni", Q8Build::Avx512Vnni, true}};

class MatvecQ8 : public ::testing::TestWithParam<Q8Case> {};

// The input is quantized per block (scale = largest magnitude / 127), so each input is off by at
// most half a step: the bound below is that error through |w| plus float32 rounding of the sums.
TEST_P(MatvecQ8, MatchesDoubleSumsOnTheStoredWeights) {
  const Q8Case& c = GetParam();
  if (!kernels::runs(Hardware::host(), c.build)) GTEST_SKIP() << c.name << " does not run on this machine";
  const kernels::MatvecQ8 run = kernels::matvec_q8(c.build);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(std::to_string(s.k) + "x" + std::to_string(s.n));
    const Q8Matrix w = pack_q8(s.k, s.n, static_cast<uint32_t>(s.k * 131 + s.n));
    std::vector<float> x = random_values(s.k, static_cast<uint32_t>(s.k + 7), 1.0f);
    if (s.k > 40) x[37] = 0.0f;  // a block with a zero does not change the scale
    alignas(64) static uint8_t scratch[1 << 16];
    const kernels::Q8Input in = kernels::q8_input_in(scratch, s.k);
    kernels::quantize_q8(c.build)(x.data(), s.k, in);
    std::vector<float> y(s.n + 3, kNaN);
    run(w.tiles.data(), s.k, s.n, in, y.data());
    for (uint64_t j = 0; j < s.n; ++j) {
      double ref = 0.0, bound = 0.0;
      for (uint64_t i = 0; i < s.k; ++i) {
        const double wij = w.values[i * s.n + j];
        ref += wij * x[i];
        bound += std::fabs(wij) * (0.5 * in.scale[i / kQ8Block] + 1e-6 * std::fabs(x[i]));
      }
      ASSERT_NEAR(y[j], ref, bound * 1.01 + 1e-6) << "output " << j;
    }
    for (uint64_t j = s.n; j < y.size(); ++j) EXPECT_TRUE(std::isnan(y[j])) << "written past the end: " << j;
  }
}

// Every build's output bit for bit: the exact integer sum of each block, converted to float, times
// (column scale x input scale), added in block order. A kernel may reorder its integer sums, never
// its float ones: outputs stay the same across kernel versions, so models' golden outputs hold.
TEST_P(MatvecQ8, AddsEachBlocksExactSumInBlockOrder) {
  const Q8Case& c = GetParam();
  if (!kernels::runs(Hardware::host(), c.build)) GTEST_SKIP() << c.name << " does not run on this machine";
  const kernels::MatvecQ8 run = kernels::matvec_q8(c.build);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(std::to_string(s.k) + "x" + std::to_string(s.n));
    const Q8Matrix w = pack_q8(s.k, s.n, static_cast<uint32_t>(s.k * 17 + s.n));
    const std::vector<float> x = random_values(s.k, static_cast<uint32_t>(s.n + 3), 3.0f);
    alignas(64) static uint8_t scratch[1 << 16];
    const kernels::Q8Input in = kernels::q8_input_in(scratch, s.k);
    kernels::quantize_q8(c.build)(x.data(), s.k, in);
    std::vector<float> y(s.n, kNaN);
    run(w.tiles.data(), s.k, s.n, in, y.data());
    const uint64_t blocks = q8_blocks(s.k);
    for (uint64_t j = 0; j < s.n; ++j) {
      float acc = 0.0f;
      for (uint64_t b = 0; b < blocks; ++b) {
        const uint8_t* tile = w.tiles.data() + ((j / kQ8Columns) * blocks + b) * kQ8TileBytes;
        const uint64_t r = j % kQ8Columns;
        int32_t dot = 0;
        for (uint64_t i = 0; i < kQ8Block; ++i) {
          dot += int32_t{static_cast<int8_t>(tile[(i / 4) * 64 + r * 4 + i % 4])} * in.q[b * kQ8Block + i];
        }
        float ws;
        std::memcpy(&ws, tile + kQ8TileQuants + 4 * r, 4);
        const float step = ws * in.scale[b];
        acc = c.fused ? std::fma(static_cast<float>(dot), step, acc) : acc + static_cast<float>(dot) * step;
      }
      ASSERT_EQ(std::bit_cast<uint32_t>(y[j]), std::bit_cast<uint32_t>(acc))
          << "output " << j << ": " << y[j] << " vs " << acc;
    }
  }
}

TEST_P(MatvecQ8, NonFiniteInputReachesItsOutputs) {
  const Q8Case& c = GetParam();
  if (!kernels::runs(Hardware::host(), c.build)) GTEST_SKIP() << c.name << " does not run on this machine";
  const Q8Matrix w = pack_q8(64, 16, 3);
  std::vector<float> x = random_values(64, 4, 1.0f);
  x[40] = std::numeric_limits<float>::infinity();
  alignas(64) static uint8_t scratch[4096];
  const kernels::Q8Input in = kernels::q8_input_in(scratch, 64);
  kernels::quantize_q8_input(x.data(), 64, in);
  std::vector<float> y(16, 0.0f);
  kernels::matvec_q8(c.build)(w.tiles.data(), 64, 16, in, y.data());
  for (float v : y) EXPECT_FALSE(std::isfinite(v));
}

// Every build quantizes exactly as the portable form: whole and partial blocks, zero blocks, ties,
// and blocks with a non-finite value.
TEST_P(MatvecQ8, QuantizesItsInputAsThePortableForm) {
  const Q8Case& c = GetParam();
  if (!kernels::runs(Hardware::host(), c.build)) GTEST_SKIP() << c.name << " does not run on this machine";
  const uint64_t k = 32 * 7 + 19;
  std::vector<float> x = random_values(k, 21, 3.0f);
  for (uint64_t j = 32; j < 64; ++j) x[j] = 0.0f;
  x[70] = 127.0f;  // a step of 1: ties to even below
  x[71] = 0.5f;
  x[72] = 1.5f;
  x[73] = -2.5f;
  x[100] = kNaN;
  x[140] = -std::numeric_limits<float>::infinity();
  for (uint64_t j = 160; j < 192; ++j) x[j] = 0.0f;
  x[170] = 1e-40f;  // a subnormal peak: 127 / peak is infinite, and 0 x infinity would be NaN
  x[171] = -1e-39f;
  alignas(64) static uint8_t want_bytes[4096], got_bytes[4096];
  std::memset(want_bytes, 0x5A, sizeof want_bytes);
  std::memset(got_bytes, 0x5A, sizeof got_bytes);
  const kernels::Q8Input want = kernels::q8_input_in(want_bytes, k), got = kernels::q8_input_in(got_bytes, k);
  kernels::quantize_q8_input(x.data(), k, want);
  kernels::quantize_q8(c.build)(x.data(), k, got);
  EXPECT_EQ(std::memcmp(want_bytes, got_bytes, kernels::q8_input_bytes(k)), 0);
  EXPECT_TRUE(std::isnan(got.scale[3]) && std::isnan(got.scale[4]));
  EXPECT_EQ(got.q[71], 0);
  EXPECT_EQ(got.q[72], 2);
  EXPECT_EQ(got.q[73], -2);
  for (uint64_t j = 160; j < 192; ++j) EXPECT_EQ(got.q[j], 0) << j;
  EXPECT_TRUE(std::isfinite(got.scale[5]));
  // Every length of a last partial block, and a block of 16 (the grouped layers' width).
  for (uint64_t short_k = 1; short_k <= 48; ++short_k) {
    std::memset(want_bytes, 0x5A, sizeof want_bytes);
    std::memset(got_bytes, 0x5A, sizeof got_bytes);
    const kernels::Q8Input w2 = kernels::q8_input_in(want_bytes, short_k), g2 = kernels::q8_input_in(got_bytes, short_k);
    kernels::quantize_q8_input(x.data() + 160 + 33, short_k, w2);  // from inside a random run
    kernels::quantize_q8(c.build)(x.data() + 160 + 33, short_k, g2);
    EXPECT_EQ(std::memcmp(want_bytes, got_bytes, kernels::q8_input_bytes(short_k)), 0) << short_k;
  }
}

// Several inputs in one call, as a grouped layer's groups: each row's blocks as the portable form
// quantizes that row alone, rows of whole and partial blocks (16: the grouped layers' narrowest),
// rows read at a stride, runs of blocks that straddle rows, a non-finite value in one row.
TEST_P(MatvecQ8, QuantizesRowsAsThePortableFormDoesEachRow) {
  const Q8Case& c = GetParam();
  if (!kernels::runs(Hardware::host(), c.build)) GTEST_SKIP() << c.name << " does not run on this machine";
  struct Rows {
    uint64_t rows, k, stride;
  };
  const Rows kRows[] = {{1, 256, 256}, {32, 96, 96}, {16, 16, 16}, {16, 32, 40}, {8, 64, 64},
                        {5, 45, 50},   {9, 19, 19},  {3, 1, 7},    {17, 33, 33}};
  const std::vector<float> x = [] {
    std::vector<float> v = random_values(4096, 33, 2.0f);
    for (uint64_t j = 200; j < 240; ++j) v[j] = 0.0f;
    v[300] = kNaN;
    v[901] = std::numeric_limits<float>::infinity();
    v[1000] = 1e-40f;
    return v;
  }();
  alignas(64) static uint8_t want_bytes[1 << 14], got_bytes[1 << 14];
  for (const Rows& r : kRows) {
    SCOPED_TRACE(std::to_string(r.rows) + " rows of " + std::to_string(r.k));
    const uint64_t k_all = r.rows * q8_blocks(r.k) * kQ8Block;
    std::memset(want_bytes, 0x5A, sizeof want_bytes);
    std::memset(got_bytes, 0x5A, sizeof got_bytes);
    const kernels::Q8Input want = kernels::q8_input_in(want_bytes, k_all), got = kernels::q8_input_in(got_bytes, k_all);
    for (uint64_t i = 0; i < r.rows; ++i) {
      kernels::quantize_q8_input(x.data() + i * r.stride, r.k, kernels::q8_input_row(want, r.k, i));
    }
    kernels::quantize_q8_rows(c.build)(x.data(), r.rows, r.k, r.stride, got);
    ASSERT_EQ(std::memcmp(want_bytes, got_bytes, kernels::q8_input_bytes(k_all)), 0);
  }
}

// A grouped layer's products in one call: each group's outputs are the one-matrix product's, bit
// for bit, and within the bound against double sums; nothing is written past the last group.
TEST_P(MatvecQ8, GroupsGiveEachGroupsProduct) {
  const Q8Case& c = GetParam();
  if (!kernels::runs(Hardware::host(), c.build)) GTEST_SKIP() << c.name << " does not run on this machine";
  struct Groups {
    uint64_t groups, k, n;
  };
  const Groups kGroups[] = {{32, 96, 16}, {16, 32, 16}, {16, 16, 32}, {8, 64, 32},
                            {16, 16, 60}, {3, 33, 17},  {5, 40, 130}, {2, 256, 768}};
  const kernels::MatvecQ8 one = kernels::matvec_q8(c.build);
  const kernels::MatvecQ8Groups all = kernels::matvec_q8_groups(c.build);
  alignas(64) static uint8_t scratch[1 << 14];
  for (const Groups& s : kGroups) {
    SCOPED_TRACE(std::to_string(s.groups) + " x " + std::to_string(s.k) + "x" + std::to_string(s.n));
    std::vector<Q8Matrix> w;
    std::vector<uint8_t> tiles;
    for (uint64_t g = 0; g < s.groups; ++g) {
      w.push_back(pack_q8(s.k, s.n, static_cast<uint32_t>(g * 7 + s.k)));
      tiles.insert(tiles.end(), w.back().tiles.begin(), w.back().tiles.end());
    }
    const std::vector<float> x = random_values(s.groups * s.k, static_cast<uint32_t>(s.n), 1.0f);
    const kernels::Q8Input in = kernels::q8_input_in(scratch, s.groups * q8_blocks(s.k) * kQ8Block);
    kernels::quantize_q8_rows(c.build)(x.data(), s.groups, s.k, s.k, in);
    std::vector<float> y(s.groups * s.n + 3, kNaN), y_one(s.n);
    all(tiles.data(), s.groups, s.k, s.n, in, y.data());
    for (uint64_t g = 0; g < s.groups; ++g) {
      const kernels::Q8Input row = kernels::q8_input_row(in, s.k, g);
      one(w[g].tiles.data(), s.k, s.n, row, y_one.data());
      ASSERT_EQ(std::memcmp(y_one.data(), y.data() + g * s.n, s.n * sizeof(float)), 0) << "group " << g;
      for (uint64_t j = 0; j < s.n; ++j) {
        double ref = 0.0, bound = 0.0;
        for (uint64_t i = 0; i < s.k; ++i) {
          const double wij = w[g].values[i * s.n + j];
          ref += wij * x[g * s.k + i];
          bound += std::fabs(wij) * (0.5 * row.scale[i / kQ8Block] + 1e-6 * std::fabs(x[g * s.k + i]));
        }
        ASSERT_NEAR(y[g * s.n + j], ref, bound * 1.01 + 1e-6) << "group " << g << " output " << j;
      }
    }
    for (uint64_t j = s.groups * s.n; j < y.size(); ++j) EXPECT_TRUE(std::isnan(y[j])) << "written past the end: " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, MatvecQ8, ::testing::ValuesIn(kQ8Builds),
                         [](const auto& info) { return std::string(info.param.name); });

// The direct convolution products of the two integer dot-product builds: the double sums of the
// stored weights over each position's column quantized as quantize_q8_input quantizes it, bias,
// norm and ReLU folded into the stores, nothing written past the outputs; the two builds give the
// same bits. Without the weight-block correction of the inputs' offset the outputs move off.
TEST(ConvQ8, MatchesDoubleSumsAndTheBuildsAgree) {
  struct Case {
    uint64_t k, m, n;
    bool bias, norm, relu;
  };
  // Whole and partial blocks of 32 inputs; whole and partial groups of 16 outputs, runs of outputs
  // and a lone one; sets of 8 and 16 positions whole and partial, one or two at a time.
  const Case cases[] = {{64, 64, 96, true, true, true},   {64, 64, 8, true, false, false},
                        {40, 20, 37, false, true, false}, {70, 37, 17, true, false, true},
                        {33, 1, 9, false, false, false},  {5, 16, 1, true, true, true},
                        {130, 64, 24, false, false, true}};
  const Q8Build builds[] = {Q8Build::AvxVnni, Q8Build::Avx512Vnni};
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.k) + "x" + std::to_string(cs.m) + " over " + std::to_string(cs.n));
    const Q8Matrix w = pack_q8(cs.k, cs.m, static_cast<uint32_t>(cs.k * 7 + cs.m));
    std::vector<int32_t> sums(kernels::conv_q8_weight_sum_count(cs.k, cs.m));
    kernels::conv_q8_weight_sums(w.tiles.data(), cs.k, cs.m, sums.data());
    const std::vector<int32_t> broken(sums.size(), 0);
    const std::vector<float> b = random_values(cs.k * cs.n, static_cast<uint32_t>(cs.n), 1.0f);
    const std::vector<float> bias = random_values(cs.m, 3, 0.5f);
    std::vector<float> norm = random_values(2 * cs.m, 4, 0.5f);
    for (uint64_t o = 0; o < cs.m; ++o) norm[2 * o] += 1.0f;
    // The reference, and the bound of float32 sums over its terms.
    std::vector<double> ref(cs.m * cs.n), tol(cs.m * cs.n);
    alignas(64) static uint8_t qs[1 << 12];
    const kernels::Q8Input in = kernels::q8_input_in(qs, cs.k);
    std::vector<float> col(cs.k);
    for (uint64_t p = 0; p < cs.n; ++p) {
      for (uint64_t i = 0; i < cs.k; ++i) col[i] = b[i * cs.n + p];
      kernels::quantize_q8_input(col.data(), cs.k, in);
      for (uint64_t o = 0; o < cs.m; ++o) {
        double s = 0.0, mag = 0.0;
        for (uint64_t i = 0; i < cs.k; ++i) {
          const double t = w.values[i * cs.m + o] * in.q[i] * in.scale[i / kQ8Block];
          s += t;
          mag += std::fabs(t);
        }
        if (cs.bias) s += bias[o];
        double scale = 1.0;
        if (cs.norm) {
          s = s * norm[2 * o] + norm[2 * o + 1];
          scale = std::fabs(norm[2 * o]);
        }
        if (cs.relu) s = std::fmax(s, 0.0);
        ref[o * cs.n + p] = s;
        tol[o * cs.n + p] = 1e-5 * (mag + 1.0) * scale;
      }
    }
    std::vector<float> agreed;
    for (Q8Build build : builds) {
      if (!kernels::runs(Hardware::host(), build)) continue;
      SCOPED_TRACE(build == Q8Build::AvxVnni ? "avx_vnni" : "avx512_vnni");
      std::vector<uint8_t> scratch(kernels::conv_q8_scratch_bytes(cs.k, cs.m) + 64, 0xCD);
      void* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) & ~uintptr_t{63});
      auto run = [&](const std::vector<int32_t>& with) {
        std::vector<float> c(cs.m * cs.n + 5, kNaN);
        kernels::conv_q8(build)(w.tiles.data(), with.data(), cs.k, cs.m, cs.n, b.data(), c.data(), aligned,
                                cs.bias ? bias.data() : nullptr, cs.norm ? norm.data() : nullptr, cs.relu);
        return c;
      };
      const std::vector<float> c = run(sums);
      for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(c[i], ref[i], tol[i]) << "output " << i;
      for (size_t i = ref.size(); i < c.size(); ++i) EXPECT_TRUE(std::isnan(c[i])) << "written past the end: " << i;
      if (agreed.empty()) {
        agreed = c;
      } else {
        EXPECT_EQ(std::memcmp(agreed.data(), c.data(), ref.size() * sizeof(float)), 0) << "the builds differ";
      }
      const std::vector<float> off = run(broken);
      size_t moved = 0;
      for (size_t i = 0; i < ref.size(); ++i) moved += std::fabs(off[i] - ref[i]) > tol[i];
      EXPECT_GT(moved, ref.size() / 4) << "the outputs do not depend on the weight-block correction";
    }
  }
}

TEST(QuantizeQ8Input, BlocksScaleRoundAndOffset) {
  // Block 0: largest magnitude 2, so the step is 2/127; block 1 (3 values, padded): all zero.
  std::vector<float> x(35, 0.0f);
  x[0] = 2.0f;
  x[1] = -2.0f;
  x[2] = 1.0f;                    // 63.5 steps: ties to even, 64
  x[3] = 2.0f * 62.5f / 127.0f;   // 62.5 steps: 62
  alignas(64) static uint8_t scratch[1024];
  const kernels::Q8Input in = kernels::q8_input_in(scratch, 35);
  std::memset(scratch, 0x55, sizeof scratch);
  kernels::quantize_q8_input(x.data(), 35, in);
  EXPECT_FLOAT_EQ(in.scale[0], 2.0f / 127.0f);
  EXPECT_EQ(in.q[0], 127);
  EXPECT_EQ(in.q[1], -127);
  EXPECT_EQ(in.q[2], 64);
  EXPECT_EQ(in.q[3], 62);
  EXPECT_EQ(in.offset[0], 128 * (127 - 127 + 64 + 62));
  EXPECT_EQ(in.scale[1], 0.0f);
  for (int j = 32; j < 64; ++j) EXPECT_EQ(in.q[j], 0) << j;
  EXPECT_EQ(in.offset[1], 0);
  EXPECT_LE(kernels::q8_input_bytes(35), sizeof scratch);
}

struct Bf16Case {
  const char* name;
  SimdLevel level;
};
const Bf16Case kBf16Builds[] = {{"portable", SimdLevel::Scalar},
                                {"sse42", SimdLevel::Sse42},
                                {"avx2", SimdLevel::Avx2Fma},
                                {"avx512", SimdLevel::Avx512}};

class MatvecBf16 : public ::testing::TestWithParam<Bf16Case> {};

TEST_P(MatvecBf16, MatchesDoubleSumsOnTheStoredWeights) {
  const Bf16Case& c = GetParam();
  if (!Hardware::host().runs(c.level)) GTEST_SKIP() << c.name << " does not run on this machine";
  const kernels::MatvecBf16 run = kernels::matvec_bf16(c.level);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(std::to_string(s.k) + "x" + std::to_string(s.n));
    const std::vector<float> wf = random_values(s.k * s.n, static_cast<uint32_t>(s.k * 17 + s.n), 0.1f);
    std::vector<uint16_t> w(wf.size());
    for (size_t i = 0; i < wf.size(); ++i) w[i] = bf16_of(wf[i]);
    const std::vector<float> x = random_values(s.k, static_cast<uint32_t>(s.n + 5), 1.0f);
    std::vector<float> y(s.n + 3, kNaN);
    run(w.data(), s.k, s.n, x.data(), y.data());
    for (uint64_t j = 0; j < s.n; ++j) {
      double ref = 0.0, mag = 0.0;
      for (uint64_t i = 0; i < s.k; ++i) {
        ref += double{f32_of(w[i * s.n + j])} * x[i];
        mag += std::fabs(double{f32_of(w[i * s.n + j])} * x[i]);
      }
      ASSERT_NEAR(y[j], ref, 2e-6 * mag + 1e-7) << "output " << j;
    }
    for (uint64_t j = s.n; j < y.size(); ++j) EXPECT_TRUE(std::isnan(y[j])) << "written past the end: " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, MatvecBf16, ::testing::ValuesIn(kBf16Builds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murel
