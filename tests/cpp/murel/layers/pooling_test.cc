/*
 * Checks the two max-pooling layers against slow, direct computations written out in the tests.
 * The forward comparisons build an input in an arena, run the layer on it once per memory layout,
 * and compare the result's shape or size and its values with a list computed in plane, row, column
 * order. Fixed-kernel pooling takes its expected extents from ref_out and its values from RefMax,
 * which skips padding. Adaptive pooling is compared by value first and then bit for bit with a
 * plain loop, both on whole planes and in bands of rows. The remaining tests cover NaN, ties,
 * empty planes and refused settings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "../../common/alloc_counter.h"
#include "layer_test_util.h"
#include "murel/layers/adaptive_max_pool_2d.h"
#include "murel/layers/max_pool_2d.h"

namespace murel {
namespace {

using namespace murel::testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Window maximum: a greater value or a NaN replaces it, a NaN stays; no element gives −∞.
struct RefMax {
  // Until this is set, m holds no element and get ignores it.
  bool any = false;
  float m = 0.0f;
  // The first element is taken without a comparison, so it counts even if it is −∞ or NaN. The
  // strict v > m keeps the earlier of two equal values: −0 followed by +0 stays −0.
  void add(float v) {
    if (!any) {
      m = v;
      any = true;
    } else if (!std::isnan(m) && (v > m || std::isnan(v))) {
      m = v;
    }
  }
  float get() const { return any ? m : -kInf; }
};

// Number of window positions along one axis. The dilated kernel spans d * (k - 1) + 1 elements, so
// num is the furthest start that still fits in the padded extent. For in 7, k 2, s 2 without
// padding, num is 5 and floor(2.5) + 1 gives 3. Signed arguments let an input that is too small
// give a result below one; s must not be zero.
int64_t ref_out(bool ceil_mode, int64_t in, int64_t k, int64_t s, int64_t p, int64_t d) {
  const double num = double(in + 2 * p - d * (k - 1) - 1);
  // floor rounds towards minus infinity, where integer division would truncate towards zero. With
  // num −1 and stride 2 it gives −1 + 1 = 0 windows instead of 1.
  if (!ceil_mode) return int64_t(std::floor(num / double(s))) + 1;
  const int64_t q = int64_t(std::ceil(num / double(s)));
  // The extra window counts only if it starts before the end of the input, measured from the left
  // padding. For in 5, k 1, s 3 without padding, num is 4 and q is 2; a third window would start
  // at 6, past the 5 elements, so the answer stays 2.
  return q * s < in + p ? q + 1 : q;
}

// Compares by value: a NaN matches a NaN of whatever payload, and +0 equals −0. Tests that care
// about those differences compare bits instead. The size assertion guards the indexing below, but
// a failure there leaves only this helper, not the calling test.
void expect_same(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN is unequal to itself, so EXPECT_EQ would fail on a correct NaN.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " element " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << what << " element " << i;
    }
  }
}

TEST(MaxPool2d, OutputSize) {
  struct Case {
    int64_t in, k, s, p, d, floor_out, ceil_out;
  };
  // The columns are in, k, s, p, d and the expected extents. In the last row num is −2, so both
  // modes report −1 as a successful result; output_size itself does not refuse an extent below
  // one.
  const Case cases[] = {
      {7, 2, 2, 0, 1, 3, 4},  // the fourth window starts at 6 < 7
      {6, 2, 2, 0, 1, 3, 3},  // a fourth window would start at 6
      {5, 3, 2, 1, 1, 3, 3},
      {10, 3, 3, 1, 2, 3, 4},  // dilated: num 7, ceil gives 3 windows plus one starting at 9 < 11
      {8, 3, 2, 1, 1, 4, 5},  // ceil: 3.5 rounds up and the last window starts at 8 < 9
      {1, 3, 1, 0, 1, -1, -1},
  };
  for (const auto& c : cases) {
    auto f = MaxPool2d::output_size(false, c.in, c.k, c.s, c.p, c.d);
    auto u = MaxPool2d::output_size(true, c.in, c.k, c.s, c.p, c.d);
    ASSERT_TRUE(f.ok() && u.ok());
    EXPECT_EQ(f.value(), c.floor_out) << c.in << "," << c.k << "," << c.s;
    EXPECT_EQ(u.value(), c.ceil_out) << c.in << "," << c.k << "," << c.s;
    // Checking ref_out against the same table matters because the forward test below relies on it
    // for its expected shapes.
    EXPECT_EQ(f.value(), ref_out(false, c.in, c.k, c.s, c.p, c.d));
    EXPECT_EQ(u.value(), ref_out(true, c.in, c.k, c.s, c.p, c.d));
  }
  // A zero stride must give an error rather than a division by zero.
  EXPECT_FALSE(MaxPool2d::output_size(false, 7, 2, 0, 0, 1).ok());
  // The padding here is 2^62, so doubling it gives 2^63, one more than int64_t can hold. The
  // overflow must come back as an error.
  EXPECT_FALSE(MaxPool2d::output_size(false, INT64_MAX, 2, 1, INT64_MAX / 2 + 1, 1).ok());
}

// The last two entries of shape are height and width, and each pair is ordered the same way,
// height first.
struct PoolCase {
  const char* name;
  std::vector<uint64_t> shape;
  UsizePair k, s, p, d;
  bool ceil_mode;
};

TEST(MaxPool2d, ForwardAgainstReference) {
  // The last case works out to 5 rows and 11 columns. For the rows num is 9 + 2 − 2 − 1 = 8, so q
  // is 4, and a start at 8 < 10 adds the fifth window.
  const PoolCase cases[] = {
      {"2x2 stride 2, 3-D", {3, 6, 8}, {2, 2}, {2, 2}, {0, 0}, {1, 1}, false},
      {"ceil mode with a partial last window", {2, 7, 7}, {2, 2}, {2, 2}, {0, 0}, {1, 1}, true},
      {"padding and stride 1, 4-D", {2, 3, 5, 6}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, false},
      {"frequency-only pool", {1, 4, 5, 9}, {1, 2}, {1, 2}, {0, 0}, {1, 1}, false},
      {"dilation and asymmetric settings", {1, 2, 9, 11}, {2, 3}, {2, 1}, {1, 2}, {2, 2}, true},
  };
  for (const auto& c : cases) {
    for (Layout layout : kAllLayouts) {
      const std::string what = std::string(c.name) + " / " + layout_name(layout);
      auto pool = MaxPool2d::create(c.k, c.s, c.p, c.d, c.ceil_mode);
      ASSERT_TRUE(pool.ok()) << pool.error().message();
      auto arena = small_arena();
      poison_arena(*arena);
      const auto x = random_vector(product(c.shape), 5, -4.0f, -1.0f);  // all negative: padding must not win
      auto in = make_input(*arena, c.shape, x, layout);
      // Declared outside the lambda so that the result outlives the counted call; the placeholder
      // error is overwritten by forward.
      Result<Tensor> out = Error();
      // The input tensor is moved into the layer, which is why each layout builds a fresh one.
      EXPECT_EQ(count_blocking_calls([&] { out = pool->forward(*arena, std::move(in.tensor)); }), 0) << what;
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().message();
      // Stack memory must already be given back while the output is still alive. The heap can be
      // checked only after the output is released.
      EXPECT_EQ(arena->stack.used_bytes(), 0u);

      // Height and width are counted from the end, so the same code serves 3-D and 4-D shapes.
      const size_t nd = c.shape.size();
      const int64_t H = int64_t(c.shape[nd - 2]), W = int64_t(c.shape[nd - 1]);
      const int64_t OH = ref_out(c.ceil_mode, H, c.k.first, c.s.first, c.p.first, c.d.first);
      const int64_t OW = ref_out(c.ceil_mode, W, c.k.second, c.s.second, c.p.second, c.d.second);
      std::vector<uint64_t> want_shape = c.shape;
      want_shape[nd - 2] = uint64_t(OH);
      want_shape[nd - 1] = uint64_t(OW);
      ASSERT_EQ(std::vector<uint64_t>(out->shape().begin(), out->shape().end()), want_shape) << what;
      // Leading dimensions are folded into one plane count: {2, 3, 5, 6} gives 180 / 30 = 6
      // planes.
      const uint64_t planes = product(c.shape) / uint64_t(H * W);
      std::vector<float> want;
      for (uint64_t pl = 0; pl < planes; ++pl)
        for (int64_t oh = 0; oh < OH; ++oh)
          for (int64_t ow = 0; ow < OW; ++ow) {
            RefMax m;
            for (int64_t i = 0; i < int64_t(c.k.first); ++i)
              for (int64_t j = 0; j < int64_t(c.k.second); ++j) {
                // Converting to signed before subtracting the padding makes a padding row
                // negative. With padding 1, the first row of the first window is −1 and is skipped
                // by the range test below.
                const int64_t r = oh * int64_t(c.s.first) + i * int64_t(c.d.first) - int64_t(c.p.first);
                const int64_t col = ow * int64_t(c.s.second) + j * int64_t(c.d.second) - int64_t(c.p.second);
                // Padding adds no element at all, not even a zero. That is what keeps a window of
                // negative values from yielding 0.
                if (r >= 0 && r < H && col >= 0 && col < W) m.add(x[pl * H * W + r * W + col]);
              }
            want.push_back(m.get());
          }
      expect_same(to_vector(out.value()), want, what);
      out->release();
      EXPECT_EQ(arena->heap.used_bytes(), 0u) << what;
    }
  }
}

// Each plane is exactly one 2x2 window, so the whole rule for NaN and ties shows in a single
// output value.
TEST(MaxPool2d, NaNAndTies) {
  auto pool = MaxPool2d::create({2, 2}, {2, 2}, {0, 0}, {1, 1}, false);
  ASSERT_TRUE(pool.ok());
  struct Case {
    std::vector<float> plane;
    float want;
    // Needed as a separate field because −0 and +0 compare equal; only the sign bit tells them
    // apart.
    bool negative_zero;
  };
  const Case cases[] = {
      {{1, 5, 3, kNaN}, kNaN, false},
      {{kNaN, 5, 3, 2}, kNaN, false},
      {{1, 5, 3, 2}, 5.0f, false},
      {{-0.0f, 0.0f, -1, -2}, -0.0f, true},  // among equals the first visited is kept
  };
  for (const auto& c : cases) {
    auto arena = small_arena();
    // A mutable copy of the const table entry. The tensor borrows this storage, so it has to stay
    // alive through the forward call.
    std::vector<float> x = c.plane;
    auto out = pool->forward(*arena, Tensor::borrowed(x.data(), {1, 2, 2}));
    ASSERT_TRUE(out.ok());
    const float y = out->data()[0];
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(y));
    } else {
      EXPECT_EQ(y, c.want);
      EXPECT_EQ(std::signbit(y), c.negative_zero);
    }
  }
}

TEST(MaxPool2d, EmptyPlanesAndTooSmallInputs) {
  auto arena = small_arena();
  // One real element gives the empty tensors a valid pointer. Its value differs from −∞, so it
  // would show up if it reached an output.
  std::vector<float> none(1, 1.0f);
  // An empty plane with padding: every window lies in the padding and yields −∞, nothing is read.
  auto padded = MaxPool2d::create({2, 2}, {2, 2}, {1, 1}, {1, 1}, false);
  ASSERT_TRUE(padded.ok());
  auto out = padded->forward(*arena, Tensor::borrowed(none.data(), 0, 3, std::array<uint64_t, 4>{1, 2, 0, 3}.data(),
                                                      std::array<uint64_t, 4>{0, 0, 3, 1}.data()));
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Height 0 with padding 1 and kernel 2 gives num = 0 + 2 − 1 − 1 = 0, hence one row of windows.
  ASSERT_EQ(out->dim(-2), 1u);
  for (float v : to_vector(out.value())) EXPECT_EQ(v, -kInf);
  out->release();
  // Without padding the output extent is below one: refused, not wrapped.
  auto plain = MaxPool2d::create({2, 2}, {2, 2}, {0, 0}, {1, 1}, false);
  ASSERT_TRUE(plain.ok());
  // Now num is 0 − 1 − 1 = −2 for the height, and floor(−1) + 1 is 0 rows.
  auto r = plain->forward(*arena, Tensor::borrowed(none.data(), 0, 3, std::array<uint64_t, 4>{1, 2, 0, 3}.data(),
                                                   std::array<uint64_t, 4>{0, 0, 3, 1}.data()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(std::string(r.error().message()).find("smaller than the dilated kernel"), std::string::npos);
  // A 1x1 plane has num −1, which floors to −1 and gives extent 0. Truncating division would give
  // extent 1 and accept it.
  r = plain->forward(*arena, Tensor::borrowed(none.data(), {1, 1, 1}));
  EXPECT_FALSE(r.ok());
  // The padded output was released above, so this also shows that the refused calls left nothing
  // on the heap.
  EXPECT_EQ(arena->heap.used_bytes(), 0u);
}

// A 2-D input is refused by both layers with an ordinary error result, despite wording that reads
// like an abort. The exact text is part of the expectation.
TEST(Pooling, DimensionalityMessage) {
  auto arena = small_arena();
  auto pool = MaxPool2d::create({2, 2}, {2, 2}, {0, 0}, {1, 1}, false);
  auto adaptive = AdaptiveMaxPool2d::create(2, 2);
  ASSERT_TRUE(pool.ok() && adaptive.ok());
  std::vector<float> x(32, 1.0f);
  const char* msg = "internal error: entered unreachable code: input dimensionality was checked above";
  auto a = pool->forward(*arena, Tensor::borrowed(x.data(), {4, 8}));
  auto b = adaptive->forward(*arena, Tensor::borrowed(x.data(), {4, 8}));
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_STREQ(a.error().message(), msg);
  EXPECT_STREQ(b.error().message(), msg);
}

TEST(Pooling, ConstructionFailures) {
  struct Case {
    const char* name;
    Result<MaxPool2d> r;
    const char* message;
  };
  // The results are built inside the table, so each create call runs before the loop starts. The
  // huge padding is 2^40 = 1099511627776, the number quoted in its message.
  Case cases[] = {
      {"zero kernel height", MaxPool2d::create({0, 2}, {1, 1}, {0, 0}, {1, 1}, false),
       "max pool kernel 0x2 has a zero extent"},
      {"zero stride width", MaxPool2d::create({2, 2}, {1, 0}, {0, 0}, {1, 1}, false),
       "max pool stride 1x0 has a zero extent"},
      {"huge padding", MaxPool2d::create({2, 2}, {1, 1}, {uint64_t{1} << 40, 0}, {1, 1}, false),
       "max pool setting 1099511627776 is out of range"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.name;
    EXPECT_STREQ(c.r.error().message(), c.message) << c.name;
  }
  // An adaptive layer has no kernel or stride to check, so a zero output extent is what create
  // refuses here.
  auto a = AdaptiveMaxPool2d::create(0, 3);
  ASSERT_FALSE(a.ok());
  EXPECT_STREQ(a.error().message(), "adaptive max pool output size 0x3 has a zero extent");
}

// As in PoolCase, shape ends in height and width; oh and ow are the output extents wanted in their
// place.
struct AdaptiveCase {
  const char* name;
  std::vector<uint64_t> shape;
  uint64_t oh, ow;
};

TEST(AdaptiveMaxPool2d, ForwardAgainstReference) {
  const AdaptiveCase cases[] = {
      {"overlapping bins", {2, 4, 5}, 2, 3},
      {"upsampling repeats elements", {1, 2, 3, 2}, 5, 4},
      {"global pool", {3, 2, 7, 9}, 1, 1},
      {"identity", {1, 4, 6}, 4, 6},
  };
  for (const auto& c : cases) {
    for (Layout layout : kAllLayouts) {
      const std::string what = std::string(c.name) + " / " + layout_name(layout);
      auto pool = AdaptiveMaxPool2d::create(c.oh, c.ow);
      ASSERT_TRUE(pool.ok());
      auto arena = small_arena();
      poison_arena(*arena);
      const auto x = random_vector(product(c.shape), 8);
      auto in = make_input(*arena, c.shape, x, layout);
      Result<Tensor> out = Error();
      EXPECT_EQ(count_blocking_calls([&] { out = pool->forward(*arena, std::move(in.tensor)); }), 0) << what;
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().message();
      const size_t nd = c.shape.size();
      const uint64_t H = c.shape[nd - 2], W = c.shape[nd - 1];
      std::vector<uint64_t> want_shape = c.shape;
      want_shape[nd - 2] = c.oh;
      want_shape[nd - 1] = c.ow;
      ASSERT_EQ(std::vector<uint64_t>(out->shape().begin(), out->shape().end()), want_shape) << what;
      std::vector<float> want;
      for (uint64_t pl = 0; pl < product(c.shape) / (H * W); ++pl)
        for (uint64_t i = 0; i < c.oh; ++i)
          for (uint64_t j = 0; j < c.ow; ++j) {
            // Bin i covers rows from floor(i * H / oh) up to, but excluding, ceil((i + 1) * H /
            // oh), so a non-empty plane has no empty bin. Stretching 3 rows to 5 gives [0, 1), [0,
            // 2), [1, 2), [1, 3), [2, 3): rows repeat instead of leaving gaps.
            const auto r0 = uint64_t(std::floor(double(i * H) / double(c.oh)));
            const auto r1 = uint64_t(std::ceil(double((i + 1) * H) / double(c.oh)));
            const auto c0 = uint64_t(std::floor(double(j * W) / double(c.ow)));
            const auto c1 = uint64_t(std::ceil(double((j + 1) * W) / double(c.ow)));
            RefMax m;
            for (uint64_t r = r0; r < r1; ++r)
              for (uint64_t col = c0; col < c1; ++col) m.add(x[pl * H * W + r * W + col]);
            want.push_back(m.get());
          }
      expect_same(to_vector(out.value()), want, what);
      out->release();
      EXPECT_EQ(arena->heap.used_bytes(), 0u) << what;
      EXPECT_EQ(arena->stack.used_bytes(), 0u) << what;
    }
  }
}

// The plain per-cell loop the layer used to run, divisions and all: the pooled values must match it
// bit for bit, including which NaN payload and which signed zero wins.
std::vector<float> plain_adaptive_pool(const std::vector<float>& x, uint64_t planes, uint64_t H, uint64_t W,
                                       uint64_t oh, uint64_t ow) {
  std::vector<float> y;
  for (uint64_t pl = 0; pl < planes; ++pl)
    for (uint64_t i = 0; i < oh; ++i) {
      const uint64_t r0 = i * H / oh;
      // Adding oh − 1 before dividing rounds up in integers. For H 13 and oh 5, bin 0 is [0, 3)
      // and bin 1 is [2, 6), so row 2 belongs to both.
      const uint64_t r1 = ((i + 1) * H + oh - 1) / oh;
      for (uint64_t j = 0; j < ow; ++j) {
        const uint64_t c0 = j * W / ow;
        const uint64_t c1 = ((j + 1) * W + ow - 1) / ow;
        float m = -kInf;
        // Row by row, then column by column, with the running maximum as the first argument.
        // Changing either order can change which NaN or which zero survives.
        for (uint64_t r = r0; r < r1; ++r)
          for (uint64_t col = c0; col < c1; ++col) m = pool_max(m, x[pl * H * W + r * W + col]);
        y.push_back(m);
      }
    }
  return y;
}

// Copies the representation, so comparing the results separates +0 from −0 and one NaN payload
// from another. memcpy avoids the undefined behaviour of reading a float through an integer
// pointer.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Inverse of bits, used to build NaNs with chosen payloads.
float from_bits(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

TEST(AdaptiveMaxPool2d, BitIdenticalToPlainLoop) {
  const AdaptiveCase cases[] = {
      {"out taller and wider than in", {1, 2, 3, 5}, 7, 11},
      {"out equals in", {2, 5, 6}, 5, 6},
      {"out divides in", {1, 3, 12, 16}, 4, 8},
      {"non-dividing, overlapping bins", {2, 2, 13, 17}, 5, 7},
      {"one by one", {1, 3, 9, 10}, 1, 1},
      {"one row, many columns", {1, 1, 3, 40}, 1, 9},
      {"wider than one column block", {1, 1, 4, 300}, 2, 150},
      {"bins wider than the column-maximum span", {1, 1, 3, 700}, 2, 100},
  };
  // NaNs of different signs and payloads, signed zeros and infinities, so that the order of the
  // scan decides which value comes out.
  const float specials[] = {kNaN, -kNaN, from_bits(0x7fc00123u), from_bits(0xffa00001u), -kInf, kInf, 0.0f, -0.0f};
  // Signed zeros among negative values and no NaN: many bins peak at a zero of either sign, which
  // only the row-major order picks.
  const float zeros[] = {0.0f, -0.0f};
  // Describes how an input is seeded: about density percent of its elements are replaced by random
  // picks from values.
  struct Mix {
    int density;
    const float* values;
    size_t count;
  };
  // Density 0 replaces nothing, so that mix is purely random data and its values pointer goes
  // unused.
  const Mix mixes[] = {{0, specials, std::size(specials)}, {5, specials, std::size(specials)},
                       {40, specials, std::size(specials)}, {50, zeros, std::size(zeros)}};
  for (const auto& c : cases) {
    const size_t nd = c.shape.size();
    const uint64_t H = c.shape[nd - 2], W = c.shape[nd - 1];
    const uint64_t planes = product(c.shape) / (H * W);
    for (const Mix& mix : mixes) {
      const int density = mix.density;
      // The seeds depend only on the density, so the mixes differ from each other but a failure
      // can be reproduced.
      auto x = random_vector(product(c.shape), 31 + density, -2.0f, 2.0f);
      std::mt19937 rng(density);
      for (auto& v : x) {
        // The remainder lies in 0 to 99, so density 40 replaces roughly 40 elements in 100.
        // Elements left alone are rounded at density 40, which turns −2 to 2 into whole numbers
        // and small negatives into −0. In the zeros mix they are made non-positive, so that a zero
        // is the maximum of its bin.
        if (int(rng() % 100) < density) v = mix.values[rng() % mix.count];
        // Few distinct values give ties within the bins.
        else if (density == 40) v = std::round(v);
        else if (mix.values == zeros) v = -std::fabs(v);
      }
      // Computed once per mix, since the layout of the input must not affect the result.
      const auto want = plain_adaptive_pool(x, planes, H, W, c.oh, c.ow);
      for (Layout layout : kAllLayouts) {
        const std::string what = std::string(c.name) + " / " + layout_name(layout) + " / " + std::to_string(density);
        auto pool = AdaptiveMaxPool2d::create(c.oh, c.ow);
        ASSERT_TRUE(pool.ok());
        auto arena = make_arena(1 << 12, 1 << 20, 1 << 22);
        auto in = make_input(*arena, c.shape, x, layout);
        Result<Tensor> out = Error();
        EXPECT_EQ(count_blocking_calls([&] { out = pool->forward(*arena, std::move(in.tensor)); }), 0) << what;
        ASSERT_TRUE(out.ok()) << what << ": " << out.error().message();
        const auto got = to_vector(out.value());
        ASSERT_EQ(got.size(), want.size()) << what;
        // Stops at the first differing element; bit comparison is needed because the inputs
        // contain NaNs and both zeros.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " element " << i;
        out->release();
      }
    }
  }
}

// A rectified map handed over band by band (each band copied out of the plane, as a convolution
// writes one) gives the whole plane's pool, bit for bit: overlapping and disjoint row bins, bands
// of one bin, of a few and of all, and a last band shorter than the others.
TEST(AdaptiveMaxPool2d, RowBandsOfARectifiedMapGiveTheWholePool) {
  // With 257 rows in 64 bins, bin 0 is [0, 5) and bin 1 is [4, 9), so neighbours share a row. With
  // 64 rows in 16 bins they are exactly 4 rows each and share none.
  const AdaptiveCase cases[] = {
      {"overlapping row bins", {1, 3, 257, 20}, 64, 10},
      {"disjoint row bins", {1, 2, 64, 50}, 16, 25},
      {"more bins than rows", {1, 2, 5, 6}, 8, 3},
      {"one bin", {1, 1, 9, 7}, 1, 2},
  };
  for (const auto& c : cases) {
    // The leading dimension is 1 in these cases, so the second one is the full number of planes.
    const uint64_t H = c.shape[2], W = c.shape[3], planes = c.shape[1];
    auto x = random_vector(planes * H * W, 7, -1.0f, 1.0f);
    // Rectified: +0 where the value was negative, and ties between rounded values.
    for (float& v : x) v = v > 0.0f ? std::round(v * 4.0f) : 0.0f;
    const auto want = plain_adaptive_pool(x, planes, H, W, c.oh, c.ow);
    auto pool = AdaptiveMaxPool2d::create(c.oh, c.ow);
    ASSERT_TRUE(pool.ok());
    for (const uint64_t bins : {uint64_t{1}, uint64_t{3}, c.oh}) {
      const std::string what = std::string(c.name) + " / " + std::to_string(bins) + " bins a band";
      // The expected values contain no NaN, so an output cell that no band writes fails the
      // comparison.
      std::vector<float> got(want.size(), kNaN), band;
      for (uint64_t i0 = 0; i0 < c.oh; i0 += bins) {
        // Clamping makes the last band shorter: 64 bins taken 3 at a time end with a band of one.
        const uint64_t i1 = std::min(c.oh, i0 + bins);
        // The rows needed by bins i0 up to, but excluding, i1. In the 257-row case bins 0 to 2
        // need rows [0, 13) and the next band starts at row 12, so row 12 is handed over twice.
        const uint64_t r0 = pool->first_row(i0, H), r1 = pool->last_row(i1, H);
        // The difference r1 − r0 is unsigned below, so the order is asserted before it is used.
        ASSERT_LE(r0, r1) << what;
        ASSERT_LE(r1, H) << what;
        // Distance between planes in the band: its rows are packed tightly, without the rest of
        // the plane.
        const uint64_t band_floats = (r1 - r0) * W;
        band.assign(planes * band_floats, kNaN);
        for (uint64_t pl = 0; pl < planes; ++pl)
          std::copy(x.begin() + (pl * H + r0) * W, x.begin() + (pl * H + r1) * W, band.begin() + pl * band_floats);
        // The band starts at row r0, yet H stays the full height because the bin edges depend on
        // it. The output pointer is the base of the whole result each time, and i0 and i1 select
        // the rows to fill.
        pool->run_rows(band.data(), band_floats, got.data(), planes, H, W, i0, i1);
      }
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " element " << i;
    }
  }
}

TEST(AdaptiveMaxPool2d, ColumnBinsOfFiveToThree) {
  auto pool = AdaptiveMaxPool2d::create(1, 3);
  ASSERT_TRUE(pool.ok());
  auto arena = small_arena();
  // Each value names its column; bins [0, 2), [1, 4), [3, 5) give maxima 1, 3, 4 — and a NaN in
  // column 1 poisons the first two bins only.
  std::vector<float> x = {0, 1, 2, 3, 4};
  auto out = pool->forward(*arena, Tensor::borrowed(x.data(), {1, 1, 5}));
  ASSERT_TRUE(out.ok());
  expect_same(to_vector(out.value()), {1, 3, 4}, "columns");
  out->release();
  // Column 1 lies in [0, 2) and [1, 4) but not in [3, 5), so the last bin keeps its 4. The tensor
  // borrows x, and the change is made before the second one is created.
  x[1] = kNaN;
  out = pool->forward(*arena, Tensor::borrowed(x.data(), {1, 1, 5}));
  ASSERT_TRUE(out.ok());
  expect_same(to_vector(out.value()), {kNaN, kNaN, 4}, "NaN column");
}

// Unlike the fixed kernel without padding, an empty plane is accepted here, since the output
// extent does not depend on the input. Each bin is empty and keeps the starting −∞.
TEST(AdaptiveMaxPool2d, EmptyPlaneYieldsMinusInfinity) {
  auto pool = AdaptiveMaxPool2d::create(2, 3);
  ASSERT_TRUE(pool.ok());
  auto arena = small_arena();
  std::vector<float> none(1, 7.0f);
  // Covers zero height and zero width separately; either one leaves the plane without elements.
  for (auto shape : {std::array<uint64_t, 4>{1, 2, 0, 5}, std::array<uint64_t, 4>{1, 2, 4, 0}}) {
    uint64_t st[4];
    row_major_strides(shape.data(), st);
    auto out = pool->forward(*arena, Tensor::borrowed(none.data(), 0, 3, shape.data(), st));
    ASSERT_TRUE(out.ok()) << out.error().message();
    // 1 * 2 planes of 2 by 3 outputs make 12.
    EXPECT_EQ(out->numel(), 12u);
    for (float v : to_vector(out.value())) EXPECT_EQ(v, -kInf);
  }
}

}  // namespace
}  // namespace murel
