#include "murel/kernels/sgemm.h"

#include <gtest/gtest.h>

#include "murel/arena.h"
#include "murel/hardware.h"
#include "murel/layers/linear.h"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace murel::kernels {
namespace {

// RowPadded (unit column stride, rows apart by more than their width) is not in kLayouts.
enum class Layout { Row, Col, RowGapped, ColGapped, Reversed, RowPadded };
constexpr Layout kLayouts[] = {Layout::Row, Layout::Col, Layout::RowGapped, Layout::ColGapped,
                               Layout::Reversed};

const char* name(Layout l) {
  switch (l) {
    case Layout::Row: return "row";
    case Layout::Col: return "col";
    case Layout::RowGapped: return "row-gapped";
    case Layout::ColGapped: return "col-gapped";
    case Layout::Reversed: return "reversed";
    case Layout::RowPadded: return "row-padded";
  }
  return "?";
}

// A rows x cols matrix placed in a buffer in one of the layouts; unused slots hold NaN.
struct Mat {
  uint64_t rows, cols;
  int64_t rs = 0, cs = 0, origin = 0;
  std::vector<float> buf;

  Mat(uint64_t r, uint64_t c, Layout l) : rows(r), cols(c) {
    const int64_t R = static_cast<int64_t>(r), C = static_cast<int64_t>(c);
    switch (l) {
      case Layout::Row: rs = C; cs = 1; break;
      case Layout::Col: rs = 1; cs = R; break;
      case Layout::RowGapped: rs = 2 * C + 3; cs = 2; break;
      case Layout::ColGapped: rs = 2; cs = 2 * R + 1; break;
      case Layout::Reversed: rs = -C; cs = -1; break;
      case Layout::RowPadded: rs = C + 3; cs = 1; break;
    }
    int64_t lo = 0, hi = 0;
    for (int64_t corner : {int64_t{0}, (R - 1) * rs, (C - 1) * cs, (R - 1) * rs + (C - 1) * cs}) {
      lo = std::min(lo, corner);
      hi = std::max(hi, corner);
    }
    origin = -lo;
    buf.assign(static_cast<size_t>(hi - lo + 1), std::numeric_limits<float>::quiet_NaN());
  }
  float* data() { return buf.data() + origin; }
  float& at(uint64_t i, uint64_t j) { return data()[static_cast<int64_t>(i) * rs + static_cast<int64_t>(j) * cs]; }
  size_t slot(uint64_t i, uint64_t j) const {
    return static_cast<size_t>(origin + static_cast<int64_t>(i) * rs + static_cast<int64_t>(j) * cs);
  }
};

struct Problem {
  uint64_t m, k, n;
  std::vector<float> a, b;         // logical values, row-major
  std::vector<double> ref, bound;  // exact product and an error bound per element

