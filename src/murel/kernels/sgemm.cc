#include "murel/kernels/sgemm.h"

#include <initializer_list>

#include "murel/cpu_features.h"
#include "murel/kernels/sgemm_internal.h"

namespace murel::kernels {
namespace {

static_assert(kSgemmPackBytesLimit + 8 * 1024 <= kSgemmMaxStackBytes);

// Cᵀ = Bᵀ · Aᵀ: the same product seen with rows and columns exchanged.
SgemmArgs transposed(const SgemmArgs& s) {
  return SgemmArgs{s.n, s.k, s.m, s.b, s.csb, s.rsb, s.a, s.csa, s.rsa, s.c, s.csc, s.rsc};
}

bool b_has_unit_stride(const SgemmArgs& s) { return s.csb == 1 || s.rsb == 1; }

uint64_t magnitude(int64_t x) { return x < 0 ? uint64_t(0) - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); }

void fill_zero(const SgemmArgs& s) {
  for (uint64_t i = 0; i < s.m; ++i)
    for (uint64_t j = 0; j < s.n; ++j)
      s.c[static_cast<int64_t>(i) * s.rsc + static_cast<int64_t>(j) * s.csc] = 0.0f;
}

void run(const SgemmBuild& build, SgemmArgs s) {
  if (s.m == 0 || s.n == 0) return;
  if (s.k == 0) {
    fill_zero(s);
    return;
  }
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

SimdLevel select_sgemm_level() {
  const CpuSnapshot cpu = read_cpu_snapshot();
  auto all = [&cpu](std::initializer_list<CpuFeature> features) {
    for (CpuFeature f : features)
      if (!cpu_feature_usable(cpu, f)) return false;
    return true;
  };
  using F = CpuFeature;
  // Exactly what the per-file compile flags let the compiler emit.
  const bool avx2 = all({F::Avx2, F::Fma, F::F16c, F::Bmi1, F::Bmi2});
  if (avx2 && all({F::Avx512F, F::Avx512Bw, F::Avx512Dq, F::Avx512Vl})) return SimdLevel::Avx512;
  if (avx2) return SimdLevel::Avx2Fma;
  return SimdLevel::Scalar;
}

constinit SimdLevelSlot g_sgemm_level;

}  // namespace

SimdLevel sgemm_selected_level() { return g_sgemm_level.get(&select_sgemm_level); }

bool sgemm_level_runnable(SimdLevel level) {
  const SimdLevel best = sgemm_selected_level();
  switch (level) {
    case SimdLevel::Scalar:
    case SimdLevel::Sse42: return true;
    case SimdLevel::Avx2Fma: return best == SimdLevel::Avx2Fma || best == SimdLevel::Avx512;
    case SimdLevel::Avx512: return best == SimdLevel::Avx512;
  }
  return false;
}

void sgemm(uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa, int64_t csa, const float* b,
           int64_t rsb, int64_t csb, float* c, int64_t rsc, int64_t csc) {
  run(build_for(sgemm_selected_level()), SgemmArgs{m, k, n, a, rsa, csa, b, rsb, csb, c, rsc, csc});
}

void sgemm_at_level(SimdLevel level, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
                    int64_t csa, const float* b, int64_t rsb, int64_t csb, float* c, int64_t rsc,
                    int64_t csc) {
  run(build_for(level), SgemmArgs{m, k, n, a, rsa, csa, b, rsb, csb, c, rsc, csc});
}

}  // namespace murel::kernels
