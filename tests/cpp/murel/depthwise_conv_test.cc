/*
 * Runs the depthwise convolution builds that the machine supports on seeded random problems and
 * compares their output bits with a scalar model. A Geometry expands into a Problem holding
 * extents and data, which a build's function turns into an output vector prefilled with NaN. A
 * plain double-precision sum bounds the numerical error, while the model replays the order and
 * fusing of the float operations. The row kernels are also called directly through a plan, to
 * compare folded bias and ReLU with a separate pass. The last test uses mismatched buffer lengths
 * and extreme extents to pin down errors and how much output is written before them.
 */
#include "murel/kernels/depthwise_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "level_builds.h"
#include "murel/kernels/depthwise_conv_kernels.h"

namespace murel {
namespace {

using testing::LevelBuild;
using testing::runnable_builds;

// Fills outputs before a call. The inputs and weights are finite and small, so a NaN found
// afterwards marks an element that was not written.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// An output extent taken from the layer's formula.
constexpr uint64_t kFormula = UINT64_MAX;

// The table entries initialize this by position, so reordering fields silently changes the cases.
// With m filters per input channel, the output has c_in * m channels.
struct Geometry {
  const char* name;
  int kh, kw;
  uint64_t c_in, m, h, w;
  uint64_t sh, sw, ph, pw;
  // Explicit values may exceed what the formula gives, which produces outputs whose window lies
  // partly or wholly outside the input.
  uint64_t oh = kFormula, ow = kFormula;
};

struct Problem {
  Geometry g;
  uint64_t c_out, oh, ow;
  std::vector<float> input, weight;
};

// The same geometry and seed reproduce the same data, so one Problem can be shared by the builds
// being compared.
Problem make_problem(const Geometry& g, uint32_t seed) {
  Problem p{g, g.c_in * g.m, g.oh, g.ow, {}, {}};
  // Unsigned arithmetic: the padded input must be at least as large as the kernel, or the
  // subtraction wraps. Height 9 with padding 1, kernel 3 and stride 2 gives (9 + 2 - 3) / 2 + 1 =
  // 5.
  if (p.oh == kFormula) p.oh = (g.h + 2 * g.ph - g.kh) / g.sh + 1;
  if (p.ow == kFormula) p.ow = (g.w + 2 * g.pw - g.kw) / g.sw + 1;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  p.input.resize(g.c_in * g.h * g.w);
  for (size_t i = 0; i < p.input.size(); ++i) {
    // Some exact zeros of both signs, so that signed-zero results are pinned too.
    p.input[i] = i % 11 == 3 ? 0.0f : i % 13 == 5 ? -0.0f : u(rng);
  }
  p.weight.resize(p.c_out * g.kh * g.kw);
  for (float& v : p.weight) v = u(rng);
  return p;
}

// Tells apart just the three supported shapes; another kernel size would be sent to one of them
// without an error.
DepthwiseConvFn member(const LevelBuild& b, int kh, int kw) {
  const DepthwiseConvTable& t = depthwise_conv_table(b.level);
  if (kh == 1 && kw == 1) return t.conv_1x1;
  return kh == 1 ? t.conv_1x3 : t.conv_3x3;
}

// The output shape comes from p.c_out, p.oh and p.ow and not from the length of out, which lets
// the failure cases make the two disagree.
DepthwiseConvArgs args_for(const Problem& p, std::vector<float>& out) {
  return DepthwiseConvArgs{p.input, {p.g.c_in, p.g.h, p.g.w}, p.weight, {p.g.sh, p.g.sw},
                           {p.g.ph, p.g.pw}, out, {p.c_out, p.oh, p.ow}};
}

std::vector<float> run(const LevelBuild& b, const Problem& p) {
  std::vector<float> out(p.c_out * p.oh * p.ow, kNaN);
  const Status s = member(b, p.g.kh, p.g.kw)(args_for(p, out));
  // EXPECT is used because the ASSERT macros return without a value and so cannot appear in a
  // function returning a vector. After a failure the caller still receives the output, with NaN
  // where nothing was written.
  EXPECT_TRUE(s.ok()) << b.name << ": " << s.error().message();
  return out;
}

// Cross-correlation with zero padding in double; also the sum of |terms| for the tolerance.
void reference(const Problem& p, std::vector<double>* value, std::vector<double>* magnitude) {
  const Geometry& g = p.g;
  value->assign(p.c_out * p.oh * p.ow, 0.0);
  magnitude->assign(value->size(), 0.0);
  for (uint64_t i = 0; i < p.c_out; ++i) {
    // Consecutive groups of m filters read the same input plane: with m = 2, filters 0 and 1 read
    // plane 0, and filters 2 and 3 read plane 1.
    const uint64_t ic = i / g.m;
    for (uint64_t oy = 0; oy < p.oh; ++oy) {
      for (uint64_t ox = 0; ox < p.ow; ++ox) {
        double s = 0.0, a = 0.0;
        for (int r = 0; r < g.kh; ++r) {
          for (int c = 0; c < g.kw; ++c) {
            // Converted to signed before subtracting, since positions in the top padding are
            // negative: oy = 0, ph = 1, r = 0 gives y = -1.
            const int64_t y = int64_t(oy * g.sh) - int64_t(g.ph) + r;
            const int64_t x = int64_t(ox * g.sw) - int64_t(g.pw) + c;
            // Skipping a tap equals multiplying by a zero pad. It also covers outputs past the
            // natural extent, whose sum stays 0.
            if (y < 0 || y >= int64_t(g.h) || x < 0 || x >= int64_t(g.w)) continue;
            const double term = double(p.weight[(i * g.kh + r) * g.kw + c]) * p.input[(ic * g.h + y) * g.w + x];
            s += term;
            a += std::fabs(term);
          }
        }
        (*value)[(i * p.oh + oy) * p.ow + ox] = s;
        (*magnitude)[(i * p.oh + oy) * p.ow + ox] = a;
      }
    }
  }
}

// The rounding each build must reproduce, column by column: which columns fall in vector
// blocks (main width, then 4), and whether those add taps fused.
std::vector<float> exact_model(const Problem& p, int64_t lanes, bool fused) {
  const Geometry& g = p.g;
  const int64_t W = g.w, OW = p.ow, sw = g.sw, pw = g.pw, KW = g.kw;
  // Columns whose first tap lies in the left padding are stepped over first and stay scalar, so a
  // block never reads before the row.
  std::vector<bool> in_block(OW, false);
  int64_t j = 0;
  while (j < OW && j * sw < pw) ++j;
  // With other strides no column is marked, so the whole row takes the scalar path.
  if (sw == 1 || sw == 2) {
    for (int64_t L : {lanes, int64_t{4}}) {
      // A block needs L * sw inputs from its start plus KW - 1 more for the last tap. With W = 15,
      // KW = 3, no padding, stride 1 and 8 lanes, OW is 13: columns 0-7 fit (10 <= 15), then 8-11
      // (14 <= 15), and column 12 is left scalar. At stride 2 this asks for one input more than
      // the last column uses.
      while (j + L <= OW && j * sw - pw + L * sw + KW - 1 <= W) {
        for (int64_t k = 0; k < L; ++k) in_block[j + k] = true;
        j += L;
      }
    }
  }
  std::vector<float> out(p.c_out * p.oh * p.ow, kNaN);
  for (uint64_t i = 0; i < p.c_out; ++i) {
    const float* plane = p.input.data() + (i / g.m) * g.h * g.w;
    for (uint64_t oy = 0; oy < p.oh; ++oy) {
      float* o = out.data() + (i * p.oh + oy) * p.ow;
      // False until a kernel row inside the input has contributed. That first row stores its sum
      // and later rows add to it.
      bool stored = false;
      for (int r = 0; r < g.kh; ++r) {
        const int64_t y = int64_t(oy * g.sh) - int64_t(g.ph) + r;
        if (y < 0 || y >= int64_t(g.h)) continue;
        const float* row = plane + y * W;
        const float* t = p.weight.data() + (i * g.kh + r) * g.kw;
        for (int64_t col = 0; col < OW; ++col) {
          const int64_t x = col * sw - pw;
          if (in_block[col]) {
            // Block columns add the taps one by one onto the running output, whereas scalar
            // columns sum a row's taps first and add the output last. The two orders round
            // differently, so they cannot be swapped.
            float a = stored ? o[col] : 0.0f;
            for (int c = 0; c < KW; ++c) a = fused ? std::fma(t[c], row[x + c], a) : a + t[c] * row[x + c];
            o[col] = a;
          } else {
            // Starting from +0.0 matters for the sign of zero: adding a -0.0 product to it gives
            // +0.0.
            float s = 0.0f;
            for (int c = 0; c < KW; ++c) {
              if (x + c >= 0 && x + c < W) s = s + t[c] * row[x + c];
            }
            o[col] = stored ? s + o[col] : s;
          }
        }
        stored = true;
      }
      // Reached when the kernel rows all fall in vertical padding. With padding 3 and a 3-row
      // kernel, output row 0 covers y = -3 to -1, and without this fill it would stay NaN.
      if (!stored) {
        for (int64_t col = 0; col < OW; ++col) o[col] = 0.0f;
      }
    }
  }
  return out;
}

// Unlike ==, this separates 0.0 from -0.0 and treats NaNs with identical bits as equal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// First index where two outputs differ bit-wise, or -1.
int64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  // The length comes from a alone, so b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return int64_t(i);
  }
  return -1;
}

