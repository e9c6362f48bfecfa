// Column runs for the fused matrix products (AVX2 and AVX-512): one fused multiply-add per row.
#include <immintrin.h>

#include "murel/kernels/column_runs.h"

namespace murel::kernels {

void column_runs_avx2(const ColumnRunsPlan& p, const float* a, float* c) {
  for (uint64_t n = 0; n < p.columns; ++n) {
    const float* x = a + p.start[n];
    const float* v = p.values + p.offset[n];
    __m128 acc = _mm_setzero_ps();
    for (uint32_t i = 0; i < p.count[n]; ++i) acc = _mm_fmadd_ss(_mm_load_ss(x + i), _mm_load_ss(v + i), acc);
    c[n] = _mm_cvtss_f32(acc);
  }
}

}  // namespace murel::kernels
