// The sgemm loops, written once over a vector type V and compiled in each per-level file.
// Include only after defining V; everything here has internal linkage so that the builds compiled
// with different instruction-set flags never merge at link time.
//
// V provides: T, kWidth, zero(), set1(f), load(p), load_n(p, n), fmadd(a, b, c) = a * b + c,
// add(a, b), mul(a, b), max(a, b) = a > b ? a : b, store(p, x), store_n(p, x, n), hsum(x); *_n touch only the
// first n lanes in memory.
// kRegisters is the number of vector registers, which bounds the register blocks.
#pragma once

#include <cstdint>

#include "murel/kernels/sgemm_internal.h"

namespace murel::kernels {
namespace {

template <class I>
constexpr I min_of(I a, I b) {
  return a < b ? a : b;
}

inline const float* at(const float* p, int64_t i, int64_t rs, int64_t j, int64_t cs) {
  return p + i * rs + j * cs;
}
inline float* at(float* p, int64_t i, int64_t rs, int64_t j, int64_t cs) { return p + i * rs + j * cs; }

// Few rows, B rows contiguous: each C row is a sum of scaled B rows, vectorised along n.

// What separate passes would do to a stored sum: v = c + bias[i], v = v * scale + shift (rounded
// product, then rounded sum), then v > 0 ? v : 0.
template <class V, bool kFinish>
inline typename V::T finish(const SgemmArgs& s, int i, typename V::T r) {
  if constexpr (kFinish) {
    if (s.bias) r = V::add(r, V::set1(s.bias[i]));
    if (s.norm) r = V::add(V::mul(r, V::set1(s.norm[2 * i])), V::set1(s.norm[2 * i + 1]));
    if (s.relu) r = V::max(r, V::zero());
  }
  return r;
}

// One block of NV vectors of C columns for the M rows; the last vector holds `last` columns.
// kFinish: the stores apply s.bias and s.relu. kTable: B's rows come from s.brows.
template <class V, int M, int NV, bool kPartial, bool kFinish = false, bool kTable = false>
void axpy_block(const SgemmArgs& s, uint64_t j0, int last) {
  using T = typename V::T;
  constexpr int W = V::kWidth;
  T acc[M][NV];
#pragma GCC unroll 32
  for (int i = 0; i < M; ++i)
#pragma GCC unroll 32
    for (int v = 0; v < NV; ++v) acc[i][v] = V::zero();

  const float* brow = kTable ? nullptr : s.b + j0;
  const float* acol = s.a;
  for (uint64_t p = 0; p < s.k; ++p) {
    if constexpr (kTable) brow = s.brows[p] + j0;
    T bv[NV];
#pragma GCC unroll 32
    for (int v = 0; v < NV; ++v) {
      bv[v] = (kPartial && v == NV - 1) ? V::load_n(brow + v * W, last) : V::load(brow + v * W);
    }
#pragma GCC unroll 32
    for (int i = 0; i < M; ++i) {
      const T ai = V::set1(acol[i * s.rsa]);
#pragma GCC unroll 32
      for (int v = 0; v < NV; ++v) acc[i][v] = V::fmadd(ai, bv[v], acc[i][v]);
    }
    if constexpr (!kTable) brow += s.rsb;
    acol += s.csa;
  }

  if (s.csc == 1) {
#pragma GCC unroll 32
    for (int i = 0; i < M; ++i) {
      float* ci = s.c + i * s.rsc + j0;
#pragma GCC unroll 32
      for (int v = 0; v < NV; ++v) {
        const T r = finish<V, kFinish>(s, i, acc[i][v]);
        if (kPartial && v == NV - 1) V::store_n(ci + v * W, r, last);
        else V::store(ci + v * W, r);
      }
    }
    return;
  }
  alignas(64) float tile[M][NV * W];
#pragma GCC unroll 32
  for (int i = 0; i < M; ++i)
#pragma GCC unroll 32
    for (int v = 0; v < NV; ++v) V::store(&tile[i][v * W], finish<V, kFinish>(s, i, acc[i][v]));
  const int cols = (NV - 1) * W + (kPartial ? last : W);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < cols; ++j) *at(s.c, i, s.rsc, static_cast<int64_t>(j0) + j, s.csc) = tile[i][j];
}

template <class V, int M, int NV, bool kFinish = false, bool kTable = false>
void axpy_tail(const SgemmArgs& s, uint64_t j0, uint64_t cols) {
  constexpr int W = V::kWidth;
  if constexpr (NV > 0) {
    if (cols > static_cast<uint64_t>((NV - 1) * W)) {
      const int last = static_cast<int>(cols) - (NV - 1) * W;
      if (last == W) axpy_block<V, M, NV, false, kFinish, kTable>(s, j0, W);
      else axpy_block<V, M, NV, true, kFinish, kTable>(s, j0, last);
    } else {
      axpy_tail<V, M, NV - 1, kFinish, kTable>(s, j0, cols);
    }
  }
}

template <class V, int M, bool kFinish = false, bool kTable = false>
void axpy_rows(const SgemmArgs& s) {
  // As wide as the registers allow (M * NV sums, NV loaded B vectors, one broadcast), at most 8.
  constexpr int NV = min_of(8, (V::kRegisters - 1) / (M + 1));
  constexpr uint64_t kBlock = static_cast<uint64_t>(NV) * V::kWidth;
  uint64_t j0 = 0;
  for (; j0 + kBlock <= s.n; j0 += kBlock) axpy_block<V, M, NV, false, kFinish, kTable>(s, j0, V::kWidth);
  if (j0 < s.n) axpy_tail<V, M, NV, kFinish, kTable>(s, j0, s.n - j0);
}

// Few rows, B columns contiguous: each C element is a dot product along k.

inline constexpr uint64_t kDotChunk = 1024;

// J columns of C starting at j0 for M rows; `arows` are the M rows of A for k in [p0, p0 + kc).
template <class V, int M, int J>
void dot_block(const SgemmArgs& s, const float* const* arows, uint64_t p0, uint64_t kc, uint64_t j0,
               bool accumulate) {
  using T = typename V::T;
  constexpr int W = V::kWidth;
  T acc[M][J];
#pragma GCC unroll 32
  for (int i = 0; i < M; ++i)
#pragma GCC unroll 32
    for (int j = 0; j < J; ++j) acc[i][j] = V::zero();

  const float* bcol[J];
  for (int j = 0; j < J; ++j) bcol[j] = s.b + p0 + static_cast<int64_t>(j0 + j) * s.csb;

  uint64_t p = 0;
  for (; p + W <= kc; p += W) {
    T av[M];
#pragma GCC unroll 32
    for (int i = 0; i < M; ++i) av[i] = V::load(arows[i] + p);
#pragma GCC unroll 32
    for (int j = 0; j < J; ++j) {
      const T bv = V::load(bcol[j] + p);
#pragma GCC unroll 32
      for (int i = 0; i < M; ++i) acc[i][j] = V::fmadd(av[i], bv, acc[i][j]);
    }
  }
  if (p < kc) {
    const int rest = static_cast<int>(kc - p);
    T av[M];
#pragma GCC unroll 32
    for (int i = 0; i < M; ++i) av[i] = V::load_n(arows[i] + p, rest);
#pragma GCC unroll 32
    for (int j = 0; j < J; ++j) {
      const T bv = V::load_n(bcol[j] + p, rest);
#pragma GCC unroll 32
      for (int i = 0; i < M; ++i) acc[i][j] = V::fmadd(av[i], bv, acc[i][j]);
    }
  }
#pragma GCC unroll 32
  for (int i = 0; i < M; ++i) {
#pragma GCC unroll 32
    for (int j = 0; j < J; ++j) {
      float* cij = at(s.c, i, s.rsc, static_cast<int64_t>(j0 + j), s.csc);
      const float sum = V::hsum(acc[i][j]);
      *cij = accumulate ? *cij + sum : sum;
    }
  }
}

template <class V, int M, int J>
void dot_tail(const SgemmArgs& s, const float* const* arows, uint64_t p0, uint64_t kc, uint64_t j0,
              uint64_t cols, bool accumulate) {
  if constexpr (J > 0) {
    if (cols == J) dot_block<V, M, J>(s, arows, p0, kc, j0, accumulate);
    else dot_tail<V, M, J - 1>(s, arows, p0, kc, j0, cols, accumulate);
  }
}

template <class V, int M>
void dot_rows(const SgemmArgs& s) {
  // M * J sums, M loaded A vectors and one B vector in registers, at most 8 columns.
  constexpr int J = min_of(8, (V::kRegisters - M - 1) / M);
  // A strided along k is gathered a chunk at a time so that both operands load as vectors.
  static_assert(M * kDotChunk <= kSgemmScratchFloats);
  float (*abuf)[kDotChunk] = reinterpret_cast<float (*)[kDotChunk]>(s.scratch);
  const uint64_t chunk = s.csa == 1 ? s.k : kDotChunk;
  for (uint64_t p0 = 0; p0 < s.k; p0 += chunk) {
    const uint64_t kc = min_of(chunk, s.k - p0);
    const float* arows[M];
    for (int i = 0; i < M; ++i) {
      if (s.csa == 1) {
        arows[i] = s.a + i * s.rsa + static_cast<int64_t>(p0);
      } else {
        for (uint64_t p = 0; p < kc; ++p) abuf[i][p] = *at(s.a, i, s.rsa, static_cast<int64_t>(p0 + p), s.csa);
        arows[i] = abuf[i];
      }
    }
    const bool accumulate = p0 != 0;
    uint64_t j0 = 0;
    for (; j0 + J <= s.n; j0 += J) dot_block<V, M, J>(s, arows, p0, kc, j0, accumulate);
    if (j0 < s.n) dot_tail<V, M, J - 1>(s, arows, p0, kc, j0, s.n - j0, accumulate);
  }
}

template <class V, template <class, int> class Rows>
void for_rows(const SgemmArgs& s) {
  switch (s.m) {
    case 1: Rows<V, 1>{}(s); break;
    case 2: Rows<V, 2>{}(s); break;
    case 3: Rows<V, 3>{}(s); break;
    default: Rows<V, 4>{}(s); break;
  }
}

template <class V, int M>
struct AxpyRows {
  void operator()(const SgemmArgs& s) const { axpy_rows<V, M>(s); }
};
template <class V, int M>
struct DotRows {
  void operator()(const SgemmArgs& s) const { dot_rows<V, M>(s); }
};

// R rows of B, row r starting at row(r) with input vals[r], in that order, into C's n sums;
// `first`: C holds nothing yet. row is a callable so that evenly spaced rows stay one base and a
// stride (fewer registers than R pointers).
template <class V, int R, class Row>
void rows_pass(const Row& row, const float* vals, float* c, uint64_t n, bool first) {
  using T = typename V::T;
  constexpr int W = V::kWidth;
  constexpr int U = 2;
  T a[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) a[r] = V::set1(vals[r]);
  uint64_t j = 0;
  for (; j + U * W <= n; j += U * W) {
    T acc[U];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) acc[u] = first ? V::zero() : V::load(c + j + u * W);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int u = 0; u < U; ++u) acc[u] = V::fmadd(a[r], V::load(row(r) + j + u * W), acc[u]);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) V::store(c + j + u * W, acc[u]);
  }
  for (; j + W <= n; j += W) {
    T acc = first ? V::zero() : V::load(c + j);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc = V::fmadd(a[r], V::load(row(r) + j), acc);
    V::store(c + j, acc);
  }
  if (j < n) {
    const int last = static_cast<int>(n - j);
    T acc = first ? V::zero() : V::load_n(c + j, last);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc = V::fmadd(a[r], V::load_n(row(r) + j, last), acc);
    V::store_n(c + j, acc, last);
  }
}

