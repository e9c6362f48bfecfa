/*
 * Checks the tensor copy, permute, transpose, pad, concat and shape operations on small inputs
 * whose results can be worked out by hand. Most sources are borrowed tensors over a buffer in
 * which each element equals its own position, so a value in a result tells which source element
 * landed there. Results go to the heap or the stack of an arena that the fixture creates for each
 * test. They are then read through their strides into a flat vector, or picked out at a computed
 * offset. Comparisons are exact, since values are moved and never computed on.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "murel/ops.h"

namespace murel {
namespace {

// GoogleTest builds a new fixture object for each test, so no test sees allocations left by
// another.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Arena::create(0, 1 << 20, 1 << 20);
    // A fatal failure here keeps the test body from running, so the tests may use arena without
    // checking it.
    ASSERT_TRUE(a.ok());
    arena = std::move(a).value();
  }
  std::unique_ptr<Arena> arena;
};

// Each element equals its index. The largest buffer here has 4900 elements, and floats hold such
// integers exactly.
std::vector<float> iota(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// Reads the elements through the tensor's strides, so a strided view and a contiguous tensor can
// be compared as plain lists.
std::vector<float> values(const Tensor& t) {
  std::vector<float> v;
  for_each_offset(t, [&](uint64_t o) { v.push_back(t.data()[o]); });
  return v;
}

TEST_F(OpsTest, CopyFromStridedViewAndCountMismatch) {
  auto buf = iota(24);
  // Three rows of four with a row stride of 8, so elements 4 to 7 of each row of the buffer are
  // gaps the copy must skip. The extent of 20 reaches just past the last element: 2 * 8 + 3 + 1.
  const uint64_t shape[4] = {1, 1, 3, 4}, strides[4] = {24, 24, 8, 1};
  Tensor src = Tensor::borrowed(buf.data(), 20, 2, shape, strides);
  auto dst = arena->heap.alloc_tensor({3, 4});
  ASSERT_TRUE(dst.ok());
  ASSERT_TRUE(copy_from(dst.value(), src).ok());
  EXPECT_EQ(values(dst.value()), (std::vector<float>{0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19}));
  // Nine places for twelve elements: the copy has to be refused.
  auto small = arena->heap.alloc_tensor({3, 3});
  ASSERT_TRUE(small.ok());
  EXPECT_FALSE(copy_from(small.value(), src).ok());  // never truncates
}

TEST_F(OpsTest, CopyBetweenTwoStridedViews) {
  auto a = iota(24);
  std::vector<float> b(24, -1.0f);
  Tensor ta = Tensor::borrowed(a.data(), {4, 6});
  Tensor tb = Tensor::borrowed(b.data(), {6, 4});
  // Rows 1 and 2, columns 0 to 2 of the 4x6 buffer: offsets 6, 7, 8, 12, 13, 14.
  auto va = ta.view({{1, 3}, {0, 3}});  // [2,3] stride 6
  auto vb = tb.view({{0, 3}, {1, 3}});  // [3,2] stride 4
  ASSERT_TRUE(va.ok() && vb.ok());
  // The shapes differ, [2,3] into [3,2], but both hold six elements, which are paired in walk
  // order. Column 0 of the target lies outside the view, so b[0] keeps its -1.
  ASSERT_TRUE(copy_from(vb.value(), va.value()).ok());
  EXPECT_EQ(values(vb.value()), (std::vector<float>{6, 7, 8, 12, 13, 14}));
  EXPECT_EQ(b[0], -1.0f);
}

// Fast permutation loops against the general strided walk on the same data.
TEST_F(OpsTest, PermuteFastPathsMatchGeneralWalk) {
  auto buf = iota(2 * 3 * 4 * 5);
  Tensor src = Tensor::borrowed(buf.data(), {2, 3, 4, 5});
  const std::array<uint64_t, 4> perms[] = {{0, 1, 3, 2}, {0, 2, 3, 1}, {0, 3, 1, 2}, {3, 2, 1, 0}, {1, 0, 2, 3}};
  for (const auto& p : perms) {
    auto fast = permute_in_heap(arena->heap, src, p);
    ASSERT_TRUE(fast.ok()) << fast.error().message();
    // A non-contiguous source of identical values forces the general walk.
    std::vector<float> wide(2 * 3 * 4 * 10, 0.0f);
    Tensor wt = Tensor::borrowed(wide.data(), {2, 3, 4, 10});
    auto wv = wt.view({kAll, kAll, kAll, {0, 5}});
    ASSERT_TRUE(wv.ok());
    ASSERT_TRUE(copy_from(wv.value(), src).ok());
    auto slow = permute_in_stack(arena->stack, wv.value(), p);
    ASSERT_TRUE(slow.ok());
    EXPECT_EQ(values(fast.value()), values(slow.value()));
    const uint64_t* s = src.shape4();
    for (int a = 0; a < 4; ++a) EXPECT_EQ(fast->shape4()[a], s[p[a]]);
    // Spot-check the index rule: result(i) = src(j) with j[p[a]] = i[a].
    const uint64_t i[4] = {1, 1, 1, 1};
    uint64_t j[4];
    for (int a = 0; a < 4; ++a) j[p[a]] = i[a];
    const uint64_t* fs = fast->strides4();
    // With index 1 on each axis, j is all ones too, so the source offset is 60 + 20 + 5 + 1 = 86
    // for each permutation, while the result's offset follows its own strides.
    EXPECT_EQ(fast->data()[i[0] * fs[0] + i[1] * fs[1] + i[2] * fs[2] + i[3] * fs[3]],
              buf[j[0] * 60 + j[1] * 20 + j[2] * 5 + j[3]]);
  }
}

TEST_F(OpsTest, Permute3dFastPath) {
  auto buf = iota(2 * 3 * 4);
  Tensor src = Tensor::borrowed(buf.data(), {2, 3, 4});
  auto dst = arena->heap.alloc_tensor({2, 4, 3});
  ASSERT_TRUE(dst.ok());
  // Swaps the last two axes: source [a, b, c] with strides 12, 4, 1 lands at [a, c, b] with
  // strides 12, 3, 1.
  const uint64_t perm[3] = {0, 2, 1};
  ASSERT_TRUE(permute_copy(src, dst.value(), perm, 3).ok());
  for (uint64_t a = 0; a < 2; ++a)
    for (uint64_t b = 0; b < 3; ++b)
      for (uint64_t c = 0; c < 4; ++c) EXPECT_EQ(dst->data()[a * 12 + c * 3 + b], buf[a * 12 + b * 4 + c]);
  // A permutation of zero axes is refused.
  EXPECT_FALSE(permute_copy(src, dst.value(), perm, 0).ok());
  EXPECT_FALSE(permute_in_stack(arena->stack, src, {0, 2, 1, 3}).ok());  // needs 4-D
}

TEST_F(OpsTest, TransposeTiledMatchesGeneral) {
  for (auto [r, c] : {std::pair<uint64_t, uint64_t>{100, 3}, {3, 100}, {70, 70}, {5, 7}}) {
    auto buf = iota(r * c);
    Tensor src = Tensor::borrowed(buf.data(), {r, c});
    auto a = transpose(arena->stack, src, 0, 1);
    // Swapping axes 1 and 0 is the same transpose as 0 and 1, so both calls must give equal
    // values.
    auto b = transpose(arena->stack, src, 1, 0);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->dim(0), c);
    EXPECT_EQ(values(a.value()), values(b.value()));
    // Result [1, 2] is source [2, 1]. For 100x3 that is offset 102 in the result and 7 in the
    // source.
    EXPECT_EQ(a->data()[1 * r + 2], buf[2 * c + 1]);
  }
  auto buf = iota(24);
  auto bad = transposed_shape(Tensor::borrowed(buf.data(), {4, 6}).shape(), 1, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_STREQ(bad.error().message(), "dim1 and dim2 must be different");
}

TEST_F(OpsTest, Transpose3dOuterDims) {
  auto buf = iota(2 * 3 * 4);
  Tensor src = Tensor::borrowed(buf.data(), {2, 3, 4});
  // The result is [4, 3, 2], with strides 6, 2, 1.
  auto t = transpose(arena->stack, src, 0, 2);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->dim(0), 4u);
  EXPECT_EQ(t->dim(2), 2u);
  // result[k, j, i] = src[i, j, k]
  EXPECT_EQ(t->data()[3 * 6 + 2 * 2 + 1], buf[1 * 12 + 2 * 4 + 3]);
}

TEST_F(OpsTest, PadTable) {
  const float src_vals[6] = {1, 2, 3, 4, 5, 6};
  struct Case {
    Padding p;
    uint64_t rows, cols;
    std::vector<float> expect;
  } cases[] = {
      {{1, 1, 0, 0}, 2, 5, {0, 1, 2, 3, 0, 0, 4, 5, 6, 0}},
      {{0, 0, 1, 1}, 4, 3, {0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0}},
      {{2, 0, 0, 0}, 2, 5, {0, 0, 1, 2, 3, 0, 0, 4, 5, 6}},
      {{0, 1, 1, 0}, 3, 4, {0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0}},
  };
  for (const auto& c : cases) {
    Tensor src = Tensor::borrowed(const_cast<float*>(src_vals), {2, 3});
    auto out = pad(arena->stack, src, c.p);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->dim(0), c.rows);
    EXPECT_EQ(out->dim(1), c.cols);
    EXPECT_EQ(values(out.value()), c.expect);
  }
}

TEST_F(OpsTest, ConcatInnerAndOuter) {
  auto a = iota(6), b = iota(10);
  for (auto& x : b) x += 100;
  // Axis -1 is the last one, so each result row is three values of a followed by five of b.
  auto r = concat(arena->stack, Tensor::borrowed(a.data(), {1, 2, 3}), Tensor::borrowed(b.data(), {1, 2, 5}), -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dim(2), 8u);
  EXPECT_EQ(values(r.value()), (std::vector<float>{0, 1, 2, 100, 101, 102, 103, 104, 3, 4, 5, 105, 106, 107, 108, 109}));
  auto c = iota(12);
  // Joined on axis 1, the second input follows the first whole: its values 0 and 11 sit at offsets
  // 6 and 17.
  auto r2 = concat(arena->stack, Tensor::borrowed(a.data(), {1, 2, 3}), Tensor::borrowed(c.data(), {1, 4, 3}), 1);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->dim(1), 6u);
  EXPECT_EQ(r2->data()[6], 0.0f);
  EXPECT_EQ(r2->data()[17], 11.0f);
  // The sizes differ on axis 2, which is not the joined one, so the call must fail.
  EXPECT_FALSE(concat(arena->stack, Tensor::borrowed(a.data(), {1, 2, 3}), Tensor::borrowed(c.data(), {1, 3, 4}), 1).ok());
}

TEST_F(OpsTest, InPlaceShapeChanges) {
  auto buf = iota(120);
  Tensor t = Tensor::borrowed(buf.data(), {2, 3, 4, 5});
  // The last two axes merge, 4 * 5 = 20, and the four-slot shape is filled with a leading 1.
  ASSERT_TRUE(flatten(t).ok());
  EXPECT_EQ(t.ndim(), 3u);
  const uint64_t fs[4] = {1, 2, 3, 20}, fst[4] = {120, 60, 20, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.shape4()[i], fs[i]);
    EXPECT_EQ(t.strides4()[i], fst[i]);
  }
  Tensor r = Tensor::borrowed(buf.data(), {24});
  // The -1 is worked out from the element count: 24 / (1 * 4 * 3) = 2.
  ASSERT_TRUE(reshape(r, {1, -1, 4, 3}).ok());
  EXPECT_EQ(r.dim(1), 2u);
  auto e1 = reshape(r, {1, -1, 4, -1});
  ASSERT_FALSE(e1.ok());
  EXPECT_STREQ(e1.error().message(), "Cannot have multiple wildcards in reshape");
  auto e2 = reshape(r, {1, -2, 4, 3});
  ASSERT_FALSE(e2.ok());
  EXPECT_STREQ(e2.error().message(), "Invalid reshape input");
  EXPECT_FALSE(reshape(r, {0, -1, 4, 3}).ok());

  Tensor u = Tensor::borrowed(buf.data(), {6, 20});
  ASSERT_TRUE(unsqueeze(u, 0).ok());
  EXPECT_EQ(u.ndim(), 3u);
  EXPECT_EQ(u.dim(0), 1u);
  ASSERT_TRUE(squeeze(u, 0).ok());
  EXPECT_EQ(u.ndim(), 2u);
  Tensor c = Tensor::borrowed(buf.data(), {2, 3, 20});
  ASSERT_TRUE(unsqueeze(c, 1).ok());
  EXPECT_EQ(c.dim(0), 2u);
  EXPECT_EQ(c.dim(1), 1u);
  EXPECT_EQ(c.dim(2), 3u);
  Tensor s = Tensor::borrowed(buf.data(), {6, 20, 1});
  ASSERT_TRUE(squeeze(s, -1).ok());
  EXPECT_EQ(s.dim(1), 20u);
}

}  // namespace
}  // namespace murel