  Problem(uint64_t m_, uint64_t k_, uint64_t n_) : m(m_), k(k_), n(n_) {
    std::mt19937 rng(static_cast<uint32_t>(m * 1000003 + k * 1009 + n));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    a.resize(m * k);
    b.resize(k * n);
    for (float& x : a) x = dist(rng);
    for (float& x : b) x = dist(rng);
    ref.assign(m * n, 0.0);
    bound.assign(m * n, 0.0);
    for (uint64_t i = 0; i < m; ++i) {
      for (uint64_t p = 0; p < k; ++p) {
        const double aip = a[i * k + p];
        for (uint64_t j = 0; j < n; ++j) {
          ref[i * n + j] += aip * b[p * n + j];
          bound[i * n + j] += std::fabs(aip * b[p * n + j]);
        }
      }
    }
    // Worst-case float accumulation error, for any summation order.
    for (double& e : bound) e = e * static_cast<double>(k + 2) * std::numeric_limits<float>::epsilon() + 1e-30;
  }
};

// Packing space for the products run here, as an arena would hold it.
float* scratch() {
  static const AlignedBlock block = std::move(AlignedBlock::allocate(kSgemmScratchFloats, sizeof(float))).value();
  return block.floats();
}

// Runs one product with the given layouts and checks every element of C and that C's gaps stay NaN.
void check(const Problem& pr, SimdLevel level, Layout la, Layout lb, Layout lc) {
  SCOPED_TRACE(std::string("A ") + name(la) + ", B " + name(lb) + ", C " + name(lc) + ", m " +
               std::to_string(pr.m) + " k " + std::to_string(pr.k) + " n " + std::to_string(pr.n));
  Mat a(pr.m, pr.k, la), b(pr.k, pr.n, lb), c(pr.m, pr.n, lc);
  for (uint64_t i = 0; i < pr.m; ++i)
    for (uint64_t p = 0; p < pr.k; ++p) a.at(i, p) = pr.a[i * pr.k + p];
  for (uint64_t p = 0; p < pr.k; ++p)
    for (uint64_t j = 0; j < pr.n; ++j) b.at(p, j) = pr.b[p * pr.n + j];

  sgemm(level, scratch(), pr.m, pr.k, pr.n, a.data(), a.rs, a.cs, b.data(), b.rs, b.cs, c.data(), c.rs, c.cs);

  std::vector<bool> is_element(c.buf.size(), false);
  int failures = 0;
  for (uint64_t i = 0; i < pr.m; ++i) {
    for (uint64_t j = 0; j < pr.n; ++j) {
      is_element[c.slot(i, j)] = true;
      const double want = pr.ref[i * pr.n + j];
      const double got = c.at(i, j);
      if (!(std::fabs(got - want) <= pr.bound[i * pr.n + j]) && ++failures <= 5) {
        ADD_FAILURE() << "C(" << i << ", " << j << ") = " << got << ", want " << want;
      }
    }
  }
  for (size_t s = 0; s < c.buf.size(); ++s) {
    if (!is_element[s] && !std::isnan(c.buf[s]) && ++failures <= 5) ADD_FAILURE() << "gap " << s << " written";
  }
  EXPECT_EQ(failures, 0);
}

class SgemmLevel : public ::testing::TestWithParam<SimdLevel> {
 protected:
  void SetUp() override {
    if (!Hardware::host().runs(GetParam())) GTEST_SKIP() << "this processor cannot run the build";
  }
};

TEST_P(SgemmLevel, EveryLayoutOnEdgeShapes) {
  // Few-row paths (either orientation, B contiguous by rows or columns, strided A), the packed path with
  // partial tiles, several k blocks and several row/column blocks.
  const uint64_t shapes[][3] = {
      {1, 1, 1},   {1, 5, 3},     {2, 3, 4},   {3, 17, 37}, {4, 33, 19},   {1, 40, 130}, {2, 19, 71},
      {1, 37, 8},  {5, 4, 2},     {37, 11, 3}, {5, 7, 5},   {7, 300, 5},   {33, 9, 13},  {4, 1100, 3},
      {100, 260, 61}, {31, 513, 50}, {1, 6, 120}, {4, 5, 186}, {2, 3, 250},
  };
  for (const auto& sh : shapes) {
    const Problem pr(sh[0], sh[1], sh[2]);
    for (Layout la : kLayouts)
      for (Layout lb : kLayouts)
        for (Layout lc : kLayouts) check(pr, GetParam(), la, lb, lc);
  }
}

TEST_P(SgemmLevel, NetworkShapes) {
  // Per-hop Linear/GRU products and an im2col convolution, in the layouts the layers hand over.
  const uint64_t shapes[][3] = {{1, 256, 768}, {1, 512, 768}, {1, 1024, 256}, {4, 257, 64}, {64, 576, 3200}};
  for (const auto& sh : shapes) {
    const Problem pr(sh[0], sh[1], sh[2]);
    check(pr, GetParam(), Layout::Row, Layout::Row, Layout::Row);  // weight stored [in, out]
    check(pr, GetParam(), Layout::Row, Layout::Col, Layout::Row);  // weight stored [out, in], transposed view
    check(pr, GetParam(), Layout::Col, Layout::Col, Layout::Col);  // the product handed over transposed
  }
}

TEST_P(SgemmLevel, EmptyInnerDimensionWritesZeros) {
  Mat c(3, 5, Layout::RowGapped);
  const float dummy = 1.0f;
  sgemm(GetParam(), scratch(), 3, 0, 5, &dummy, 0, 1, &dummy, 5, 1, c.data(), c.rs, c.cs);
  for (uint64_t i = 0; i < 3; ++i)
    for (uint64_t j = 0; j < 5; ++j) EXPECT_EQ(c.at(i, j), 0.0f);
  // No rows or no columns: nothing to write, nothing read.
  sgemm(GetParam(), scratch(), 0, 4, 5, nullptr, 4, 1, nullptr, 5, 1, nullptr, 5, 1);
  sgemm(GetParam(), scratch(), 3, 4, 0, nullptr, 4, 1, nullptr, 0, 1, nullptr, 0, 1);
}

TEST_P(SgemmLevel, NonFiniteInputsPropagateOnlyWhereTheyBelong) {
  // Zero padding inside the packed tiles must not turn an infinity into NaN in a real element.
  const uint64_t m = 35, k = 9, n = 14;
  Problem pr(m, k, n);
  Mat a(m, k, Layout::Row), b(k, n, Layout::Row), c(m, n, Layout::Col);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t p = 0; p < k; ++p) a.at(i, p) = pr.a[i * k + p];
  for (uint64_t p = 0; p < k; ++p)
    for (uint64_t j = 0; j < n; ++j) b.at(p, j) = pr.b[p * n + j];
  b.at(2, n - 1) = std::numeric_limits<float>::infinity();
  a.at(m - 1, 4) = std::numeric_limits<float>::infinity();
  sgemm(GetParam(), scratch(), m, k, n, a.data(), a.rs, a.cs, b.data(), b.rs, b.cs, c.data(), c.rs, c.cs);
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      const bool touched = j == n - 1 || i == m - 1;
      if (!touched) EXPECT_TRUE(std::isfinite(c.at(i, j))) << i << ", " << j;
      else EXPECT_FALSE(std::isfinite(c.at(i, j))) << i << ", " << j;
    }
  }
}

