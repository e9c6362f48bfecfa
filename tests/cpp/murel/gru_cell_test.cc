/*
 * Checks the GRU cell of the runnable SIMD builds, from its fast exponential, sigmoid and tanh up
 * to the state update and a whole layer step. Scalar models repeat the float operations in order,
 * with or without fused multiply-add, and the builds must match them bit for bit. A
 * double-precision cell separately bounds the error of the update. Random projections, biases and
 * state come from one seeded generator, and an update overwrites a copy of the state, so the
 * original stays available for comparison.
 */
#include "murel/kernels/gru_cell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "level_builds.h"
#include "reference/gru_sequence.h"
#include "murel/arena.h"
#include "murel/layers/gru.h"

namespace murel {
namespace {

using testing::LevelBuild;
using testing::runnable_builds;

// Serves both as an input value and as a guard behind the state.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distinguishes 0.0 from -0.0 and accepts NaNs with identical bits, neither of which == does.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// The arithmetic each build must reproduce, one value at a time.
float madd(float a, float b, float c, bool fused) { return fused ? std::fma(a, b, c) : a * b + c; }

// Writes x as k * ln 2 + r, evaluates a polynomial for e^r and scales it by 2^k. The order of
// operations is part of the expected result, so algebraically equal rewrites can break the bit
// comparisons.
float model_exp(float x, bool fused) {
  // A NaN fails this comparison and becomes -87; std::max(x, -87.0f) would let it through.
  x = x > -87.0f ? x : -87.0f;
  // The two limits keep k between -126 and 127, so the exponent field built below stays within 1
  // to 254, the range of normal floats.
  x = x < 88.0f ? x : 88.0f;
  const float k = std::nearbyint(x * 1.44269502f);
  // ln 2 is subtracted in two parts. The first, 355/512, has so few bits that its product with k
  // is exact; the second corrects the remainder. For x = 1, k is 1 and r goes from 0.306640625 to
  // about 0.306853.
  float r = madd(k, -0.693359375f, x, fused);
  r = madd(k, 2.12194442e-4f, r, fused);
  float p = 1.98756912e-4f;
  // Horner's scheme from the highest power down. The coefficients are close to 1/720, 1/120, 1/24,
  // 1/6 and 1/2, so p approximates (e^r - 1 - r) / r^2.
  for (float c : {1.39819994e-3f, 8.33345205e-3f, 4.16657962e-2f, 1.66666657e-1f, 0.5f}) p = madd(p, r, c, fused);
  float y = madd(r * r, p, r, fused);
  y = y + 1.0f;
  // 0x3F800000 is the bit pattern of 1.0f, and adding k to its exponent field yields 2^k: k = 1
  // gives 0x40000000, which is 2.0f.
  return y * std::bit_cast<float>((static_cast<int32_t>(k) << 23) + 0x3F800000);
}

// Because the argument is negated before the clamp, a NaN ends up as exp(-87) in the denominator
// and the result is 1.
float model_sigmoid(float a, bool fused) { return 1.0f / (1.0f + model_exp(-a, fused)); }

// Uses tanh(a) = 2 * sigmoid(2a) - 1. Doubling t is exact, so both return forms round once.
float model_tanh(float a, bool fused) {
  const float t = 1.0f / (1.0f + model_exp(a * -2.0f, fused));
  return fused ? std::fma(2.0f, t, -1.0f) : (t + t) - 1.0f;
}

// A row of gx or gh holds three runs of hidden values: reset gate, update gate, candidate. The
// biases hold one such row shared by the batch, and h has rows * hidden values.
struct GruData {
  uint64_t hidden, rows;
  std::vector<float> gx, gh, bih, bhh, h;
};

GruData make_data(uint64_t hidden, uint64_t rows, uint32_t seed) {
  GruData d{hidden, rows, {}, {}, {}, {}, {}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> wide(-4.0f, 4.0f), unit(-1.0f, 1.0f);
  // The five fills draw from one generator in sequence, so reordering them changes the data for a
  // given seed.
  auto fill = [&](std::vector<float>& v, size_t n, auto& dist) {
    v.resize(n);
    for (float& x : v) x = dist(rng);
  };
  fill(d.gx, rows * 3 * hidden, wide);
  fill(d.gh, rows * 3 * hidden, wide);
  fill(d.bih, 3 * hidden, unit);
  fill(d.bhh, 3 * hidden, unit);
  fill(d.h, rows * hidden, unit);
  return d;
}

// The result holds views into d, so d must outlive it. An empty optional selects the path without
// bias additions.
std::optional<GruBias> bias_of(const GruData& d, bool with_bias) {
  if (!with_bias) return std::nullopt;
  return GruBias{d.bih, d.bhh};
}

std::vector<float> model_update(const GruData& d, bool with_bias, bool fused) {
  std::vector<float> h = d.h;
  const uint64_t H = d.hidden;
  for (uint64_t i = 0; i < d.rows; ++i) {
    for (uint64_t u = 0; u < H; ++u) {
      // Points at the reset value of unit u; the update gate lies H further on and the candidate 2
      // * H. With H = 5, row 1 and unit 2, these are offsets 17, 22 and 27.
      const float* gx = d.gx.data() + i * 3 * H + u;
      const float* gh = d.gh.data() + i * 3 * H + u;
      float a_r, a_z, c_h, c_x;
      if (with_bias) {
        const float* bi = d.bih.data() + u;
        const float* bh = d.bhh.data() + u;
        // Each projection receives its own bias before the two are added. Another grouping would
        // round differently.
        a_r = (gx[0] + bi[0]) + (gh[0] + bh[0]);
        a_z = (gx[H] + bi[H]) + (gh[H] + bh[H]);
        // The two candidate parts stay separate because the reset gate scales the hidden part
        // alone.
        c_h = gh[2 * H] + bh[2 * H];
        c_x = gx[2 * H] + bi[2 * H];
      } else {
        a_r = gx[0] + gh[0];
        a_z = gx[H] + gh[H];
        c_h = gh[2 * H];
        c_x = gx[2 * H];
      }
      const float r = model_sigmoid(a_r, fused);
      const float n = model_tanh(madd(r, c_h, c_x, fused), fused);
      const float z = model_sigmoid(a_z, fused);
      float& hv = h[i * H + u];
      // Same as (1 - z) * n + z * h with one multiplication fewer. Updating in place works because
      // a unit reads just its own old state; the mixing between units is already in gh.
      hv = madd(hv - n, z, n, fused);
    }
  }
  return h;
}

// The textbook cell in double precision.
std::vector<double> reference_update(const GruData& d, bool with_bias) {
  std::vector<double> h(d.h.begin(), d.h.end());
  const uint64_t H = d.hidden;
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (uint64_t i = 0; i < d.rows; ++i) {
    for (uint64_t u = 0; u < H; ++u) {
      // Here g picks the run: 0 for reset, 1 for update, 2 for candidate.
      auto gx = [&](uint64_t g) { return double(d.gx[i * 3 * H + g * H + u]) + (with_bias ? d.bih[g * H + u] : 0.0); };
      auto gh = [&](uint64_t g) { return double(d.gh[i * 3 * H + g * H + u]) + (with_bias ? d.bhh[g * H + u] : 0.0); };
      const double r = sig(gx(0) + gh(0));
      const double z = sig(gx(1) + gh(1));
      const double n = std::tanh(gx(2) + r * gh(2));
      h[i * H + u] = (1.0 - z) * n + z * h[i * H + u];
    }
  }
  return h;
}

// Overwrites h in place. It may be longer than rows * hidden, which the guard values in the tests
// rely on.
Status update(const LevelBuild& b, const GruData& d, bool with_bias, std::vector<float>& h) {
  return gru_cell_table(b.level).update(d.gx, d.gh, bias_of(d, with_bias), h, d.hidden);
}

TEST(GruCell, FastFunctionsFollowEachBuildsRounding) {
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -87.0f, -87.5f, 88.0f, 88.5f, 100.0f, -100.0f,
                           kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           1e-30f, -1e-30f, 43.5f, -43.25f};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-95.0f, 95.0f), small(-3.0f, 3.0f);
  // Alternates a narrow range around zero with one reaching past both clamp limits.
  for (int i = 0; i < 3000; ++i) xs.push_back(i % 2 ? u(rng) : small(rng));
  for (const LevelBuild& b : runnable_builds()) {
    const GruCellTable& t = gru_cell_table(b.level);
    for (float x : xs) {
      ASSERT_TRUE(same_bits(t.fast_exp(x), model_exp(x, b.fused))) << b.name << " fast_exp(" << x << ")";
      ASSERT_TRUE(same_bits(t.fast_sigmoid(x), model_sigmoid(x, b.fused))) << b.name << " fast_sigmoid(" << x << ")";
      ASSERT_TRUE(same_bits(t.fast_tanh(x), model_tanh(x, b.fused))) << b.name << " fast_tanh(" << x << ")";
      // Beyond the clamp limits the fast version departs from the true exponential on purpose, so
      // accuracy is checked well inside them. NaN fails this condition too.
      if (std::fabs(x) <= 80.0f) {
        // The ratio measures relative error; e^-80 is about 1.8e-35, where an absolute tolerance
        // of 1e-6 would accept nearly anything.
        ASSERT_NEAR(t.fast_exp(x) / std::exp(double(x)), 1.0, 1e-6) << b.name << " fast_exp(" << x << ")";
      }
    }
  }
}

TEST(GruCell, FastFunctionValues) {
  EXPECT_EQ(fast_exp(1.0f), 2.71828175f);
  for (const LevelBuild& b : runnable_builds()) {
    SCOPED_TRACE(b.name);
    const GruCellTable& t = gru_cell_table(b.level);
    EXPECT_EQ(t.fast_exp(0.0f), 1.0f);
    EXPECT_EQ(t.fast_sigmoid(0.0f), 0.5f);
    EXPECT_EQ(t.fast_tanh(0.0f), 0.0f);
    // The exponential is clamped to e^-87, far too small to change 1.0f when added to it.
    EXPECT_EQ(t.fast_sigmoid(100.0f), 1.0f);
    EXPECT_EQ(t.fast_tanh(100.0f), 1.0f);
    EXPECT_EQ(t.fast_tanh(-100.0f), -1.0f);
    EXPECT_EQ(t.fast_exp(-87.5f), t.fast_exp(-87.0f));
    EXPECT_EQ(t.fast_exp(100.0f), t.fast_exp(88.0f));
    EXPECT_EQ(t.fast_sigmoid(-100.0f), 1.0f / (1.0f + t.fast_exp(88.0f)));
    // 1 / e^88 lies below the smallest normal float, about 1.18e-38, so this also requires that
    // subnormal results are not flushed to zero.
    EXPECT_NEAR(t.fast_sigmoid(-100.0f), 6.05e-39f, 0.01e-39f);
    // A NaN argument is clamped like -87.
    EXPECT_EQ(t.fast_exp(kNaN), t.fast_exp(-87.0f));
    EXPECT_EQ(t.fast_sigmoid(kNaN), 1.0f);
    EXPECT_EQ(t.fast_tanh(kNaN), 1.0f);
    if (!b.fused) {
      EXPECT_EQ(t.fast_exp(1.0f), 2.71828175f);
    }
  }
}

TEST(GruCell, UpdateMatchesReferenceAndEachBuildsRounding) {
  // The widths mix full vectors and remainders: 37 is two runs of 16 plus 5, and 13 is 8 + 4 + 1.
  struct Case {
    uint64_t hidden, rows;
  } cases[] = {{1, 1}, {5, 2}, {13, 3}, {16, 1}, {37, 2}, {256, 2}};
  const auto builds = runnable_builds();
  uint32_t seed = 10;
  for (const Case& c : cases) {
    for (bool with_bias : {false, true}) {
      SCOPED_TRACE("hidden " + std::to_string(c.hidden) + " rows " + std::to_string(c.rows) +
                   (with_bias ? " with bias" : " without bias"));
      GruData d = make_data(c.hidden, c.rows, seed++);
      const std::vector<double> ref = reference_update(d, with_bias);
      // Indexed by the numeric SimdLevel; an entry stays empty when the machine cannot run that
      // level.
      std::vector<float> by_level[4];
      for (const LevelBuild& b : builds) {
        SCOPED_TRACE(b.name);
        // A trailing partial row must stay untouched.
        std::vector<float> h = d.h;
        // With hidden = 1 the two extra values form whole rows, and there the lengths of gx and gh
        // limit the row count instead.
        h.insert(h.end(), {kNaN, 7.0f});
        ASSERT_TRUE(update(b, d, with_bias, h).ok());
        EXPECT_TRUE(std::isnan(h[c.rows * c.hidden]));
        EXPECT_EQ(h[c.rows * c.hidden + 1], 7.0f);
        h.resize(c.rows * c.hidden);
        const std::vector<float> model = model_update(d, with_bias, b.fused);
        for (size_t i = 0; i < h.size(); ++i) {
          ASSERT_TRUE(same_bits(h[i], model[i])) << "unit " << i << ": " << h[i] << " vs " << model[i];
          ASSERT_NEAR(h[i], ref[i], 1e-5) << "unit " << i;
        }
        by_level[static_cast<int>(b.level)] = h;
      }
      // Pairs that agree bit for bit: the unfused builds, and the fused builds.
      auto pair_agrees = [&](SimdLevel a, SimdLevel b) {
        const auto& x = by_level[static_cast<int>(a)];
        const auto& y = by_level[static_cast<int>(b)];
        // A level that did not run leaves nothing to compare and counts as agreement.
        return x.empty() || y.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
      };
      EXPECT_TRUE(pair_agrees(SimdLevel::Scalar, SimdLevel::Sse42));
      EXPECT_TRUE(pair_agrees(SimdLevel::Avx2Fma, SimdLevel::Avx512));
    }
  }
}

TEST(GruCell, SpecialInputs) {
  for (const LevelBuild& b : runnable_builds()) {
    SCOPED_TRACE(b.name);
    // All-zero projections and biases halve the state.
    GruData zero = make_data(21, 2, 5);
    for (auto* v : {&zero.gx, &zero.gh, &zero.bih, &zero.bhh}) std::fill(v->begin(), v->end(), 0.0f);
    for (bool with_bias : {false, true}) {
      std::vector<float> h = zero.h;
      ASSERT_TRUE(update(b, zero, with_bias, h).ok());
      // Both gates are sigmoid(0) = 0.5 and the candidate is tanh(0) = 0, so the state becomes h *
      // 0.5, which is exact for these values.
      for (size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i], zero.h[i] * 0.5f) << i;
    }

    // Zero biases give the same bits as no bias.
    GruData d = make_data(19, 2, 6);
    std::fill(d.bih.begin(), d.bih.end(), 0.0f);
    std::fill(d.bhh.begin(), d.bhh.end(), 0.0f);
    std::vector<float> with = d.h, without = d.h;
    ASSERT_TRUE(update(b, d, true, with).ok());
    ASSERT_TRUE(update(b, d, false, without).ok());
    EXPECT_EQ(std::memcmp(with.data(), without.data(), with.size() * sizeof(float)), 0);

    // A NaN gate input saturates its gate; a NaN state stays NaN.
    GruData n = make_data(5, 1, 8);
    // This is the reset value of unit 0, whose gate becomes 1, so the unit still gets a finite
    // state. The NaN state below belongs to unit 1 and passes through h - n.
    n.gh[0] = kNaN;
    n.h[1] = kNaN;
    std::vector<float> h = n.h;
    ASSERT_TRUE(update(b, n, true, h).ok());
    const std::vector<float> model = model_update(n, true, b.fused);
    for (size_t i = 0; i < h.size(); ++i) EXPECT_TRUE(same_bits(h[i], model[i])) << i;
    EXPECT_TRUE(std::isnan(h[1]));
    EXPECT_FALSE(std::isnan(h[0]));
  }
}