// One row of A against a matrix wider than one register block (the per-hop GRU and linear
// layers): B streamed row after row, R rows per pass over C, C holding the running sums between
// passes. The weights then arrive as a few contiguous streams instead of axpy_rows' strips of a
// few lines a row apart, which the prefetchers follow less well. Each element is still summed over
// p in order from zero, one fmadd per p, exactly as axpy_rows<V, 1> sums it.
template <class V, int R>
void stream_pass(const SgemmArgs& s, uint64_t p0) {
  float vals[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) vals[r] = s.a[static_cast<int64_t>(p0 + r) * s.csa];
  const float* b = s.b + static_cast<int64_t>(p0) * s.rsb;
  const int64_t rsb = s.rsb;
  rows_pass<V, R>([b, rsb](int r) { return b + r * rsb; }, vals, s.c, s.n, p0 == 0);
}

template <class V>
void stream_rows(const SgemmArgs& s) {
  // Eight rows a pass and two column vectors a step measured fastest from L2 (a proxy for an
  // unloaded shared cache); four rows and more columns held the stores back.
  uint64_t p = 0;
  for (; p + 8 <= s.k; p += 8) stream_pass<V, 8>(s, p);
  for (; p + 4 <= s.k; p += 4) stream_pass<V, 4>(s, p);
  for (; p < s.k; ++p) stream_pass<V, 1>(s, p);
}