// Two tests walk this table. The optional last two numbers override the output height and width:
// the 4 by 9 input asked for 9 by 30 has columns from 10 on that touch no input and must be zero.
const Geometry kGeometries[] = {
    {"1x1 stride 1, odd width", 1, 1, 3, 1, 5, 37, 1, 1, 0, 0},
    {"1x1 stride 2, m 2", 1, 1, 2, 2, 6, 41, 2, 2, 0, 0},
    {"1x1 stride 3", 1, 1, 2, 1, 4, 40, 1, 3, 0, 0},
    {"1x3 no padding W 15 (8 + 4 + 1 columns on avx2)", 1, 3, 2, 1, 3, 15, 1, 1, 0, 0},
    {"1x3 padding (0,1)", 1, 3, 2, 1, 4, 29, 1, 1, 0, 1},
    {"1x3 stride 2 padding 1, m 3", 1, 3, 2, 3, 3, 35, 1, 2, 0, 1},
    {"1x3 row narrower than a block", 1, 3, 1, 2, 2, 5, 1, 1, 0, 1},
    {"1x3 single column", 1, 3, 1, 1, 2, 1, 1, 1, 0, 1},
    {"3x3 padding 1 stride 1", 3, 3, 3, 1, 7, 33, 1, 1, 1, 1},
    {"3x3 padding 1 stride 2, m 2", 3, 3, 2, 2, 9, 50, 2, 2, 1, 1},
    {"3x3 no padding odd width", 3, 3, 2, 1, 6, 19, 1, 1, 0, 0},
    {"3x3 stride (1,2) no padding", 3, 3, 1, 2, 5, 40, 1, 2, 0, 0},
    {"3x3 stride (1,3)", 3, 3, 2, 1, 5, 20, 1, 3, 1, 1},
    {"3x3 narrow rows, stride 2", 3, 3, 1, 1, 5, 6, 2, 2, 0, 0},
    {"3x3 padding beyond the kernel reach", 3, 3, 2, 1, 4, 21, 1, 1, 3, 3},
    {"3x3 wide rows, stride (2,1)", 3, 3, 2, 2, 8, 100, 2, 1, 1, 0},
    {"3x3 output wider and taller than the input allows", 3, 3, 1, 2, 4, 9, 1, 1, 1, 1, 9, 30},
    {"1x3 output wider than the input allows, stride 2", 1, 3, 2, 1, 2, 10, 1, 2, 0, 0, 2, 40},
    // The speech networks' maps: one output row of a few to a hundred bins.
    {"3x3 m 32, three frames into one row of 96", 3, 3, 2, 32, 3, 96, 1, 1, 0, 1},
    {"1x3 stride 2, 32 bins into 16", 1, 3, 4, 1, 1, 32, 1, 2, 0, 1},
    {"1x3 stride 2, 96 bins into 48", 1, 3, 2, 1, 1, 96, 1, 2, 0, 1},
    {"1x3 8 bins", 1, 3, 4, 1, 1, 8, 1, 1, 0, 1},
    {"1x1 8 bins", 1, 1, 4, 1, 1, 8, 1, 1, 0, 0},
    // Rows of at most 8 outputs, two channels to a vector, an odd one left over.
    {"1x3 stride 2, 16 bins into 8, odd channels", 1, 3, 5, 1, 1, 16, 1, 2, 0, 1},
    {"1x3 7 bins, odd channels", 1, 3, 3, 1, 1, 7, 1, 1, 0, 1},
    {"1x1 5 bins, odd channels", 1, 1, 7, 1, 1, 5, 1, 1, 0, 0},
    {"3x3 three frames into one row of 6, stride 2 from 12", 3, 3, 3, 1, 3, 12, 1, 2, 0, 1},
    {"3x3 one frame padded into one row of 8", 3, 3, 4, 1, 1, 8, 1, 1, 1, 1},
    {"1x3 rows of more than 256 outputs", 1, 3, 2, 1, 2, 300, 1, 1, 0, 1},
};