TEST_P(SgemmLevel, ManyRowsEqualTheSingleProductBitForBit) {
  // Row counts around the row block (every remainder), column counts on and off the vector width,
  // depths up to the packed depth block; A and C in any layout, B with contiguous columns.
  const uint64_t shapes[][3] = {{5, 7, 5},    {7, 64, 16},  {8, 1, 8},     {9, 3, 17},    {15, 64, 8},
                                {16, 33, 47}, {17, 256, 96}, {23, 64, 33}, {64, 64, 32},  {64, 64, 96},
                                {65, 200, 5}, {128, 64, 48}, {13, 30, 256}, {31, 2, 129}};
  for (const auto& sh : shapes) {
    const Problem pr(sh[0], sh[1], sh[2]);
    for (Layout la : {Layout::Row, Layout::Col, Layout::Reversed})
      for (Layout lb : {Layout::Row, Layout::RowPadded})
        for (Layout lc : {Layout::Row, Layout::Col, Layout::ColGapped}) {
          SCOPED_TRACE(std::string("A ") + name(la) + ", B " + name(lb) + ", C " + name(lc) + ", m " +
                       std::to_string(pr.m) + " k " + std::to_string(pr.k) + " n " + std::to_string(pr.n));
          Mat a(pr.m, pr.k, la), b(pr.k, pr.n, lb), want(pr.m, pr.n, lc), got(pr.m, pr.n, lc);
          for (uint64_t i = 0; i < pr.m; ++i)
            for (uint64_t p = 0; p < pr.k; ++p) a.at(i, p) = pr.a[i * pr.k + p];
          for (uint64_t p = 0; p < pr.k; ++p)
            for (uint64_t j = 0; j < pr.n; ++j) b.at(p, j) = pr.b[p * pr.n + j];
          sgemm(GetParam(), scratch(), pr.m, pr.k, pr.n, a.data(), a.rs, a.cs, b.data(), b.rs, b.cs, want.data(),
                want.rs, want.cs);
          sgemm_many_rows(GetParam(), pr.m, pr.k, pr.n, a.data(), a.rs, a.cs, b.data(), b.rs, got.data(), got.rs,
                          got.cs);
          ASSERT_EQ(got.buf.size(), want.buf.size());
          // Same bits everywhere, the unused slots (NaN in both) included.
          EXPECT_EQ(std::memcmp(got.buf.data(), want.buf.data(), got.buf.size() * sizeof(float)), 0);
        }
  }
}

