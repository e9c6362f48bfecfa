/*
 * Checks the element-wise activations and the in-place addition, against fixed values and against
 * the same operation on a contiguous copy. The tensors borrow memory that the tests own, so
 * results are read back from the tests' own floats and vectors after the call. Column views of a
 * wider matrix exercise strided access, where the floats between the viewed columns must keep
 * their values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "murel/ops.h"

namespace murel {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The tensor borrows the address of the by-value parameter, so the activation overwrites the local
// x and the caller's value stays as it was.
float apply1(Activation a, float x) {
  Tensor t = Tensor::borrowed(&x, {1});
  apply_activation(t, a, Hardware::host());
  return x;
}

// LeakyReLU has a negative slope of 0.01, so -2 gives -0.02. GELU(1) is the exact form; the tanh
// approximation would be off by about 1.5e-4 and fail the 1e-6 tolerance. ReLU must turn NaN into
// 0.
TEST(Activation, ValueTable) {
  struct Case {
    Activation a;
    float x, y;
  } cases[] = {
      {Activation::ReLU, -1.5f, 0.0f},      {Activation::ReLU, 2.0f, 2.0f},
      {Activation::ReLU, kNaN, 0.0f},       {Activation::LeakyReLU, -2.0f, -0.02f},
      {Activation::LeakyReLU, 3.0f, 3.0f},  {Activation::LeakyReLU, 0.0f, 0.0f},
      {Activation::GELU, 0.0f, 0.0f},       {Activation::GELU, 1.0f, 0.8413447f},
      {Activation::Sigmoid, -100.0f, 0.0f}, {Activation::Sigmoid, 0.0f, 0.5f},
      {Activation::Tanh, 0.0f, 0.0f},       {Activation::Tanh, 1.0f, 0.7615942f},
      {Activation::Tanh, 100.0f, 1.0f},     {Activation::Tanh, -100.0f, -1.0f},
      {Activation::SiLU, 2.0f, 2.0f / (1.0f + std::exp(-2.0f))},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(apply1(c.a, c.x), c.y, 1e-6f) << activation_name(c.a) << "(" << c.x << ")";
  }
  // An expected NaN cannot sit in the table, because EXPECT_NEAR fails on a NaN difference.
  EXPECT_TRUE(std::isnan(apply1(Activation::LeakyReLU, kNaN)));
  const float silu = apply1(Activation::SiLU, -100.0f);
  EXPECT_EQ(silu, 0.0f);
  // EXPECT_EQ treats -0 and 0 as equal, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(silu));
  const float odd = 0.12345678f;
  const float lin = apply1(Activation::Linear, odd);
  EXPECT_EQ(std::memcmp(&lin, &odd, 4), 0);
}

TEST(Activation, StridedViewTouchesOnlyItsElementsAndMatchesContiguous) {
  const Activation all[] = {Activation::ReLU, Activation::LeakyReLU, Activation::GELU, Activation::Sigmoid,
                            Activation::SiLU, Activation::Tanh};
  for (Activation a : all) {
    std::vector<float> m(4 * 6), col(4 * 3);
    // Values between -4 and 4 reach both sides of the activations that branch at zero.
    for (size_t i = 0; i < m.size(); ++i) m[i] = std::sin(float(i)) * 4.0f;
    const std::vector<float> orig = m;
    Tensor t = Tensor::borrowed(m.data(), {4, 6});
    // The range is half-open: columns 2, 3 and 4, with a step of six floats from row to row.
    auto v = t.view({kAll, {2, 5}});
    ASSERT_TRUE(v.ok());
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c) col[r * 3 + c] = orig[r * 6 + 2 + c];
    Tensor ct = Tensor::borrowed(col.data(), {4, 3});
    apply_activation(v.value(), a, Hardware::host());
    apply_activation(ct, a, Hardware::host());
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 6; ++c) {
        const float got = m[r * 6 + c];
        if (c >= 2 && c < 5) {
          // Matrix column c is column c - 2 of the copy. Comparing bits demands the same rounding
          // with and without a stride.
          EXPECT_EQ(std::memcmp(&got, &col[r * 3 + c - 2], 4), 0) << activation_name(a);
        } else {
          EXPECT_EQ(got, orig[r * 6 + c]);
        }
      }
  }
}

TEST(Activation, AddInplace) {
  std::vector<float> a = {1, 2, 3, 4, 5}, b = {10, 20, 30, 40, 50};
  Tensor ta = Tensor::borrowed(a.data(), {5});
  Tensor tb = Tensor::borrowed(b.data(), {5});
  ASSERT_TRUE(add_inplace(ta, tb).ok());
  EXPECT_EQ(a, (std::vector<float>{11, 22, 33, 44, 55}));

  std::vector<float> m(12, 1.0f), n = {1, 2, 3, 4, 5, 6};
  Tensor tm = Tensor::borrowed(m.data(), {2, 6});
  auto v = tm.view({kAll, {0, 3}});
  ASSERT_TRUE(v.ok());
  Tensor tn = Tensor::borrowed(n.data(), {2, 3});
  ASSERT_TRUE(add_inplace(v.value(), tn).ok());
  // The second row of n, 4 5 6, lands on m[6] to m[8]; columns 3 to 5 keep their 1.
  EXPECT_EQ(m, (std::vector<float>{2, 3, 4, 1, 1, 1, 5, 6, 7, 1, 1, 1}));
}

// Operands of different shapes, contiguous or strided, more or fewer elements or the same count
// laid out otherwise, are refused and leave the target as it was.
TEST(Activation, AddInplaceRefusesOperandsOfAnotherShape) {
  struct Case {
    const char* name;
    std::vector<uint64_t> a, b;
    bool strided_target;  // a column view of a wider matrix
  } cases[] = {
      {"fewer elements added", {5}, {7}, false},
      {"more elements added", {7}, {5}, false},
      {"same count, other shape", {2, 6}, {3, 4}, false},
      {"transposed shape", {2, 3}, {3, 2}, false},
      {"strided target, short operand", {2, 3}, {2, 2}, true},
      {"strided target, long operand", {2, 3}, {2, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 64 floats exceed the largest shape used here, so a stray write just past the target still
    // lands in storage and is caught by the last check.
    std::vector<float> storage(64, 1.0f), other(64, 5.0f);
    Tensor target = Tensor::borrowed(storage.data(), c.a);
    if (c.strided_target) {
      // The parent is twice as wide as the target: {2, 3} becomes columns 0 to 2 of a {2, 6}
      // matrix, so its rows are not adjacent.
      auto v = Tensor::borrowed(storage.data(), {c.a[0], c.a[1] * 2}).view({kAll, {0, static_cast<int64_t>(c.a[1])}});
      ASSERT_TRUE(v.ok());
      target = std::move(v).value();
    }
    Tensor operand = Tensor::borrowed(other.data(), c.b);
    const Status s = add_inplace(target, operand);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Shape);
    EXPECT_NE(std::string(s.error().message()).find("the shapes differ"), std::string::npos) << s.error().message();
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](float x) { return x == 1.0f; }));
  }
}

}  // namespace
}  // namespace murel