TEST(DepthwiseConv, EveryBuildMatchesReferenceAndItsRounding) {
  const auto builds = runnable_builds();
  uint32_t seed = 1;
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    const Problem p = make_problem(g, seed++);
    std::vector<double> ref, mag;
    reference(p, &ref, &mag);
    std::vector<float> portable;
    for (const LevelBuild& b : builds) {
      SCOPED_TRACE(b.name);
      const std::vector<float> out = run(b, p);
      for (size_t i = 0; i < out.size(); ++i) {
        // Checked before the tolerance so that a skipped element is reported as such and not as a
        // numeric mismatch.
        ASSERT_FALSE(std::isnan(out[i])) << "unwritten element " << i;
        // Rounding error follows the sum of |terms|, not the result, which can cancel to nearly
        // zero. A magnitude of 2 allows an error of about 2e-6.
        ASSERT_NEAR(out[i], ref[i], 1e-6 * mag[i] + 1e-30) << "element " << i;
      }
      EXPECT_EQ(first_difference(out, exact_model(p, b.lanes, b.fused)), -1);
      // The comparison below reads this copy, so the Scalar build has to come before the others in
      // the list.
      if (b.level == SimdLevel::Scalar) portable = out;
      // Builds that must agree bit for bit with the portable one.
      const bool all_agree = g.kw == 1 || g.sw >= 3;
      // At stride 3 or more no column is in a block. A one-wide kernel here has a single row, so
      // it adds one product to zero and fusing does not change the result.
      if (b.level == SimdLevel::Sse42 || all_agree) {
        EXPECT_EQ(first_difference(out, portable), -1);
      }
    }
  }
}