TEST_P(SgemmLevel, FinishedManyRowsEqualTheProductThenItsPass) {
  // The bias, a norm's scale and shift and the clamp folded into the stores give what the passes
  // after the product give, bit for bit: every row-block remainder, partial column vectors, C through the spill (column
  // layouts), bias rows that push sums across zero, and the empty depth.
  const uint64_t shapes[][3] = {{5, 7, 5}, {9, 3, 17}, {15, 64, 8}, {23, 64, 33}, {64, 64, 96}, {10, 10, 96}, {6, 0, 7}};
  for (const auto& sh : shapes) {
    const Problem pr(sh[0], sh[1], sh[2]);
    std::vector<float> bias(pr.m), norm(2 * pr.m);
    for (uint64_t i = 0; i < pr.m; ++i) bias[i] = (i % 3 == 0) ? 0.0f : (i % 2 ? 0.75f : -0.5f) * float(i % 5);
    for (uint64_t i = 0; i < pr.m; ++i) {
      norm[2 * i] = 0.6f + 0.37f * float(i % 7);  // scale
      norm[2 * i + 1] = 0.3f - 0.11f * float(i % 5);  // shift
    }
    // Modes: bias and ReLU, bias alone, ReLU alone, bias, norm and ReLU, norm alone.
    for (Layout lc : {Layout::Row, Layout::Col, Layout::ColGapped})
      for (int mode = 0; mode < 5; ++mode) {
        const bool relu = mode != 1 && mode != 4;
        const float* bp = mode == 2 || mode == 4 ? nullptr : bias.data();
        const float* np = mode >= 3 ? norm.data() : nullptr;
        SCOPED_TRACE(std::string("C ") + name(lc) + ", mode " + std::to_string(mode) + ", m " + std::to_string(pr.m) +
                     " k " + std::to_string(pr.k) + " n " + std::to_string(pr.n));
        Mat a(pr.m, pr.k, Layout::Row), b(pr.k, pr.n, Layout::Row), want(pr.m, pr.n, lc), got(pr.m, pr.n, lc);
        for (uint64_t i = 0; i < pr.m; ++i)
          for (uint64_t p = 0; p < pr.k; ++p) a.at(i, p) = pr.a[i * pr.k + p];
        for (uint64_t p = 0; p < pr.k; ++p)
          for (uint64_t j = 0; j < pr.n; ++j) b.at(p, j) = pr.b[p * pr.n + j];
        sgemm_many_rows(GetParam(), pr.m, pr.k, pr.n, a.data(), a.rs, a.cs, b.data(), b.rs, want.data(), want.rs,
                        want.cs);
        for (uint64_t i = 0; i < pr.m; ++i)
          for (uint64_t j = 0; j < pr.n; ++j) {
            float v = want.at(i, j);
            if (bp) v = v + bp[i];
            if (np) v = v * np[2 * i] + np[2 * i + 1];
            want.at(i, j) = relu ? (v > 0.0f ? v : 0.0f) : v;
          }
        sgemm_many_rows_finished(GetParam(), pr.m, pr.k, pr.n, a.data(), a.rs, a.cs, b.data(), b.rs, got.data(),
                                 got.rs, got.cs, bp, relu, np);
        EXPECT_EQ(std::memcmp(got.buf.data(), want.buf.data(), got.buf.size() * sizeof(float)), 0);
      }
  }
}

// `count` windows of `len` values of one longer line made of `values` repeated, window p starting
// 3p / 2 in (scattered and overlapping, as a convolution's shifted rows are), and the same windows
// laid out one after another.
struct Windows {
  std::vector<float> line;
  std::vector<const float*> starts;
  std::vector<float> packed;
};

Windows windows(const std::vector<float>& values, uint64_t count, uint64_t len) {
  Windows w;
  w.line.resize(count * 2 + len);
  for (size_t i = 0; i < w.line.size(); ++i) w.line[i] = values[i % values.size()];
  w.starts.resize(count);
  w.packed.resize(count * len);
  for (uint64_t p = 0; p < count; ++p) {
    w.starts[p] = w.line.data() + 3 * p / 2;
    std::copy(w.starts[p], w.starts[p] + len, w.packed.data() + p * len);
  }
  return w;
}