TEST(GruCell, RowsAndFailures) {
  for (const LevelBuild& b : runnable_builds()) {
    SCOPED_TRACE(b.name);
    const GruCellTable& t = gru_cell_table(b.level);
    // The row count is the smallest of the three runs.
    GruData d = make_data(6, 3, 9);
    std::vector<float> h = d.h;
    // With hidden = 6 a projection row is 18 values, so gx offers two rows while gh and h hold
    // three. The first 12 state values change and the last 6 do not.
    ASSERT_TRUE(t.update(std::span(d.gx).first(2 * 18), d.gh, GruBias{d.bih, d.bhh}, h, 6).ok());
    EXPECT_NE(std::memcmp(h.data(), d.h.data(), 12 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(h.data() + 12, d.h.data() + 12, 6 * sizeof(float)), 0);

    Status s = t.update(d.gx, d.gh, std::nullopt, h, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().message(), "chunk size must be non-zero");

    // A short bias is refused before any row changes.
    h = d.h;
    // Three runs of 6 need 18 bias values; 17 is one short.
    s = t.update(d.gx, d.gh, GruBias{d.bih, std::span(d.bhh).first(17)}, h, 6);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::SliceRange);
    EXPECT_EQ(std::memcmp(h.data(), d.h.data(), h.size() * sizeof(float)), 0);

    // No whole row: nothing to do, even with a short bias.
    EXPECT_TRUE(t.update(std::span(d.gx).first(17), d.gh, GruBias{d.bih, {}}, h, 6).ok());
    EXPECT_EQ(std::memcmp(h.data(), d.h.data(), h.size() * sizeof(float)), 0);
  }
}