TEST(DepthwiseConv, FinishInTheRowKernelsEqualsAPassAfter) {
  // A planned block's bias and ReLU folded into the row kernels give, bit for bit, the kernel's
  // output followed by v = out + bias[i]; v > 0 ? v : 0 (every geometry, every level here).
  uint32_t seed = 100;
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    const Problem p = make_problem(g, seed++);
    std::vector<float> bias(p.c_out);
    // Gives 0, 0.3, -0.4, 0, -0.4, 0.3 for the first six channels, mixing zero, positive and
    // negative biases.
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = i % 3 == 0 ? 0.0f : (i % 2 ? 0.3f : -0.4f);
    for (const LevelBuild& b : runnable_builds()) {
      SCOPED_TRACE(b.name);
      const kernels::DepthwiseRowTable& t = kernels::depthwise_row_table(b.level);
      const kernels::DepthwiseRowKernel k = g.kh == 3 ? t.k3x3 : g.kw == 3 ? t.k1x3 : t.k1x1;
      for (int mode = 0; mode < 3; ++mode) {
        // Mode 0 applies bias and ReLU, mode 1 bias alone, mode 2 ReLU alone.
        const bool with_bias = mode != 2, relu = mode != 1;
        std::vector<float> want = run(b, p), got(want.size(), kNaN);
        const uint64_t plane = p.oh * p.ow;
        for (uint64_t i = 0; i < p.c_out; ++i)
          for (uint64_t q = 0; q < plane; ++q) {
            float v = want[i * plane + q];
            if (with_bias) v = v + bias[i];
            // The bias is added before clamping. Written as v > 0, the test sends -0.0 and NaN to
            // +0.0.
            want[i * plane + q] = relu ? (v > 0.0f ? v : 0.0f) : v;
          }
        // Initialized by position. The plan takes raw pointers without lengths, so the vectors
        // must already match the extents; plane strides are counted in floats.
        kernels::DepthwisePlan plan{p.input.data(), p.weight.data(), got.data(), p.c_out, g.m, g.h * g.w, plane,
                                    int64_t(g.h), int64_t(g.w), int64_t(p.oh), int64_t(p.ow), int64_t(g.sh),
                                    int64_t(g.sw), int64_t(g.ph), int64_t(g.pw)};
        plan.bias = with_bias ? bias.data() : nullptr;
        plan.relu = relu;
        k(plan);
        EXPECT_EQ(first_difference(got, want), -1) << "mode " << mode;
      }
    }
  }
}