TEST_P(SgemmLevel, RowsFromATableEqualTheContiguousProduct) {
  // B's rows read through a table of row starts (scattered, overlapping) give what the same rows
  // laid out one after another give, bit for bit, with and without the finish; one to a few rows
  // also match sgemm itself.
  const uint64_t shapes[][3] = {{1, 192, 32}, {3, 9, 17}, {8, 9, 32}, {64, 9, 32}, {13, 100, 5}};
  for (const auto& sh : shapes) {
    const Problem pr(sh[0], sh[1], sh[2]);
    SCOPED_TRACE("m " + std::to_string(pr.m) + " k " + std::to_string(pr.k) + " n " + std::to_string(pr.n));
    // Row p of B is window p.
    const Windows w = windows(pr.b, pr.k, pr.n);
    const std::vector<const float*>& rows = w.starts;
    const std::vector<float>& b = w.packed;
    std::vector<float> bias(pr.m);
    for (uint64_t i = 0; i < pr.m; ++i) bias[i] = 0.25f * float(i % 4) - 0.4f;
    for (int mode = 0; mode < 2; ++mode) {
      const float* bp = mode ? bias.data() : nullptr;
      std::vector<float> want(pr.m * pr.n), got(pr.m * pr.n, 7.0f);
      sgemm_many_rows_finished(GetParam(), pr.m, pr.k, pr.n, pr.a.data(), pr.k, 1, b.data(), pr.n, want.data(), pr.n, 1,
                               bp, mode == 1);
      sgemm_rows_finished(GetParam(), pr.m, pr.k, pr.n, pr.a.data(), pr.k, 1, rows.data(), got.data(), pr.n, bp,
                          mode == 1);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "mode " << mode;
      if (mode == 0 && pr.m <= 4) {
        std::vector<float> plain(pr.m * pr.n);
        sgemm(GetParam(), scratch(), pr.m, pr.k, pr.n, pr.a.data(), pr.k, 1, b.data(), pr.n, 1, plain.data(), pr.n, 1);
        EXPECT_EQ(std::memcmp(got.data(), plain.data(), got.size() * sizeof(float)), 0);
      }
    }
  }
}

TEST_P(SgemmLevel, ColumnsOfAFromATableEqualTheContiguousProduct) {
  // A's columns read through a table of starts (overlapping windows of one line, as a convolution's
  // shifted rows are) give, bit for bit, what sgemm gives with the same columns laid out one after
  // another: shapes across the packed kernel's row, column and depth blocks and their edges, C
  // with contiguous columns as the convolutions store it, and C with contiguous rows.
  const uint64_t shapes[][3] = {{5, 9, 5}, {48, 300, 8}, {430, 864, 96}, {97, 257, 65}};
  for (const auto& sh : shapes) {
    const Problem pr(sh[0], sh[1], sh[2]);
    SCOPED_TRACE("m " + std::to_string(pr.m) + " k " + std::to_string(pr.k) + " n " + std::to_string(pr.n));
    // Column p of A is window p; packed, A is column-major.
    const Windows w = windows(pr.a, pr.k, pr.m);
    const std::vector<const float*>& cols = w.starts;
    const std::vector<float>& a = w.packed;
    for (const bool column_major : {true, false}) {
      SCOPED_TRACE(column_major ? "C by columns" : "C by rows");
      const int64_t rsc = column_major ? 1 : int64_t(pr.n), csc = column_major ? int64_t(pr.m) : 1;
      std::vector<float> want(pr.m * pr.n), got(pr.m * pr.n, 7.0f);
      sgemm(GetParam(), scratch(), pr.m, pr.k, pr.n, a.data(), 1, int64_t(pr.m), pr.b.data(), int64_t(pr.n), 1,
            want.data(), 1, int64_t(pr.m));
      sgemm_a_columns(GetParam(), scratch(), pr.m, pr.k, pr.n, cols.data(), pr.b.data(), int64_t(pr.n), 1, got.data(),
                      rsc, csc);
      for (uint64_t i = 0; i < pr.m; ++i)
        for (uint64_t j = 0; j < pr.n; ++j)
          ASSERT_EQ(got[i * rsc + j * csc], want[i + j * pr.m]) << "C(" << i << ", " << j << ")";
    }
  }
}