// Wider than axpy_rows<V, 1>'s register block: more than one strip of columns.
template <class V>
constexpr uint64_t kStreamMinCols = static_cast<uint64_t>(min_of(8, (V::kRegisters - 1) / 2)) * V::kWidth;

template <class V>
void few_rows(const SgemmArgs& s) {
  static_assert(kSgemmFewRows == 4);
  if (s.csb == 1 && s.m == 1 && s.csc == 1 && s.n > kStreamMinCols<V>) stream_rows<V>(s);
  else if (s.csb == 1) for_rows<V, AxpyRows>(s);
  else for_rows<V, DotRows>(s);
}


// One row of A (m = 1, csb == 1, csc == 1) with the rows of B whose input is zero left out; the
// dispatcher has checked B (sgemm_skips_zero_inputs). Every element equals the one sgemm forms:
// the kept terms come in the same order, and adding a zero term leaves the sum as it is. With B
// finite, 0 x w is a zero, and acc + zero is acc unless acc is a zero itself. The sum starts at
// +0, and it can only become -0 by rounding a nonzero exact result below half the smallest
// subnormal to zero: every product of an input of at least 2^-51 and a weight of at least 2^-52
// is a multiple of 2^-149, as is every float sum, so a nonzero exact result is at least the
// smallest subnormal. With those bounds (a smaller nonzero input sends the row to the full path)
// the sum is never -0 and +0 plus a zero is +0. (Without fused multiply-adds a product rounds on
// its own and +0 + -0 is +0, so the sum is never -0 either way.)
template <class V>
void skip_zero_rows(const SgemmArgs& s) {
  constexpr float kSmallestInput = 0x1p-51f;
  uint64_t zeros = 0;
  for (uint64_t p = 0; p < s.k; ++p) {
    const float v = s.a[static_cast<int64_t>(p) * s.csa];
    const float mag = v < 0.0f ? -v : v;
    if (v != 0.0f && mag < kSmallestInput) {
      few_rows<V>(s);
      return;
    }
    zeros += v == 0.0f;
  }
  // Nothing to leave out (a hidden state): the plain stream, which strides through B on its own.
  if (zeros == 0) {
    few_rows<V>(s);
    return;
  }
  const float* rows[8];
  float vals[8];
  int count = 0;
  bool first = true;
  for (uint64_t p = 0; p < s.k; ++p) {
    const float v = s.a[static_cast<int64_t>(p) * s.csa];
    if (v == 0.0f) continue;
    rows[count] = s.b + static_cast<int64_t>(p) * s.rsb;
    vals[count] = v;
    if (++count == 8) {
      rows_pass<V, 8>([&rows](int r) { return rows[r]; }, vals, s.c, s.n, first);
      first = false;
      count = 0;
    }
  }
  int done = 0;
  if (count >= 4) {
    rows_pass<V, 4>([&rows](int r) { return rows[r]; }, vals, s.c, s.n, first);
    first = false;
    done = 4;
  }
  for (; done < count; ++done) {
    rows_pass<V, 1>([&rows, done](int r) { return rows[done + r]; }, vals + done, s.c, s.n, first);
    first = false;
  }
  // Every input zero: every sum stays +0.
  if (first) {
    for (uint64_t j = 0; j < s.n; ++j) s.c[j] = 0.0f;
  }
}

