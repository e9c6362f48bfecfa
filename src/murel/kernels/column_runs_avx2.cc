// Column runs for the fused matrix products (AVX2 and AVX-512): a group's eight columns as the
// lanes of one vector, one gathered row and one fused multiply-add per step; a lane whose run
// has ended keeps its sum.
#include <immintrin.h>

#include "murel/kernels/column_runs.h"

namespace murel::kernels {

void column_runs_avx2(const ColumnRunsPlan& p, const float* a, float* c) {
  static_assert(kColumnRunLanes == 8);
  const uint32_t* rows = p.rows;
  const float* values = p.values;
  for (uint64_t n0 = 0, g = 0; n0 < p.columns; n0 += 8, ++g) {
    const __m256i count = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.counts + g * 8));
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t s = 0; s < p.steps[g]; ++s, rows += 8, values += 8) {
      const __m256 live = _mm256_castsi256_ps(_mm256_cmpgt_epi32(count, _mm256_set1_epi32(static_cast<int>(s))));
      const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows));
      const __m256 x = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), a, at, live, 4);
      acc = _mm256_blendv_ps(acc, _mm256_fmadd_ps(x, _mm256_loadu_ps(values), acc), live);
    }
    if (p.columns - n0 >= 8) {
      _mm256_storeu_ps(c + n0, acc);
    } else {
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, acc);
      for (uint64_t l = 0; n0 + l < p.columns; ++l) c[n0 + l] = lanes[l];
    }
  }
}

}  // namespace murel::kernels
