/*
 * Checks a tensor that keeps four-entry shape and stride arrays over float storage. The tests
 * follow it from a shape to right-aligned strides, from index ranges to a view on the same memory,
 * and from a view to a packed copy made by to_owned. The tensors start out borrowing a local
 * buffer, so that buffer has to outlive them and their views.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "murel/ops.h"
#include "murel/tensor.h"

namespace murel {
namespace {

TEST(Tensor, OneDimensionalLayout) {
  float buf[7] = {};
  Tensor t = Tensor::borrowed(buf, {7});
  EXPECT_EQ(t.ndim(), 1u);
  // Missing leading dimensions become 1 on the left, and their strides equal the whole span, 7 * 1
  // = 7.
  const uint64_t shape[4] = {1, 1, 1, 7}, strides[4] = {7, 7, 7, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.shape4()[i], shape[i]);
    EXPECT_EQ(t.strides4()[i], strides[i]);
  }
  EXPECT_TRUE(t.is_contiguous());
}

TEST(Tensor, ViewOfColumnBlock) {
  std::vector<float> buf(24);
  for (int i = 0; i < 24; ++i) buf[i] = float(i);
  Tensor t = Tensor::borrowed(buf.data(), {4, 6});
  auto v = t.view({kAll, {2, 5}});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->shape4()[2], 4u);
  EXPECT_EQ(v->shape4()[3], 3u);
  EXPECT_EQ(v->data(), buf.data() + 2);
  // The length is the span from first to last element reached, 3 * 6 + 2 + 1 = 21, although the
  // view selects only 12 elements.
  EXPECT_EQ(v->len(), 21u);
  EXPECT_EQ(v->strides4()[0], 24u);
  EXPECT_EQ(v->strides4()[2], 6u);
  EXPECT_FALSE(v->is_contiguous());
  EXPECT_EQ(v->kind(), AllocationKind::Borrowed);
}

// Negative bounds count back from the extent of 10: -3..-1 becomes 7..9, so first is 7 and the
// size 2. An empty range is accepted, a reversed one is not.
TEST(Tensor, ViewBoundsTable) {
  const uint64_t shape[1] = {10}, strides[1] = {1};
  struct Case {
    Range r;
    bool ok;
    uint64_t first, size;
  } cases[] = {
      {{-1, kOpenEnd}, true, 9, 1},
      {{-3, -1}, true, 7, 2},
      {{0, kOpenEnd}, true, 0, 10},
      {{4, 4}, true, 4, 0},
      {{0, 11}, false, 0, 0},   // past the extent
      {{-11, 2}, false, 0, 0},  // before the start
      {{5, 3}, false, 0, 0},    // reversed
  };
  for (const auto& c : cases) {
    const Range rs[1] = {c.r};
    auto vb = view_bounds(rs, 1, shape, strides);
    ASSERT_EQ(vb.ok(), c.ok) << c.r.start << ".." << c.r.end;
    if (c.ok) {
      EXPECT_EQ(vb->first, c.first);
      EXPECT_EQ(vb->shape[3], c.size);
    }
  }
}

TEST(Tensor, ViewOutsideParentSpanFails) {
  std::vector<float> buf(24);
  // A parent whose len is shorter than its shape addresses: the view span check must catch it.
  const uint64_t shape[4] = {1, 1, 4, 6}, strides[4] = {24, 24, 6, 1};
  Tensor t = Tensor::borrowed(buf.data(), 20, 2, shape, strides);
  // Row 3 reaches element 3 * 6 + 5 = 23, beyond the 20 available. Rows 0 to 2 end at 2 * 6 + 5 =
  // 17 and fit.
  EXPECT_FALSE(t.view({{3, 4}, kAll}).ok());
  EXPECT_TRUE(t.view({{0, 3}, kAll}).ok());
}

TEST(Tensor, ToOwnedOfStridedView) {
  std::vector<float> buf(24);
  for (int i = 0; i < 24; ++i) buf[i] = float(i);
  Tensor t = Tensor::borrowed(buf.data(), {4, 6});
  auto v = t.view({kAll, {2, 5}});
  ASSERT_TRUE(v.ok());
  auto o = v->to_owned();
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->kind(), AllocationKind::Owned);
  EXPECT_TRUE(o->is_contiguous());
  const float expect[12] = {2, 3, 4, 8, 9, 10, 14, 15, 16, 20, 21, 22};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(o->data()[i], expect[i]);
  buf[2] = -1;  // the copy is independent
  EXPECT_EQ(o->data()[0], 2.0f);
}

TEST(Tensor, ToOwnedEmptyAndOverflow) {
  float b = 0;
  auto e = Tensor::borrowed(&b, {0, 5}).to_owned();
  ASSERT_TRUE(e.ok());
  // An empty copy succeeds with null data, so a null pointer alone does not mean failure.
  EXPECT_EQ(e->data(), nullptr);
  // The element count is 2^80, too large for 64 bits. Zero strides map each index to offset 0, so
  // one float can back this shape.
  const uint64_t shape[4] = {1u << 20, 1u << 20, 1u << 20, 1u << 20}, strides[4] = {0, 0, 0, 0};
  auto big = Tensor::borrowed(&b, 1, 4, shape, strides).to_owned();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind(), ErrorKind::CapacityOverflow);
}

TEST(Tensor, MoveTransfersOwnership) {
  float b[4] = {1, 2, 3, 4};
  auto o = Tensor::borrowed(b, {4}).to_owned();
  ASSERT_TRUE(o.ok());
  Tensor a = std::move(o).value();
  Tensor c = std::move(a);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(c.data()[3], 4.0f);
}

}  // namespace
}  // namespace murel
