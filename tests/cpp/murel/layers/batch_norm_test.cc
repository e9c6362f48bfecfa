/*
 * Checks batch normalisation against a double-precision evaluation of the same scale and shift,
 * and checks which parameters and inputs are refused. The usual path draws seeded values into
 * BnParams, lends them to the layer as borrowed tensors, runs forward on a fresh arena and
 * compares values, shape and the arena's byte counts. The tensors point into the test's own
 * vectors, so those are declared first and outlive the calls. After the output is released the
 * heap count must be zero, which also shows that forward gave back its input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "../../common/alloc_counter.h"
#include "layer_test_util.h"
#include "murel/layers/batch_norm_1d.h"
#include "murel/layers/batch_norm_2d.h"
#include "murel/activation.h"

namespace murel {
namespace {

using namespace murel::testing;

// γ, β, μ and σ² of C channels, with σ² kept positive.
struct BnParams {
  std::vector<float> gamma, beta, mean, var;
  // The vectors take seeds seed to seed + 3, so no two share a random stream. With seed 11 they
  // use 11 to 14, clear of the input's seed 21.
  explicit BnParams(uint64_t C, uint32_t seed)
      : gamma(random_vector(C, seed, 0.5f, 2.0f)),
        beta(random_vector(C, seed + 1)),
        mean(random_vector(C, seed + 2)),
        var(random_vector(C, seed + 3, 0.1f, 3.0f)) {}
  // The tensors alias the four vectors, so they are valid only while this object lives and the
  // vectors keep their size. A test that wants special values has to set them before create, as
  // the in-place test does with beta[0].
  BatchNorm2dParams record() {
    const uint64_t C = gamma.size();
    return {Tensor::borrowed(gamma.data(), {C}), Tensor::borrowed(beta.data(), {C}),
            Tensor::borrowed(mean.data(), {C}), Tensor::borrowed(var.data(), {C})};
  }
  // y = x · scale + shift with scale = γ / sqrt(σ² + eps) and shift = β − μ · scale, in double.
  double apply(uint64_t c, float x, double eps) const {
    // The float epsilon is widened on the way in, so a caller passing c.eps gets the same rounded
    // constant here as the layer received.
    const double scale = double(gamma[c]) / std::sqrt(double(var[c]) + eps);
    return double(x) * scale + (double(beta[c]) - double(mean[c]) * scale);
  }
};

struct BnCase {
  const char* name;
  // The second extent is the channel count for two, three and four dimensions alike, which is why
  // the tests read shape[1].
  std::vector<uint64_t> shape;
  float eps;
};

TEST(BatchNorm2d, ForwardAgainstReference) {
  const BnCase cases[] = {
      {"one pixel per channel", {1, 3, 1, 1}, 1e-5f},
      {"batch of maps", {2, 4, 3, 5}, 1e-5f},
      {"jasper eps", {1, 6, 2, 7}, 1e-3f},
      {"odd plane for the vector tail", {1, 2, 3, 3}, 1e-5f},
  };
  for (const auto& c : cases) {
    for (Layout layout : kAllLayouts) {
      const std::string what = std::string(c.name) + " / " + layout_name(layout);
      const uint64_t C = c.shape[1];
      BnParams p(C, 11);
      auto rec = p.record();
      auto bn = BatchNorm2d::create(rec, C, c.eps);
      ASSERT_TRUE(bn.ok()) << bn.error().message();
      auto arena = small_arena();
      // This has to come before make_input, which may take its space from the same arena.
      poison_arena(*arena);
      const auto x = random_vector(product(c.shape), 21, -3.0f, 3.0f);
      auto in = make_input(*arena, c.shape, x, layout);
      // Read after the input exists, so the later comparison measures what forward itself leaves
      // on the stack.
      const uint64_t stack_before = arena->stack.used_bytes();
      // The result starts as an error so that the lambda can assign it, and a forward that never
      // ran would fail the ok() check.
      Result<Tensor> out = Error();
      EXPECT_EQ(count_blocking_calls([&] { out = bn->forward(*arena, std::move(in.tensor)); }), 0) << what;
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().message();
      EXPECT_EQ(arena->stack.used_bytes(), stack_before) << what;
      EXPECT_EQ(out->kind(), AllocationKind::Heap) << what;
      EXPECT_TRUE(out->is_contiguous()) << what;
      ASSERT_EQ(std::vector<uint64_t>(out->shape().begin(), out->shape().end()), c.shape) << what;
      // Dividing a flat index by the plane size numbers the planes across the batch, and the
      // remainder by C gives the channel. For {2, 4, 3, 5} the plane is 15, so element 70 lies in
      // plane 4, which is channel 0 of the second sample.
      const uint64_t plane = c.shape[2] * c.shape[3];
      std::vector<double> want(x.size());
      for (size_t i = 0; i < x.size(); ++i) want[i] = p.apply((i / plane) % C, x[i], c.eps);
      expect_close(to_vector(out.value()), want, 1e-5, what.c_str());
      // Only the output remains: the input (a heap block in the heap layout) was released.
      const uint64_t held = arena->heap.used_bytes();
      out->release();
      EXPECT_EQ(arena->heap.used_bytes(), 0u) << what << " (held " << held << ")";
    }
  }
}

TEST(BatchNorm2d, ExactConstantsOfTheWorkedExample) {
  // Here σ² + eps comes to 4, so the scale is 2 / 2 = 1 and the shift is 1 − 0.5 · 1 = 0.5. The
  // input 1.5 then gives 2.0, compared without tolerance.
  float g = 2.0f, b = 1.0f, m = 0.5f, v = 3.99999f, x = 1.5f;
  BatchNorm2dParams rec{Tensor::borrowed(&g, {1}), Tensor::borrowed(&b, {1}), Tensor::borrowed(&m, {1}),
                        Tensor::borrowed(&v, {1})};
  auto bn = BatchNorm2d::create(rec, 1);
  ASSERT_TRUE(bn.ok());
  // No epsilon was passed to create, so this pins the default: the float nearest to 1e-5.
  EXPECT_EQ(bn->eps(), 9.99999975e-06f);
  auto arena = small_arena();
  auto out = bn->forward(*arena, Tensor::borrowed(&x, {1, 1, 1, 1}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->data()[0], 2.0f);
}

// The in-place pass (the convolution blocks' path) must give forward's bits, and with ReLU folded
// in, forward then relu_inplace's bits: odd planes for the vector tails, negative zeros, NaN.
TEST(BatchNorm2d, InPlaceEqualsForwardThenReluBitForBit) {
  const std::vector<uint64_t> shapes[] = {{1, 3, 1, 1}, {2, 4, 3, 5}, {1, 64, 1, 32}, {1, 5, 1, 17}, {1, 2, 3, 3}};
  for (const auto& shape : shapes) {
    const uint64_t C = shape[1];
    BnParams p(C, 5);
    p.beta[0] = 0.0f;  // x = -0.0 then maps to (-0.0 * scale) + 0.0
    auto rec = p.record();
    auto bn = BatchNorm2d::create(rec, C);
    ASSERT_TRUE(bn.ok()) << bn.error().message();
    auto x = random_vector(product(shape), 9, -3.0f, 3.0f);
    x[0] = -0.0f;
    x.back() = std::numeric_limits<float>::quiet_NaN();
    for (bool relu : {false, true}) {
      const std::string what = std::to_string(C) + " channels" + (relu ? " + ReLU" : "");
      auto arena = small_arena();
      // Forward works on its own copy, so x still holds the original values for the in-place run
      // and for the second turn of the relu loop.
      std::vector<float> ref_in = x;
      auto want = bn->forward(*arena, Tensor::borrowed(ref_in.data(), shape));
      ASSERT_TRUE(want.ok()) << what;
      if (relu) relu_inplace(*want);
      std::vector<float> got = x;
      Tensor t = Tensor::borrowed(got.data(), shape);
      // A failed ASSERT inside the lambda leaves the lambda, not the test, so the byte comparison
      // below would still run and report.
      EXPECT_EQ(count_blocking_calls([&] { ASSERT_TRUE(bn->forward_inplace(t, relu).ok()) << what; }), 0) << what;
      ASSERT_EQ(want->numel(), got.size()) << what;
      // Bytes are compared because == would call -0.0 and 0.0 equal and would reject a matching
      // NaN.
      EXPECT_EQ(std::memcmp(want->data(), got.data(), got.size() * sizeof(float)), 0) << what;
    }
  }
  // A strided map is refused and left as it was.
  BnParams p(2, 5);
  auto rec = p.record();
  auto bn = BatchNorm2d::create(rec, 2);
  std::vector<float> buf(16, 1.0f);
  // The last element sits at 8 + 4 + 2 = 14, inside the 16 values held. The refusal must therefore
  // come from the innermost stride of 2, not from the bounds.
  const uint64_t shape[4] = {1, 2, 2, 2}, strides[4] = {16, 8, 4, 2};
  Tensor t = Tensor::borrowed(buf.data(), buf.size(), 4, shape, strides);
  EXPECT_FALSE(bn->forward_inplace(t, true).ok());
  EXPECT_EQ(buf, std::vector<float>(16, 1.0f));
}

TEST(BatchNorm1d, ForwardAgainstReference) {
  const BnCase cases[] = {
      {"rows, channel is the column", {4, 8}, 1e-5f},
      {"sequence, channel in the middle", {2, 8, 5}, 1e-5f},
      {"single sample sequence", {1, 3, 17}, 1e-3f},
  };
  for (const auto& c : cases) {
    for (Layout layout : kAllLayouts) {
      const std::string what = std::string(c.name) + " / " + layout_name(layout);
      const uint64_t C = c.shape[1];
      BnParams p(C, 31);
      auto rec = p.record();
      auto bn = BatchNorm1d::create(rec, C, c.eps);
      ASSERT_TRUE(bn.ok()) << bn.error().message();
      auto arena = small_arena();
      poison_arena(*arena);
      const auto x = random_vector(product(c.shape), 41, -3.0f, 3.0f);
      auto in = make_input(*arena, c.shape, x, layout);
      Result<Tensor> out = Error();
      EXPECT_EQ(count_blocking_calls([&] { out = bn->forward(*arena, std::move(in.tensor)); }), 0) << what;
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().message();
      EXPECT_EQ(arena->stack.used_bytes(), 0u) << what;
      ASSERT_EQ(std::vector<uint64_t>(out->shape().begin(), out->shape().end()), c.shape) << what;
      // Two-dimensional rows have one value per channel. With {4, 8}, element 10 belongs to
      // channel 10 % 8 = 2; with {2, 8, 5}, element 43 gives 43 / 5 = 8 and so channel 0 of the
      // second sample.
      const uint64_t inner = c.shape.size() == 2 ? 1 : c.shape[2];
      std::vector<double> want(x.size());
      for (size_t i = 0; i < x.size(); ++i) want[i] = p.apply((i / inner) % C, x[i], c.eps);
      expect_close(to_vector(out.value()), want, 1e-5, what.c_str());
      out->release();
      EXPECT_EQ(arena->heap.used_bytes(), 0u) << what;
    }
  }
}

TEST(BatchNorm, ForwardFailures) {
  BnParams p(4, 1);
  auto rec = p.record();
  auto bn1 = BatchNorm1d::create(rec, 4);
  auto bn2 = BatchNorm2d::create(rec, 4);
  ASSERT_TRUE(bn1.ok() && bn2.ok());
  auto arena = small_arena();
  // These 120 values cover every shape tried below, the largest being 60, so a refusal cannot be
  // blamed on short storage.
  auto x = random_vector(2 * 5 * 4 * 3, 2);

  auto r = bn1->forward(*arena, Tensor::borrowed(x.data(), {1, 4, 2, 3}));
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message(), "internal error: entered unreachable code: input rank is checked above");
  r = bn1->forward(*arena, Tensor::borrowed(x.data(), {8}));
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message(), "internal error: entered unreachable code: input rank is checked above");
  // Not four-dimensional, and more channels than parameters: refused, nothing read out of bounds.
  EXPECT_FALSE(bn2->forward(*arena, Tensor::borrowed(x.data(), {4, 2, 3})).ok());
  EXPECT_FALSE(bn2->forward(*arena, Tensor::borrowed(x.data(), {1, 5, 4, 3})).ok());
  EXPECT_FALSE(bn1->forward(*arena, Tensor::borrowed(x.data(), {2, 5})).ok());
  // A span that claims more than the tensor holds.
  const uint64_t s[4] = {1, 4, 2, 3}, st[4] = {24, 6, 3, 1};
  // The last element is at 3 · 6 + 1 · 3 + 2 · 1 = 23, which needs 24 values where the tensor
  // claims 23.
  EXPECT_FALSE(bn2->forward(*arena, Tensor::borrowed(x.data(), 23, 4, s, st)).ok());
  EXPECT_EQ(arena->heap.used_bytes(), 0u);
  EXPECT_EQ(arena->stack.used_bytes(), 0u);
}

TEST(BatchNorm, ConstructionRefusesMisfitParameters) {
  std::vector<float> four(4, 1.0f), three(3, 1.0f), strided(8, 1.0f);
  // Shape and stride arrays have four entries, with the used ones at the end. Four values at
  // stride 2 lie at 0, 2, 4 and 6 and so address 7 elements: a length of 6 is refused below and a
  // length of 7 accepted.
  const uint64_t s2[4] = {1, 1, 1, 4}, st2[4] = {8, 8, 8, 2};
  struct Case {
    const char* name;
    int which;  // 0 weight, 1 bias, 2 mean, 3 var
    Tensor bad;
    const char* message_part;
  };
  Case cases[] = {
      {"short weight", 0, Tensor::borrowed(three.data(), {3}), "batch norm weight holds 3 values"},
      {"short running variance", 3, Tensor::borrowed(three.data(), {3}), "batch norm running variance holds 3"},
      {"2-D bias", 1, Tensor::borrowed(four.data(), {2, 2}), "batch norm bias holds 4 values (innermost extent 2)"},
      {"mean span past its len", 2, Tensor::borrowed(strided.data(), 6, 1, s2, st2), "running mean addresses 7"},
  };
  for (auto& c : cases) {
    BatchNorm2dParams rec{Tensor::borrowed(four.data(), {4}), Tensor::borrowed(four.data(), {4}),
                          Tensor::borrowed(four.data(), {4}), Tensor::borrowed(four.data(), {4})};
    // The order of these pointers has to match the numbering of Case::which. The other three
    // parameters stay valid, so the message can be tied to the replaced one.
    Tensor* slots[] = {&rec.weight, &rec.bias, &rec.running_mean, &rec.running_var};
    *slots[c.which] = c.bad.borrow();
    auto r1 = BatchNorm1d::create(rec, 4);
    auto r2 = BatchNorm2d::create(rec, 4);
    ASSERT_FALSE(r1.ok()) << c.name;
    ASSERT_FALSE(r2.ok()) << c.name;
    EXPECT_NE(std::string(r2.error().message()).find(c.message_part), std::string::npos)
        << c.name << ": " << r2.error().message();
  }
  // A strided vector whose values are all addressable is accepted and read at c · stride.
  BnParams p(4, 3);
  std::vector<float> wide(8, 0.0f);
  // The gaps stay zero, so a layer that ignored the stride would read 0 as the scale factor of
  // channel 1 and miss the expected value.
  for (int c = 0; c < 4; ++c) wide[2 * c] = p.gamma[c];
  auto rec = p.record();
  rec.weight = Tensor::borrowed(wide.data(), 7, 1, s2, st2);
  auto bn = BatchNorm2d::create(rec, 4);
  ASSERT_TRUE(bn.ok()) << bn.error().message();
  auto arena = small_arena();
  std::vector<float> x = random_vector(4, 9);
  auto out = bn->forward(*arena, Tensor::borrowed(x.data(), {1, 4, 1, 1}));
  ASSERT_TRUE(out.ok());
  std::vector<double> want(4);
  for (int c = 0; c < 4; ++c) want[c] = p.apply(c, x[c], 1e-5);
  expect_close(to_vector(out.value()), want, 1e-5);
}

// Constants no pass could compute with are refused when the layer is built, not met as NaN on
// every pass: an epsilon that is negative or not a number, a variance plus epsilon that is not
// positive, a scale or shift that overflows. A zero variance with a positive epsilon is fine.
TEST(BatchNorm, ConstructionRefusesConstantsThatGiveNoNumber) {
  // With zero variance the divisor is sqrt(1e-5), so gamma grows about 316 times. 1e38 then
  // exceeds the float range as a scale, while 1e19 gives a finite scale near 3.2e21 that overflows
  // once multiplied by a mean of 1e19. With a mean of 1 the same gamma stays finite and is
  // accepted.
  struct Case {
    const char* name;
    float gamma, mean, var, eps;
    const char* message_part;  // nullptr: accepted
  } cases[] = {
      {"negative variance", 1.0f, 0.0f, -0.01f, 1e-5f, "running variance -0.01 plus epsilon 1e-05 is not positive"},
      {"zero variance and epsilon", 1.0f, 0.0f, 0.0f, 0.0f, "is not positive"},
      {"negative epsilon", 1.0f, 0.0f, 1.0f, -1e-5f, "epsilon -1e-05 is not a non-negative number"},
      {"NaN epsilon", 1.0f, 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), "not a non-negative number"},
      {"scale overflows", 1e38f, 0.0f, 0.0f, 1e-5f, "overflows"},
      {"shift overflows", 1e19f, 1e19f, 0.0f, 1e-5f, "overflows"},
      {"zero variance", 1e19f, 1.0f, 0.0f, 1e-5f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These defaults are harmless and only channel 2 is changed, so a check that looked at the
    // first channel alone would miss the bad value.
    std::vector<float> gamma(4, 1.0f), beta(4, 0.0f), mean(4, 0.0f), var(4, 1.0f);
    gamma[2] = c.gamma;
    mean[2] = c.mean;
    var[2] = c.var;
    BatchNorm2dParams rec{Tensor::borrowed(gamma.data(), {4}), Tensor::borrowed(beta.data(), {4}),
                          Tensor::borrowed(mean.data(), {4}), Tensor::borrowed(var.data(), {4})};
    auto r1 = BatchNorm1d::create(rec, 4, c.eps);
    auto r2 = BatchNorm2d::create(rec, 4, c.eps);
    if (c.message_part == nullptr) {
      EXPECT_TRUE(r1.ok() && r2.ok());
      continue;
    }
    ASSERT_FALSE(r1.ok());
    ASSERT_FALSE(r2.ok());
    EXPECT_NE(std::string(r2.error().message()).find(c.message_part), std::string::npos) << r2.error().message();
  }
}

}  // namespace
}  // namespace murel