// A GRU step runs the build of the description its arena carries. With zero weights both products
// are exactly zero, so the step is that build's cell update over the biases alone.
TEST(GruCell, TheLayerStepRunsTheBuildItsArenaDescribes) {
  const uint64_t hidden = 37, rows = 2, inputs = 5;
  GruData d = make_data(hidden, rows, 11);
  // These stand for the products of the zero weights, so the direct call sees the same projections
  // as the layer step. Biases and state keep their random values.
  std::fill(d.gx.begin(), d.gx.end(), 0.0f);
  std::fill(d.gh.begin(), d.gh.end(), 0.0f);
  std::vector<float> wih(inputs * 3 * hidden, 0.0f), whh(hidden * 3 * hidden, 0.0f), x(rows * inputs, 1.0f);
  GruLayer layer{Tensor::borrowed(wih.data(), {inputs, 3 * hidden}), Tensor::borrowed(whh.data(), {hidden, 3 * hidden}),
                 Tensor::borrowed(d.bih.data(), {3 * hidden}), Tensor::borrowed(d.bhh.data(), {3 * hidden})};
  for (const LevelBuild& b : runnable_builds()) {
    SCOPED_TRACE(b.name);
    // Dereferencing at_level relies on the level coming from the runnable list.
    auto arena = Arena::create(1 << 16, 1 << 20, 1 << 16, *Hardware::host().at_level(b.level));
    ASSERT_TRUE(arena.ok());
    std::vector<float> direct = d.h, stepped = d.h;
    ASSERT_TRUE(gru_cell_table(b.level).update(d.gx, d.gh, bias_of(d, true), direct, hidden).ok());
    // The tensor borrows the vector's storage, so the step's result is read back from stepped.
    Tensor h = Tensor::borrowed(stepped.data(), {rows, hidden});
    ASSERT_TRUE(reference::gru_step(hidden, **arena, h, Tensor::borrowed(x.data(), {rows, inputs}), layer).ok());
    // Bit equality separates a fused from an unfused build. Scalar and Sse42 agree with each
    // other, as do the two fused levels, so a mix-up within a pair would not show here.
    EXPECT_EQ(std::memcmp(direct.data(), stepped.data(), direct.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace murel