// One input row per group of a grouped layer: group g's k inputs at a + g * rsa against its own
// [k, n] matrix at b + g * k * rsb (rows rsb apart, columns contiguous), its n outputs at
// c + g * rsc. Single register columns of U different strips run side by side, even across
// groups, so that narrow groups (16 to 64 outputs) keep U independent sums in flight and the
// whole layer is one call. Each element is summed over p in order from zero, one fmadd per p, as
// axpy_rows<V, 1> sums it for the group alone (n > kSgemmFewRows, where sgemm takes that path).
template <class V, int U, bool kPartial>
void group_strips(const float* const* xs, const float* const* ws, float* const* ys, uint64_t k, int64_t rsb,
                  int last) {
  using T = typename V::T;
  T acc[U];
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u) acc[u] = V::zero();
  for (uint64_t p = 0; p < k; ++p) {
    const int64_t off = static_cast<int64_t>(p) * rsb;
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
      const T w = kPartial ? V::load_n(ws[u] + off, last) : V::load(ws[u] + off);
      acc[u] = V::fmadd(V::set1(xs[u][p]), w, acc[u]);
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u) {
    if (kPartial) V::store_n(ys[u], acc[u], last);
    else V::store(ys[u], acc[u]);
  }
}

template <class V, int U, bool kPartial>
void group_strips_n(int count, const float* const* xs, const float* const* ws, float* const* ys, uint64_t k,
                    int64_t rsb, int last) {
  if constexpr (U > 0) {
    if (count == U) group_strips<V, U, kPartial>(xs, ws, ys, k, rsb, last);
    else group_strips_n<V, U - 1, kPartial>(count, xs, ws, ys, k, rsb, last);
  }
}