// The build's multiply-add: fused on the AVX2 and AVX-512 builds, a rounded product then a rounded
// sum on the portable one.
float madd(SimdLevel level, float a, float b, float c) {
  if (level == SimdLevel::Avx2Fma || level == SimdLevel::Avx512) return std::fma(a, b, c);
  const float prod = a * b;
  return prod + c;
}

TEST_P(SgemmLevel, OneRowIsSummedInOrderFromZero) {
  // A row times a matrix (the per-hop GRU and linear layers): every output is the chain
  // ((0 + a0 b0) + a1 b1) + ... in the build's multiply-add, bit for bit, whichever path runs: the
  // row stream for wide contiguous C, the register strips for narrow or strided C. Depths around the
  // stream's eight- and four-row passes, widths around its column vectors, padded B rows and strided A.
  const uint64_t shapes[][2] = {{256, 768}, {7, 130}, {13, 129}, {3, 200}, {1, 300},
                                {258, 57},  {9, 1000}, {4, 17},   {23, 160}};
  for (const auto& sh : shapes) {
    const Problem pr(1, sh[0], sh[1]);
    std::vector<float> want(pr.n);
    for (uint64_t j = 0; j < pr.n; ++j) {
      float acc = 0.0f;
      for (uint64_t p = 0; p < pr.k; ++p) acc = madd(GetParam(), pr.a[p], pr.b[p * pr.n + j], acc);
      want[j] = acc;
    }
    for (Layout la : {Layout::Row, Layout::ColGapped})
      for (Layout lb : {Layout::Row, Layout::RowPadded})
        for (Layout lc : {Layout::Row, Layout::ColGapped}) {
          SCOPED_TRACE(std::string("A ") + name(la) + ", B " + name(lb) + ", C " + name(lc) + ", k " +
                       std::to_string(pr.k) + " n " + std::to_string(pr.n));
          Mat a(1, pr.k, la), b(pr.k, pr.n, lb), c(1, pr.n, lc);
          for (uint64_t p = 0; p < pr.k; ++p) a.at(0, p) = pr.a[p];
          for (uint64_t p = 0; p < pr.k; ++p)
            for (uint64_t j = 0; j < pr.n; ++j) b.at(p, j) = pr.b[p * pr.n + j];
          sgemm(GetParam(), scratch(), 1, pr.k, pr.n, a.data(), a.rs, a.cs, b.data(), b.rs, b.cs, c.data(), c.rs, c.cs);
          int failures = 0;
          for (uint64_t j = 0; j < pr.n; ++j) {
            if (std::memcmp(&c.at(0, j), &want[j], sizeof(float)) != 0 && ++failures <= 5) {
              ADD_FAILURE() << "C(0, " << j << ") = " << c.at(0, j) << ", want " << want[j];
            }
          }
          size_t written = 0;
          for (float v : c.buf) written += !std::isnan(v);
          EXPECT_EQ(written, pr.n) << "a gap of C was written";
        }
  }
}

TEST_P(SgemmLevel, GroupsEqualEachGroupsOwnProduct) {
  // A grouped layer's groups in one call give, bit for bit, what sgemm gives each group alone: the
  // network's group shapes, partial last vectors, more groups than run side by side (and fewer),
  // depth 1; nothing written past the last group.
  const uint64_t shapes[][3] = {{32, 96, 16}, {16, 32, 16}, {16, 16, 32}, {16, 16, 60}, {8, 64, 32}, {3, 5, 5},
                                {9, 7, 17},   {1, 1, 5},    {13, 3, 33},  {2, 4, 130},  {7, 2, 6}};
  for (const auto& sh : shapes) {
    const uint64_t groups = sh[0], k = sh[1], n = sh[2];
    SCOPED_TRACE("groups " + std::to_string(groups) + " k " + std::to_string(k) + " n " + std::to_string(n));
    const Problem pr(groups, k, groups * n);  // rows: the groups' inputs; B: the groups' matrices
    const std::vector<float>& x = pr.a;
    const std::vector<float>& w = pr.b;
    std::vector<float> want(groups * n + 8, std::numeric_limits<float>::quiet_NaN()), got(want);
    for (uint64_t g = 0; g < groups; ++g) {
      sgemm(GetParam(), scratch(), 1, k, n, x.data() + g * k, static_cast<int64_t>(k), 1, w.data() + g * k * n,
            static_cast<int64_t>(n), 1, want.data() + g * n, static_cast<int64_t>(n), 1);
    }
    sgemm_groups(GetParam(), groups, k, n, x.data(), w.data(), got.data());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  }
}

