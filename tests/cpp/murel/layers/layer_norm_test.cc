/*
 * Checks LayerNorm and softmax against plain double-precision references computed in the tests
 * themselves. The comparison tests run each shape in contiguous, strided and heap layouts, so that
 * indexing which holds only for packed data shows up. LayerNorm takes its input by move and
 * returns the result, so its test also checks that the arena gets its memory back, while softmax
 * rewrites the tensor it is given. The remaining tests cover refused configurations and inputs,
 * NaN rows and empty tensors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "../../common/alloc_counter.h"
#include "layer_test_util.h"
#include "murel/layers/layer_norm.h"
#include "murel/layers/softmax.h"

namespace murel {
namespace {

using namespace murel::testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The extents in normalized have to equal the trailing extents of shape, since the reference loop
// cuts the input into consecutive rows of product(normalized) values.
struct NormCase {
  const char* name;
  std::vector<uint64_t> shape;
  std::vector<uint64_t> normalized;
  bool weight, bias;
};

TEST(LayerNorm, ForwardAgainstReference) {
  const NormCase cases[] = {
      {"sequence with weight and bias", {2, 5, 16}, {16}, true, true},
      {"no weight, no bias", {3, 7}, {7}, false, false},
      {"weight only", {1, 4, 9}, {9}, true, false},
      {"bias only", {2, 2, 3, 6}, {6}, false, true},
      {"two normalised extents", {2, 3, 5}, {3, 5}, true, true},
      {"single feature", {4, 1}, {1}, true, true},
  };
  for (const auto& c : cases) {
    for (Layout layout : kAllLayouts) {
      const std::string what = std::string(c.name) + " / " + layout_name(layout);
      const uint64_t size = product(c.normalized);
      auto w = random_vector(size, 2, 0.5f, 1.5f), b = random_vector(size, 3);
      // The tensors borrow from w and b, which therefore have to outlive norm. Both are flat even
      // for two normalized extents: {3, 5} takes one weight of 15 values.
      std::optional<Tensor> tw, tb;
      if (c.weight) tw = Tensor::borrowed(w.data(), {size});
      if (c.bias) tb = Tensor::borrowed(b.data(), {size});
      auto norm = LayerNorm::create(c.normalized, tw, tb);
      ASSERT_TRUE(norm.ok()) << norm.error().message();
      auto arena = small_arena();
      // Has to come before make_input, because the heap layout puts the input values in the same
      // region and poisoning afterwards would overwrite them.
      poison_arena(*arena);
      const auto x = random_vector(product(c.shape), 4, -2.0f, 3.0f);
      auto in = make_input(*arena, c.shape, x, layout);
      // Starts out as an error so that the lambda has something to assign to, and the counter
      // covers the forward call without the setup around it.
      Result<Tensor> out = Error();
      EXPECT_EQ(count_blocking_calls([&] { out = norm->forward(*arena, std::move(in.tensor)); }), 0) << what;
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().message();
      EXPECT_EQ(arena->stack.used_bytes(), 0u) << what;  // the strided copy is gone
      EXPECT_EQ(arena->stack.slot_count(), 0u) << what;
      ASSERT_EQ(std::vector<uint64_t>(out->shape().begin(), out->shape().end()), c.shape) << what;
      std::vector<double> want(x.size());
      // Each pass handles one normalized group: shape {2, 3, 5} with {3, 5} has 30 values and size
      // 15, so r takes 0 and 1.
      for (size_t r = 0; r < x.size() / size; ++r) {
        double mean = 0, var = 0;
        for (uint64_t k = 0; k < size; ++k) mean += x[r * size + k];
        mean /= double(size);
        for (uint64_t k = 0; k < size; ++k) var += (x[r * size + k] - mean) * (x[r * size + k] - mean);
        var /= double(size);
        for (uint64_t k = 0; k < size; ++k) {
          // Epsilon is the float constant widened to double, so that the reference adds the same
          // value as a float32 epsilon of 1e-5. With a single feature the mean equals the value
          // and the variance is 0, so the quotient is 0 and the expected output is just the bias.
          double y = (x[r * size + k] - mean) / std::sqrt(var + double(1e-5f));
          if (c.weight) y *= w[k];
          if (c.bias) y += b[k];
          want[r * size + k] = y;
        }
      }
      expect_close(to_vector(out.value()), want, 1e-5, what.c_str());
      // Released only after to_vector has read it. A count of zero then also shows that a heap
      // input moved into forward is no longer held.
      out->release();
      EXPECT_EQ(arena->heap.used_bytes(), 0u) << what;
    }
  }
}

TEST(LayerNorm, Failures) {
  std::vector<float> v(16, 1.0f);
  struct Case {
    const char* name;
    std::vector<uint64_t> normalized;
    std::optional<Tensor> weight, bias;
    const char* message;
    // Stands last so that rows which do not test epsilon can leave it out and get the default.
    float eps = kLayerNormEps;
  };
  Case cases[] = {
      {"no extents", {}, std::nullopt, std::nullopt, "LayerNorm normalizes 0 extents, expected 1 to 4"},
      {"five extents", {1, 1, 1, 1, 2}, std::nullopt, std::nullopt, "LayerNorm normalizes 5 extents, expected 1 to 4"},
      {"zero size", {4, 0}, std::nullopt, std::nullopt, "LayerNorm normalized shape has a zero extent"},
      {"short weight", {8}, Tensor::borrowed(v.data(), {7}), std::nullopt,
       "LayerNorm weight holds 7 values (innermost extent 7), expected 8"},
      {"long bias", {8}, std::nullopt, Tensor::borrowed(v.data(), {9}),
       "LayerNorm bias holds 9 values (innermost extent 9), expected 8"},
      // A constant row would be 0 / 0.
      {"zero epsilon", {8}, std::nullopt, std::nullopt, "LayerNorm epsilon 0 is not a positive number", 0.0f},
      {"negative epsilon", {8}, std::nullopt, std::nullopt, "LayerNorm epsilon -1 is not a positive number", -1.0f},
  };
  for (auto& c : cases) {
    auto r = LayerNorm::create(c.normalized, c.weight, c.bias, c.eps);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_STREQ(r.error().message(), c.message) << c.name;
  }
  // An input whose innermost extents differ from the normalized shape would leave a tail unwritten.
  auto norm = LayerNorm::create(std::vector<uint64_t>{8}, std::nullopt, std::nullopt);
  ASSERT_TRUE(norm.ok());
  auto arena = small_arena();
  // The innermost extents 6, 12 and 16 all differ from 8. The last one matters most: 16 is a
  // multiple of 8, so a check that only divides the element count would accept it. All three
  // shapes fit in the 16 values of v.
  for (auto shape : {std::vector<uint64_t>{2, 6}, std::vector<uint64_t>{12}, std::vector<uint64_t>{1, 16}}) {
    auto r = norm->forward(*arena, Tensor::borrowed(v.data(), std::span<const uint64_t>(shape)));
    EXPECT_FALSE(r.ok());
  }
  EXPECT_EQ(arena->heap.used_bytes(), 0u);
}

// Subtracting the maximum makes the largest exponent 0, so the exponentials stay at or below 1 and
// the sum cannot overflow. For {1, 3} the terms are exp(-2) = 0.135 and 1, the sum is 1.135 and
// the result is about 0.119 and 0.881.
std::vector<double> ref_softmax_row(const std::vector<float>& x) {
  double m = -INFINITY;
  for (float v : x)
    if (!std::isnan(v)) m = std::fmax(m, v);
  double s = 0;
  for (float v : x) s += std::exp(double(v) - m);
  std::vector<double> y;
  for (float v : x) y.push_back(std::exp(double(v) - m) / s);
  return y;
}

TEST(Softmax, RowsAgainstReference) {
  struct Case {
    const char* name;
    std::vector<uint64_t> shape;
    float scale;
  };
  const Case cases[] = {
      {"scores of two sequences", {2, 9}, 3.0f},
      {"large values stay finite", {3, 5}, 200.0f},
      {"four dimensions", {2, 1, 3, 4}, 1.0f},
  };
  for (const auto& c : cases) {
    for (Layout layout : kAllLayouts) {
      const std::string what = std::string(c.name) + " / " + layout_name(layout);
      auto arena = small_arena();
      const auto x = random_vector(product(c.shape), 6, -c.scale, c.scale);
      auto in = make_input(*arena, c.shape, x, layout);
      // Works in place, so the result is read back from in.tensor through its own strides.
      ASSERT_TRUE(softmax(in.tensor).ok());
      const uint64_t n = c.shape.back();
      std::vector<double> want;
      for (size_t r = 0; r < x.size() / n; ++r) {
        auto row = ref_softmax_row(std::vector<float>(x.begin() + r * n, x.begin() + (r + 1) * n));
        want.insert(want.end(), row.begin(), row.end());
      }
      expect_close(to_vector(in.tensor), want, 1e-5, what.c_str());
    }
  }
}

TEST(Softmax, SpecialRows) {
  // One element per row: exactly 1.
  std::vector<float> single = {3.5f, -100.0f, 0.0f};
  Tensor t = Tensor::borrowed(single.data(), {3, 1});
  ASSERT_TRUE(softmax(t).ok());
  for (float v : single) EXPECT_EQ(v, 1.0f);
  // A NaN among numbers does not win the maximum, but its weight and hence the sum are NaN.
  std::vector<float> with_nan = {kNaN, 1.0f, 2.0f, 0.5f};
  t = Tensor::borrowed(with_nan.data(), {1, 4});
  ASSERT_TRUE(softmax(t).ok());
  for (float v : with_nan) EXPECT_TRUE(std::isnan(v));
  // Nothing happens to an empty tensor.
  std::vector<float> none(1, 42.0f);
  // Three rows of zero elements. The buffer still holds one value, so the tensor has a real
  // address and a stray write would change the 42.
  const uint64_t s[4] = {1, 1, 3, 0}, st[4] = {0, 0, 0, 1};
  t = Tensor::borrowed(none.data(), 0, 2, s, st);
  EXPECT_TRUE(softmax(t).ok());
  EXPECT_EQ(none[0], 42.0f);
}

}  // namespace
}  // namespace murel