template <class V>
void groups(const SgemmArgs& s) {
  constexpr int W = V::kWidth;
  // Eight sums keep two FMA pipes busy; six, with their weight vectors and a broadcast, fit 16 registers.
  constexpr int U = V::kRegisters >= 32 ? 8 : 6;
  const uint64_t full = s.n / W;
  const int last = static_cast<int>(s.n % W);
  const float* xs[U];
  const float* ws[U];
  float* ys[U];
  int count = 0;
  const int64_t group_w = static_cast<int64_t>(s.k) * s.rsb;
  for (int pass = 0; pass < 2; ++pass) {
    const bool partial = pass == 1;
    if (partial && last == 0) break;
    const uint64_t strips = partial ? 1 : full;
    for (uint64_t g = 0; g < s.m; ++g) {
      for (uint64_t v = 0; v < strips; ++v) {
        const int64_t j = static_cast<int64_t>((partial ? full : v) * W);
        const int64_t gi = static_cast<int64_t>(g);
        xs[count] = s.a + gi * s.rsa;
        ws[count] = s.b + gi * group_w + j;
        ys[count] = s.c + gi * s.rsc + j;
        if (++count == U) {
          if (partial) group_strips<V, U, true>(xs, ws, ys, s.k, s.rsb, last);
          else group_strips<V, U, false>(xs, ws, ys, s.k, s.rsb, last);
          count = 0;
        }
      }
    }
    if (count > 0) {
      if (partial) group_strips_n<V, U - 1, true>(count, xs, ws, ys, s.k, s.rsb, last);
      else group_strips_n<V, U - 1, false>(count, xs, ws, ys, s.k, s.rsb, last);
      count = 0;
    }
  }
}

// Many rows, B rows contiguous (pointwise convolutions): the rows in blocks, each block as in
// axpy_rows. With 32 registers, four-row blocks of one column vector left four FMA chains waiting
// on their own latency; eight keep the FMA ports busy. With 16, eight rows would leave room for
// one column vector only, so the blocks stay at four. Each C element is summed over p in order
// either way.
template <class V>
inline constexpr int kManyRowsBlock = V::kRegisters >= 32 ? 8 : 4;

template <class V, int M, bool kFinish, bool kTable>
void rows_tail(const SgemmArgs& s) {
  if constexpr (M > 0) {
    if (s.m == M) axpy_rows<V, M, kFinish, kTable>(s);
    else rows_tail<V, M - 1, kFinish, kTable>(s);
  }
}