TEST_P(SgemmLevel, SkippingZeroInputsEqualsTheFullProduct) {
  // Rows of zero inputs (+0 and -0) left out give sgemm's bits: a rectified input (40% zeros), all
  // zeros, none, zero rows in B, widths on both sides of the row stream; and the inputs that must
  // take the full path: a tiny input whose fused product rounds to -0, which a later zero term would
  // turn into +0.
  struct Case {
    uint64_t k, n;
    int zeros;  // 0: none, 1: 40% (both signs), 2: all (both signs)
  };
  const Case cases[] = {{256, 768, 1}, {256, 768, 0}, {256, 768, 2}, {37, 130, 1}, {13, 40, 1}, {9, 1000, 1},
                        {3, 17, 2},    {300, 5, 1}};
  for (const Case& cs : cases) {
    SCOPED_TRACE("k " + std::to_string(cs.k) + " n " + std::to_string(cs.n) + " zeros " + std::to_string(cs.zeros));
    Problem pr(1, cs.k, cs.n);
    std::mt19937 rng(static_cast<uint32_t>(cs.k * 31 + cs.n));
    for (uint64_t p = 0; p < cs.k; ++p) {
      const bool zero = cs.zeros == 2 || (cs.zeros == 1 && rng() % 5 < 2);
      if (zero) pr.a[p] = rng() % 2 ? 0.0f : -0.0f;
    }
    for (uint64_t p = 0; p < cs.k; p += 7) pr.b[p * cs.n + p % cs.n] = 0.0f;  // zero weights
    for (uint64_t j = 0; j < cs.n; j += 5) pr.b[(cs.k / 2) * cs.n + j] = -0.0f;
    ASSERT_TRUE(sgemm_skips_zero_inputs(pr.b.data(), cs.k, cs.n, static_cast<int64_t>(cs.n), 1));
    std::vector<float> want(cs.n), got(cs.n + 4, std::numeric_limits<float>::quiet_NaN());
    sgemm(GetParam(), scratch(), 1, cs.k, cs.n, pr.a.data(), static_cast<int64_t>(cs.k), 1, pr.b.data(),
          static_cast<int64_t>(cs.n), 1, want.data(), static_cast<int64_t>(cs.n), 1);
    sgemm_skipping_zero_inputs(GetParam(), cs.k, cs.n, pr.a.data(), 1, pr.b.data(), static_cast<int64_t>(cs.n),
                               got.data());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), cs.n * sizeof(float)), 0);
    for (uint64_t j = cs.n; j < got.size(); ++j) EXPECT_TRUE(std::isnan(got[j])) << "written past C";
  }
  // -1e-38 x 1e-15 rounds to -0 in a fused sum; the zero input after it adds +0 x 1 = +0, which
  // makes the sum +0: that input row takes the full path and the outputs keep their signs of zero.
  const float a[3] = {-1e-38f, 0.0f, 0.0f};
  float b[3 * 17];
  for (int j = 0; j < 3 * 17; ++j) b[j] = j < 17 ? 1e-15f : 1.0f;
  ASSERT_TRUE(sgemm_skips_zero_inputs(b, 3, 17, 17, 1));
  float want[17], got[17];
  sgemm(GetParam(), scratch(), 1, 3, 17, a, 3, 1, b, 17, 1, want, 17, 1);
  sgemm_skipping_zero_inputs(GetParam(), 3, 17, a, 1, b, 17, got);
  EXPECT_EQ(std::memcmp(got, want, sizeof want), 0);
}

