/*
 * Checks matmul and the Linear layer built for the same kind of product, using ref_matmul as the
 * reference and, for row blocking, a direct sgemm call. Destinations start as NaN where the test
 * supplies them, so an element that is never written fails the comparison. Linear is exercised in
 * two ways: forward takes its input by move and returns a heap tensor, while forward_2d writes
 * into a view the caller provides. Mismatched shapes have to come back as errors.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "murel/kernels/sgemm.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"
#include "../test_util.h"

namespace murel {
namespace {

using namespace murel::testing;

TEST(Matmul, RowAndColumnMajorDestinationsAndTransposedWeight) {
  // All three sizes are zero: the products here write to destinations the test owns, so no tensor
  // is allocated from the arena.
  auto arena = make_arena(0, 0, 0);
  const size_t M = 2, K = 3, N = 4;
  auto a = random_vector(M * K, 1), b = random_vector(K * N, 2);
  const auto want = ref_matmul(a, b, M, K, N);
  Tensor ta = Tensor::borrowed(a.data(), {M, K});
  Tensor tb = Tensor::borrowed(b.data(), {K, N});

  auto row = nan_vector(M * N);
  Tensor tc = Tensor::borrowed(row.data(), {M, N});
  ASSERT_TRUE(matmul(*arena, ta, tb, tc).ok());
  expect_close(row, want, 1e-5);

  // Column-major destination: strides (1, M).
  auto col = nan_vector(M * N);
  // Shapes and strides are padded in front to four entries, and with two dimensions the last two
  // describe the matrix. Element (i, j) lies at i + j * M, so with M = 2 element (1, 2) is at
  // index 5.
  const uint64_t cs[4] = {1, 1, M, N}, cst[4] = {M * N, M * N, 1, M};
  Tensor tcc = Tensor::borrowed(col.data(), M * N, 2, cs, cst);
  ASSERT_TRUE(matmul(*arena, ta, tb, tcc).ok());
  // Goes through to_vector because want is in row-major order while col holds the values column by
  // column.
  expect_close(to_vector(tcc), want, 1e-5);

  // b given as the transposed view of an [N, K] row-major matrix.
  std::vector<float> bt(N * K);
  for (size_t k = 0; k < K; ++k)
    for (size_t j = 0; j < N; ++j) bt[j * K + k] = b[k * N + j];
  // Element (k, j) lies at k + j * K. With K = 3 and N = 4, element (1, 2) comes from b[6], was
  // stored in bt[7], and is found again at 1 + 2 * 3 = 7.
  const uint64_t bs[4] = {1, 1, K, N}, bst[4] = {K * N, K * N, 1, K};
  Tensor tbt = Tensor::borrowed(bt.data(), K * N, 2, bs, bst);
  auto out = nan_vector(M * N);
  Tensor to = Tensor::borrowed(out.data(), {M, N});
  ASSERT_TRUE(matmul(*arena, ta, tbt, to).ok());
  expect_close(out, want, 1e-5);
}

// matmul splits some products into 4-row products; each must equal, bit for bit, what the single
// product gives, for row counts that leave every remainder, on both sides of the depth and column
// limits, with row- and column-major destinations.
TEST(Matmul, RowBlockedProductsEqualTheSingleProduct) {
  struct Case {
    // The row counts modulo 4 are 0, 1, 2, 3, 1, 1 and 0, so each possible remainder occurs.
    uint64_t m, k, n;
  } cases[] = {{64, 64, 96}, {5, 9, 8}, {6, 64, 5}, {7, 256, 256}, {65, 257, 16}, {13, 30, 257}, {128, 64, 17}};
  auto arena = make_arena(0, 0, 0);
  for (const auto& c : cases) {
    auto a = random_vector(c.m * c.k, 3), b = random_vector(c.k * c.n, 4);
    Tensor ta = Tensor::borrowed(a.data(), {c.m, c.k});
    Tensor tb = Tensor::borrowed(b.data(), {c.k, c.n});
    for (bool column_major : {false, true}) {
      const int64_t rsc = column_major ? 1 : static_cast<int64_t>(c.n), csc = column_major ? static_cast<int64_t>(c.m) : 1;
      std::vector<float> want(c.m * c.n), got = nan_vector(c.m * c.n);
      // Uses the hardware description and scratch of the same arena as matmul below. A kernel
      // chosen for another instruction set could round differently and break the bitwise
      // comparison.
      kernels::sgemm(arena->hardware().sgemm(), arena->sgemm_scratch(), c.m, c.k, c.n, a.data(), static_cast<int64_t>(c.k), 1, b.data(), static_cast<int64_t>(c.n), 1,
                     want.data(), rsc, csc);
      const uint64_t shape[4] = {1, 1, c.m, c.n};
      const uint64_t strides[4] = {c.m * c.n, c.m * c.n, static_cast<uint64_t>(rsc), static_cast<uint64_t>(csc)};
      Tensor tc = Tensor::borrowed(got.data(), c.m * c.n, 2, shape, strides);
      ASSERT_TRUE(matmul(*arena, ta, tb, tc).ok());
      // Both buffers share one memory layout, so they can be compared directly as bytes, with no
      // tolerance for a different order of summation.
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << c.m << "x" << c.k << "x" << c.n << (column_major ? " column-major" : " row-major");
    }
  }
}

TEST(Matmul, ShapeMismatchIsRefused) {
  auto arena = make_arena(0, 0, 0);
  auto a = random_vector(6, 1), b = random_vector(8, 2), c = nan_vector(8);
  Tensor ta = Tensor::borrowed(a.data(), {2, 3});
  Tensor tb = Tensor::borrowed(b.data(), {2, 4});  // K mismatch
  Tensor tc = Tensor::borrowed(c.data(), {2, 4});
  EXPECT_FALSE(matmul(*arena, ta, tb, tc).ok());
  // The same six values as a one-dimensional tensor, which is not a matrix even though its data
  // would suffice.
  Tensor v = Tensor::borrowed(a.data(), {6});
  EXPECT_FALSE(matmul(*arena, v, tb, tc).ok());
}

// The last extent of shape has to be the input width F of the test; the extents before it are
// multiplied into the row count.
struct LinearCase {
  const char* name;
  std::vector<uint64_t> shape;
  bool strided;
  bool bias;
};

TEST(Linear, ForwardAgainstReference) {
  const LinearCase cases[] = {
      {"2d", {3, 16}, false, true},          {"3d", {1, 10, 16}, false, true},
      {"4d", {2, 2, 3, 16}, false, false},   {"strided 3d", {2, 3, 16}, true, true},
      {"2d strided rows", {4, 16}, true, true},
  };
  const uint64_t F = 16, O = 12;
  auto w = random_vector(F * O, 7), bias = random_vector(O, 8);
  for (const auto& c : cases) {
    auto arena = make_arena();
    LinearParams p{Tensor::borrowed(w.data(), {F, O}), std::nullopt};
    if (c.bias) p.bias = Tensor::borrowed(bias.data(), {O});
    auto lin = Linear::create(p, F, O);
    ASSERT_TRUE(lin.ok()) << lin.error().message();
    // The reference works on a flat matrix, so the outer extents collapse into rows: {2, 2, 3, 16}
    // gives 12 rows of 16.
    uint64_t rows = 1;
    for (size_t i = 0; i + 1 < c.shape.size(); ++i) rows *= c.shape[i];
    auto x = random_vector(rows * F, 9);
    // Strided inputs live in a wider buffer, every row followed by F unused (NaN) values.
    std::vector<float> store = c.strided ? nan_vector(rows * 2 * F) : x;
    Tensor input;
    if (c.strided) {
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = 0; j < F; ++j) store[r * 2 * F + j] = x[r * F + j];
      // The parent doubles the innermost extent and the view keeps its first half. For {4, 16} the
      // parent is {4, 32}, so the view has 16 columns while consecutive rows start 32 values
      // apart. Reading it as packed data would run into the NaN padding.
      std::vector<uint64_t> wide = c.shape;
      wide.back() = 2 * F;
      Tensor parent = Tensor::borrowed(store.data(), std::span<const uint64_t>(wide));
      std::vector<Range> ranges(wide.size(), kAll);
      ranges.back() = {0, int64_t(F)};
      auto v = parent.view(ranges);
      ASSERT_TRUE(v.ok());
      input = std::move(v).value();
    } else {
      input = Tensor::borrowed(store.data(), std::span<const uint64_t>(c.shape));
    }
    auto want = ref_matmul(x, w, rows, F, O);
    if (c.bias)
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = 0; j < O; ++j) want[r * O + j] += bias[j];
    // Only the tensor handle is moved; the values stay in store, which has to live until forward
    // returns.
    auto out = lin->forward(*arena, std::move(input));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->ndim(), c.shape.size()) << c.name;
    EXPECT_EQ(out->dim(-1), O);
    for (size_t i = 0; i + 1 < c.shape.size(); ++i) EXPECT_EQ(out->shape()[i], c.shape[i]) << c.name;
    EXPECT_EQ(out->kind(), AllocationKind::Heap);
    expect_close(to_vector(out.value()), want, 1e-5, c.name);
    // The arena is new for each case, so zero means that forward left nothing on the stack.
    EXPECT_EQ(arena->stack.used_bytes(), 0u) << c.name;
  }
}

TEST(Linear, ConsumesHeapInputAndRefusesMisfits) {
  auto arena = make_arena();
  const uint64_t F = 8, O = 4;
  auto w = random_vector(F * O, 3), b5 = random_vector(5, 4);
  LinearParams p{Tensor::borrowed(w.data(), {F, O}), std::nullopt};
  auto lin = Linear::create(p);
  ASSERT_TRUE(lin.ok());
  auto in = arena->heap.alloc_tensor({1, 10, F});
  ASSERT_TRUE(in.ok());
  std::fill(in->data(), in->data() + in->len(), 0.5f);
  const uint64_t before = arena->heap.used_bytes();
  auto out = lin->forward(*arena, std::move(in).value());
  ASSERT_TRUE(out.ok());
  EXPECT_LT(arena->heap.used_bytes(), before + 64 + 4 * 10 * O + 1);  // input released, output held
  // The input was moved into forward, so the output is the only tensor left to release here, and
  // zero shows that neither is still held.
  out->release();
  EXPECT_EQ(arena->heap.used_bytes(), 0u);

  // Mismatched input width never reads out of bounds.
  auto small = random_vector(3 * (F - 1), 5);
  // The buffer holds 21 values, whereas three rows of the layer's width 8 would need 24.
  auto bad = lin->forward(*arena, Tensor::borrowed(small.data(), {3, F - 1}));
  EXPECT_FALSE(bad.ok());
  // A bias that does not match the output width is refused at construction.
  LinearParams pb{Tensor::borrowed(w.data(), {F, O}), Tensor::borrowed(b5.data(), {5})};
  EXPECT_FALSE(Linear::create(pb).ok());
  // Explicit widths are checked against the weight: 9 inputs are asked for, but the weight has 8
  // rows.
  EXPECT_FALSE(Linear::create(p, F + 1, O).ok());
}

TEST(Linear, Forward2dIntoStridedViewAndDimensionMessage) {
  const uint64_t F = 5, O = 3, R = 2;
  auto w = random_vector(F * O, 11), bias = random_vector(O, 12), x = random_vector(R * F, 13);
  LinearParams p{Tensor::borrowed(w.data(), {F, O}), Tensor::borrowed(bias.data(), {O})};
  auto lin = Linear::create(p);
  ASSERT_TRUE(lin.ok());
  auto arena = make_arena(0, 0, 0);
  auto wide = nan_vector(R * 2 * O);
  Tensor parent = Tensor::borrowed(wide.data(), {R, 2 * O});
  // Selects columns 3 to 5 of a 2 by 6 buffer, so output (r, j) lands at r * 6 + 3 + j and columns
  // 0 to 2 keep their NaN.
  auto cols = parent.view({kAll, {int64_t(O), int64_t(2 * O)}});
  ASSERT_TRUE(cols.ok());
  ASSERT_TRUE(lin->forward_2d(*arena, Tensor::borrowed(x.data(), {R, F}), cols.value()).ok());
  auto want = ref_matmul(x, w, R, F, O);
  for (uint64_t r = 0; r < R; ++r)
    for (uint64_t j = 0; j < O; ++j) want[r * O + j] += bias[j];
  expect_close(to_vector(cols.value()), want, 1e-5);
  EXPECT_TRUE(std::isnan(wide[0]));  // the other columns are untouched

  // Holds the same ten values as the accepted input, so the number of dimensions alone causes the
  // refusal.
  auto r3 = lin->forward_2d(*arena, Tensor::borrowed(x.data(), {1, R, F}), cols.value());
  ASSERT_FALSE(r3.ok());
  EXPECT_STREQ(r3.error().message(), "3-dimensional inputs are not supported");
}

}  // namespace
}  // namespace murel