template <class V, bool kFinish, bool kTable>
void many_rows_blocks(const SgemmArgs& s) {
  constexpr int M = kManyRowsBlock<V>;
  SgemmArgs block = s;
  uint64_t i = 0;
  for (; i + M <= s.m; i += M) {
    block.a = s.a + static_cast<int64_t>(i) * s.rsa;
    block.c = s.c + static_cast<int64_t>(i) * s.rsc;
    if (s.bias) block.bias = s.bias + i;
    if (s.norm) block.norm = s.norm + 2 * i;
    block.m = M;
    axpy_rows<V, M, kFinish, kTable>(block);
  }
  if (i < s.m) {
    block.a = s.a + static_cast<int64_t>(i) * s.rsa;
    block.c = s.c + static_cast<int64_t>(i) * s.rsc;
    if (s.bias) block.bias = s.bias + i;
    if (s.norm) block.norm = s.norm + 2 * i;
    block.m = s.m - i;
    rows_tail<V, M - 1, kFinish, kTable>(block);
  }
}

template <class V>
void many_rows(const SgemmArgs& s) {
  const bool finish = s.bias || s.norm || s.relu;
  if (s.brows) {
    if (finish) many_rows_blocks<V, true, true>(s);
    else many_rows_blocks<V, false, true>(s);
  } else {
    if (finish) many_rows_blocks<V, true, false>(s);
    else many_rows_blocks<V, false, false>(s);
  }
}

// Packed, register-blocked product for the larger shapes; C is written column by column.

template <int MR>
void pack_a(int mc, int kc, const float* a, int64_t rsa, int64_t csa, float* dst) {
  for (int ir = 0; ir < mc; ir += MR) {
    const int rows = min_of(MR, mc - ir);
    const float* src = a + ir * rsa;
    float* d = dst + ir * kc;
    if (rsa == 1 && rows == MR) {
      for (int p = 0; p < kc; ++p)
        for (int i = 0; i < MR; ++i) d[p * MR + i] = src[p * csa + i];
    } else if (csa == 1) {
      for (int i = 0; i < rows; ++i)
        for (int p = 0; p < kc; ++p) d[p * MR + i] = src[i * rsa + p];
      for (int p = 0; p < kc; ++p)
        for (int i = rows; i < MR; ++i) d[p * MR + i] = 0.0f;
    } else {
      for (int p = 0; p < kc; ++p) {
        for (int i = 0; i < rows; ++i) d[p * MR + i] = src[i * rsa + p * csa];
        for (int i = rows; i < MR; ++i) d[p * MR + i] = 0.0f;
      }
    }
  }
}

// The same panels with column pc + p of A at acols[p] + i0 (rows i0 on, contiguous).
template <int MR>
void pack_a_columns(int mc, int kc, const float* const* acols, uint64_t i0, float* dst) {
  for (int ir = 0; ir < mc; ir += MR) {
    const int rows = min_of(MR, mc - ir);
    float* d = dst + ir * kc;
    for (int p = 0; p < kc; ++p) {
      const float* src = acols[p] + i0 + ir;
      for (int i = 0; i < rows; ++i) d[p * MR + i] = src[i];
      for (int i = rows; i < MR; ++i) d[p * MR + i] = 0.0f;
    }
  }
}

template <int NR>
void pack_b(int kc, int nc, const float* b, int64_t rsb, int64_t csb, float* dst) {
  for (int jr = 0; jr < nc; jr += NR) {
    const int cols = min_of(NR, nc - jr);
    const float* src = b + jr * csb;
    float* d = dst + jr * kc;
    if (csb == 1 && cols == NR) {
      for (int p = 0; p < kc; ++p)
        for (int j = 0; j < NR; ++j) d[p * NR + j] = src[p * rsb + j];
    } else if (rsb == 1) {
      for (int j = 0; j < cols; ++j)
        for (int p = 0; p < kc; ++p) d[p * NR + j] = src[j * csb + p];
      for (int p = 0; p < kc; ++p)
        for (int j = cols; j < NR; ++j) d[p * NR + j] = 0.0f;
    } else {
      for (int p = 0; p < kc; ++p) {
        for (int j = 0; j < cols; ++j) d[p * NR + j] = src[p * rsb + j * csb];
        for (int j = cols; j < NR; ++j) d[p * NR + j] = 0.0f;
      }
    }
  }
}