TEST(Sgemm, OnlyFiniteWeightsOfModerateSizeAllowSkipping) {
  // 0 x inf is NaN and a weight below 2^-52 could round a product to -0: either keeps every row read.
  std::vector<float> w(4 * 6, 0.5f);
  EXPECT_TRUE(sgemm_skips_zero_inputs(w.data(), 4, 6, 6, 1));
  EXPECT_FALSE(sgemm_skips_zero_inputs(w.data(), 4, 6, 1, 4)) << "columns must be contiguous";
  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN(), 1e-17f, -1e-40f}) {
    std::vector<float> v = w;
    v[3 * 6 + 5] = bad;
    EXPECT_FALSE(sgemm_skips_zero_inputs(v.data(), 4, 6, 6, 1)) << bad;
  }
  // Outside the matrix (the padding of its rows) nothing is read.
  std::vector<float> padded(4 * 8, std::numeric_limits<float>::quiet_NaN());
  for (int p = 0; p < 4; ++p)
    for (int j = 0; j < 6; ++j) padded[p * 8 + j] = j == 2 ? 0.0f : 0.25f;
  EXPECT_TRUE(sgemm_skips_zero_inputs(padded.data(), 4, 6, 8, 1));
}

INSTANTIATE_TEST_SUITE_P(Builds, SgemmLevel,
                         ::testing::Values(SimdLevel::Scalar, SimdLevel::Avx2Fma, SimdLevel::Avx512),
                         [](const ::testing::TestParamInfo<SimdLevel>& info) {
                           switch (info.param) {
                             case SimdLevel::Avx2Fma: return std::string("Avx2Fma");
                             case SimdLevel::Avx512: return std::string("Avx512");
                             default: return std::string("Portable");
                           }
                         });

TEST(Sgemm, NarrowKernelEqualsTheManyRowsKernel) {
  // A read transposed, vectors along C's rows: bit for bit what the AVX-512 many-rows kernel gives
  // (its sums and its finish) for maps of 5 to 8 columns.
  if (!Hardware::host().runs(SimdLevel::Avx512)) GTEST_SKIP() << "no AVX-512 here";
  const uint64_t shapes[][3] = {{16, 1, 8}, {64, 64, 8}, {32, 256, 5}, {48, 9, 7}, {64, 100, 6}};
  for (const auto& sh : shapes) {
    const Problem pr(sh[0], sh[1], sh[2]);
    std::vector<float> at(pr.m * pr.k), bias(pr.m);
    for (uint64_t i = 0; i < pr.m; ++i)
      for (uint64_t p = 0; p < pr.k; ++p) at[p * pr.m + i] = pr.a[i * pr.k + p];
    for (uint64_t i = 0; i < pr.m; ++i) bias[i] = 0.2f * float(i % 5) - 0.4f;
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE("m " + std::to_string(pr.m) + " k " + std::to_string(pr.k) + " n " + std::to_string(pr.n) +
                   " mode " + std::to_string(mode));
      const float* bp = mode == 2 ? nullptr : bias.data();
      const bool relu = mode != 1;
      std::vector<float> want(pr.m * pr.n), got(pr.m * pr.n, 5.0f);
      sgemm_many_rows_finished(SimdLevel::Avx512, pr.m, pr.k, pr.n, pr.a.data(), pr.k, 1, pr.b.data(), pr.n,
                               want.data(), pr.n, 1, bp, relu);
      sgemm_narrow_finished_avx512(pr.m, pr.k, pr.n, at.data(), pr.b.data(), got.data(), bp, relu);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    }
  }
}

TEST(Sgemm, DispatchUsesARunnableBuild) {
  const Hardware& host = Hardware::host();
  EXPECT_TRUE(host.runs(host.sgemm()));
  EXPECT_TRUE(host.runs(SimdLevel::Scalar));
  const Problem pr(3, 70, 45);
  std::vector<float> a(pr.a.begin(), pr.a.end()), b(pr.b.begin(), pr.b.end()), c(3 * 45);
  auto arena = Arena::create(0, 0, 0);
  ASSERT_TRUE(arena.ok());
  Tensor tc = Tensor::borrowed(c.data(), {3, 45});
  ASSERT_TRUE(matmul(**arena, Tensor::borrowed(a.data(), {3, 70}), Tensor::borrowed(b.data(), {70, 45}), tc).ok());
  std::vector<float> expect(3 * 45);
  sgemm(host.sgemm(), scratch(), 3, 70, 45, a.data(), 70, 1, b.data(), 45, 1, expect.data(), 45, 1);
  EXPECT_EQ(c, expect);
}

}  // namespace
}  // namespace murel::kernels