TEST(DepthwiseConv, FailuresAndPartialWork) {
  struct Case {
    const char* name;
    Geometry g;
    uint64_t c_out;        // overrides c_in * m
    size_t input_planes;   // planes actually present in input
    size_t weight_filters; // filters actually present in weight
    size_t output_len;     // 0: c_out * oh * ow
    const char* error;     // nullptr: success
    size_t written;        // leading output values that must be written
  };
  // 2^63 rows of 4 columns is 2^65 values, which wraps to 0 in 64-bit arithmetic.
  const uint64_t huge = uint64_t{1} << 63;
  // A full plane here is 4 * 8 = 32 values. A missing input plane is an error, yet plane 0 stays
  // written. A missing filter or a partial output plane just ends the work early with success: 48
  // values hold one whole plane, and the remaining 16 stay untouched.
  const Case cases[] = {
      {"no input channels", {"", 3, 3, 0, 1, 4, 8, 1, 1, 1, 1}, 2, 0, 2, 0, "attempt to divide by zero", 0},
      {"zero output plane", {"", 3, 3, 2, 1, 4, 8, 1, 1, 1, 1, 4, 0}, 2, 2, 2, 8, "chunk size must be non-zero", 0},
      {"fewer output than input channels", {"", 3, 3, 4, 1, 4, 8, 1, 1, 1, 1}, 2, 4, 2, 0,
       "attempt to divide by zero", 0},
      {"input lacks the second plane", {"", 3, 3, 2, 1, 4, 8, 1, 1, 1, 1}, 2, 1, 2, 0, "outside the input", 32},
      {"weight lacks the second filter", {"", 3, 3, 2, 1, 4, 8, 1, 1, 1, 1}, 2, 2, 1, 0, nullptr, 32},
      {"output holds one and a half planes", {"", 3, 3, 2, 1, 4, 8, 1, 1, 1, 1}, 2, 2, 2, 48, nullptr, 32},
      {"output plane beyond 64 bits", {"", 3, 3, 2, 1, 4, 8, 1, 1, 1, 1, huge, 4}, 2, 2, 2, 64, nullptr, 0},
      {"stride beyond the position range", {"", 1, 3, 1, 1, 4, 8, 1, huge, 0, 1, 4, 1}, 1, 1, 1, 0,
       "geometry too large", 0},
  };
  for (const LevelBuild& b : runnable_builds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.name) + ": " + c.name);
      Problem p = make_problem(c.g, 7);
      // Overridden after the data is built but before the output is sized, since the default
      // output length uses it.
      p.c_out = c.c_out;
      p.input.resize(c.input_planes * c.g.h * c.g.w);
      // Cuts surplus filters, or adds 0.5 weights where the geometry produced none, as with zero
      // input channels.
      p.weight.resize(c.weight_filters * c.g.kh * c.g.kw, 0.5f);
      std::vector<float> out(c.output_len != 0 ? c.output_len : p.c_out * p.oh * p.ow, kNaN);
      const Status s = member(b, c.g.kh, c.g.kw)(args_for(p, out));
      if (c.error == nullptr) {
        EXPECT_TRUE(s.ok()) << s.error().message();
      } else {
        ASSERT_FALSE(s.ok());
        EXPECT_NE(std::string(s.error().message()).find(c.error), std::string::npos) << s.error().message();
      }
      for (size_t i = 0; i < out.size(); ++i) {
        // Checks both directions: the first c.written values must be set and the rest must still
        // hold NaN.
        ASSERT_EQ(std::isnan(out[i]), i >= c.written) << "element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace murel