// C[mr x nr] (+)= Ap[MR x kc] * Bp[kc x NR], Ap packed column by column, Bp row by row.
template <class V, int MV, int NR>
void micro_kernel(int kc, const float* ap, const float* bp, float* c, int64_t rsc, int64_t csc, int mr,
                  int nr, bool accumulate) {
  using T = typename V::T;
  constexpr int W = V::kWidth;
  constexpr int MR = MV * W;
  T acc[NR][MV];
#pragma GCC unroll 32
  for (int j = 0; j < NR; ++j)
#pragma GCC unroll 32
    for (int v = 0; v < MV; ++v) acc[j][v] = V::zero();

  for (int p = 0; p < kc; ++p) {
    T av[MV];
#pragma GCC unroll 32
    for (int v = 0; v < MV; ++v) av[v] = V::load(ap + v * W);
#pragma GCC unroll 32
    for (int j = 0; j < NR; ++j) {
      const T bj = V::set1(bp[j]);
#pragma GCC unroll 32
      for (int v = 0; v < MV; ++v) acc[j][v] = V::fmadd(av[v], bj, acc[j][v]);
    }
    ap += MR;
    bp += NR;
  }

  if (rsc == 1 && mr == MR && nr == NR) {
#pragma GCC unroll 32
    for (int j = 0; j < NR; ++j) {
      float* cj = c + j * csc;
#pragma GCC unroll 32
      for (int v = 0; v < MV; ++v) {
        T r = acc[j][v];
        if (accumulate) r = V::add(V::load(cj + v * W), r);
        V::store(cj + v * W, r);
      }
    }
    return;
  }
  // Edge tiles and strided C go through a spill so the accumulators keep constant indices.
  alignas(64) float tile[NR][MR];
#pragma GCC unroll 32
  for (int j = 0; j < NR; ++j)
#pragma GCC unroll 32
    for (int v = 0; v < MV; ++v) V::store(&tile[j][v * W], acc[j][v]);
  for (int j = 0; j < nr; ++j) {
    for (int i = 0; i < mr; ++i) {
      float* cij = c + i * rsc + j * csc;
      *cij = accumulate ? *cij + tile[j][i] : tile[j][i];
    }
  }
}

template <class V, int MV, int NR, int KC, int MC, int NC>
struct Packed {
  static constexpr int MR = MV * V::kWidth;
  static_assert(MC % MR == 0 && NC % NR == 0);
  // Both packed panels live in the caller's scratch, A's first.
  static_assert(uint64_t{MC} * KC + uint64_t{KC} * NC <= kSgemmScratchFloats);
  static_assert((MC * KC * sizeof(float)) % 64 == 0);

  static void run(const SgemmArgs& s) {
    float* apack = s.scratch;
    float* bpack = s.scratch + MC * KC;
    for (uint64_t jc = 0; jc < s.n; jc += NC) {
      const int nc = static_cast<int>(min_of<uint64_t>(NC, s.n - jc));
      // Equal k blocks: a short last block would pay a full C update for little work.
      const uint64_t kblocks = (s.k + KC - 1) / KC;
      const uint64_t kstep = (s.k + kblocks - 1) / kblocks;
      for (uint64_t pc = 0; pc < s.k; pc += kstep) {
        const int kc = static_cast<int>(min_of<uint64_t>(kstep, s.k - pc));
        pack_b<NR>(kc, nc, at(s.b, pc, s.rsb, jc, s.csb), s.rsb, s.csb, bpack);
        for (uint64_t ic = 0; ic < s.m; ic += MC) {
          const int mc = static_cast<int>(min_of<uint64_t>(MC, s.m - ic));
          if (s.acols) {
            pack_a_columns<MR>(mc, kc, s.acols + pc, ic, apack);
          } else {
            pack_a<MR>(mc, kc, at(s.a, ic, s.rsa, pc, s.csa), s.rsa, s.csa, apack);
          }
          for (int jr = 0; jr < nc; jr += NR) {
            for (int ir = 0; ir < mc; ir += MR) {
              micro_kernel<V, MV, NR>(kc, apack + ir * kc, bpack + jr * kc,
                                      at(s.c, ic + ir, s.rsc, jc + jr, s.csc), s.rsc, s.csc,
                                      min_of(MR, mc - ir), min_of(NR, nc - jr), pc != 0);
            }
          }
        }
      }
    }
  }
};

}  // namespace
}  // namespace murel::kernels
