#include "murel/kernels/sgemm.h"

#include "murel/kernels/sgemm_internal.h"

namespace murel::kernels {
namespace {

// Cᵀ = Bᵀ · Aᵀ: the same product seen with rows and columns exchanged.
SgemmArgs transposed(const SgemmArgs& s) {
  return SgemmArgs{s.n, s.k, s.m, s.b, s.csb, s.rsb, s.a, s.csa, s.rsa, s.c, s.csc, s.rsc, s.scratch};
}

bool b_has_unit_stride(const SgemmArgs& s) { return s.csb == 1 || s.rsb == 1; }

uint64_t magnitude(int64_t x) { return x < 0 ? uint64_t(0) - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); }

void fill_zero(const SgemmArgs& s) {
  for (uint64_t i = 0; i < s.m; ++i)
    for (uint64_t j = 0; j < s.n; ++j)
      s.c[static_cast<int64_t>(i) * s.rsc + static_cast<int64_t>(j) * s.csc] = 0.0f;
}

// Settles an empty product (zeroing C when only k is 0); true when nothing is left to compute.
bool settled_if_empty(const SgemmArgs& s) {
  if (s.m == 0 || s.n == 0) return true;
  if (s.k != 0) return false;
  fill_zero(s);
  return true;
}

void run(const SgemmBuild& build, SgemmArgs s) {
  if (settled_if_empty(s)) return;
  // Few rows or few columns (per-hop layers): stream B once, no packing.
  if (s.m <= kSgemmFewRows || s.n <= kSgemmFewRows) {
    const SgemmArgs t = transposed(s);
    const bool use_t = s.m > kSgemmFewRows || (t.m <= kSgemmFewRows && !b_has_unit_stride(s) && b_has_unit_stride(t));
    const SgemmArgs& few = use_t ? t : s;
    if (b_has_unit_stride(few)) {
      build.few_rows(few);
      return;
    }
  }
  // The packed kernel writes C column by column.
  if (magnitude(s.rsc) > magnitude(s.csc)) s = transposed(s);
  build.packed(s);
}

const SgemmBuild& build_for(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512: return kSgemmAvx512;
    case SimdLevel::Avx2Fma: return kSgemmAvx2;
    case SimdLevel::Scalar:
    case SimdLevel::Sse42: break;
  }
  return kSgemmPortable;
}

}  // namespace

void sgemm(SimdLevel build, float* scratch, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
           int64_t csa, const float* b, int64_t rsb, int64_t csb, float* c, int64_t rsc, int64_t csc) {
  run(build_for(build), SgemmArgs{m, k, n, a, rsa, csa, b, rsb, csb, c, rsc, csc, scratch});
}

void sgemm_a_columns(SimdLevel build, float* scratch, uint64_t m, uint64_t k, uint64_t n, const float* const* acols,
                     const float* b, int64_t rsb, int64_t csb, float* c, int64_t rsc, int64_t csc) {
  SgemmArgs s{m, k, n, nullptr, 0, 0, b, rsb, csb, c, rsc, csc, scratch};
  s.acols = acols;
  if (settled_if_empty(s)) return;
  // A's columns cannot be read as rows, so the product is never turned round: the packed kernel
  // takes it as it stands, whatever C's strides.
  build_for(build).packed(s);
}

void sgemm_many_rows(SimdLevel build, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa, int64_t csa,
                     const float* b, int64_t rsb, float* c, int64_t rsc, int64_t csc) {
  const SgemmArgs s{m, k, n, a, rsa, csa, b, rsb, 1, c, rsc, csc, nullptr};
  if (settled_if_empty(s)) return;
  build_for(build).many_rows(s);
}

void sgemm_many_rows_finished(SimdLevel build, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
                              int64_t csa, const float* b, int64_t rsb, float* c, int64_t rsc, int64_t csc,
                              const float* bias, bool relu, const float* norm) {
  SgemmArgs s{m, k, n, a, rsa, csa, b, rsb, 1, c, rsc, csc, nullptr};
  s.bias = bias;
  s.norm = norm;
  s.relu = relu;
  if (s.m == 0 || s.n == 0) return;
  if (s.k == 0) {
    // The empty product's zeros, then what the separate passes would make of them.
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t j = 0; j < n; ++j) {
        float v = 0.0f;
        if (bias) v = v + bias[i];
        if (norm) v = v * norm[2 * i] + norm[2 * i + 1];
        c[static_cast<int64_t>(i) * rsc + static_cast<int64_t>(j) * csc] = relu ? (v > 0.0f ? v : 0.0f) : v;
      }
    return;
  }
  build_for(build).many_rows(s);
}

void sgemm_rows_finished(SimdLevel build, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
                         int64_t csa, const float* const* brows, float* c, int64_t rsc, const float* bias,
                         bool relu, const float* norm) {
  if (k == 0) {
    sgemm_many_rows_finished(build, m, k, n, a, rsa, csa, nullptr, 0, c, rsc, 1, bias, relu, norm);
    return;
  }
  if (m == 0 || n == 0) return;
  SgemmArgs s{m, k, n, a, rsa, csa, nullptr, 0, 1, c, rsc, 1, nullptr};
  s.bias = bias;
  s.norm = norm;
  s.relu = relu;
  s.brows = brows;
  build_for(build).many_rows(s);
}

void sgemm_groups(SimdLevel build, uint64_t groups, uint64_t k, uint64_t n, const float* x, const float* w, float* y) {
  static_assert(kSgemmGroupsMinCols == kSgemmFewRows + 1);
  SgemmArgs s{groups, k, n, x, static_cast<int64_t>(k), 1, w, static_cast<int64_t>(n), 1, y, static_cast<int64_t>(n), 1,
              nullptr};
  if (groups == 0 || n == 0) return;
  if (k == 0) {
    for (uint64_t i = 0; i < groups * n; ++i) y[i] = 0.0f;
    return;
  }
  build_for(build).groups(s);
}

bool sgemm_skips_zero_inputs(const float* b, uint64_t k, uint64_t n, int64_t rsb, int64_t csb) {
  // Finite (0 x w must be a zero), and no weight of magnitude below 2^-52 but zero (skip_zero_rows).
  if (csb != 1) return false;
  for (uint64_t p = 0; p < k; ++p) {
    const float* row = b + static_cast<int64_t>(p) * rsb;
    for (uint64_t j = 0; j < n; ++j) {
      const float w = row[j];
      const float mag = w < 0.0f ? -w : w;
      if (!(mag <= 3.4028235e38f) || (w != 0.0f && mag < 0x1p-52f)) return false;
    }
  }
  return true;
}

void sgemm_skipping_zero_inputs(SimdLevel build, uint64_t k, uint64_t n, const float* a, int64_t csa, const float* b,
                                int64_t rsb, float* c) {
  const SgemmArgs s{1, k, n, a, 0, csa, b, rsb, 1, c, static_cast<int64_t>(n), 1, nullptr};
  if (settled_if_empty(s)) return;
  build_for(build).skip_zeros(s);
}

// Up to the packed builds' depth block (256) every build sums each output in the same order
// either way, so the choice never changes a result.
bool sgemm_many_rows_suits(uint64_t m, uint64_t k, uint64_t n, int64_t csb) {
  constexpr uint64_t kMaxCols = 256;
  return m > kSgemmFewRows && n > kSgemmFewRows && k <= kSgemmManyRowsMaxDepth && n <= kMaxCols && csb == 1;
}

}  // namespace murel::kernels
