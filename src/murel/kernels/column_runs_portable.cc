// Column runs for the portable matrix product: rounded product, then rounded sum.
#include "murel/kernels/column_runs.h"

namespace murel::kernels {

void column_runs_portable(const ColumnRunsPlan& p, const float* a, float* c) {
  constexpr uint64_t L = kColumnRunLanes;
  const uint32_t* rows = p.rows;
  const float* values = p.values;
  for (uint64_t n0 = 0, g = 0; n0 < p.columns; n0 += L, ++g) {
    const uint32_t* count = p.counts + g * L;
    float acc[L] = {};
    for (uint32_t s = 0; s < p.steps[g]; ++s, rows += L, values += L)
      for (uint64_t l = 0; l < L; ++l)
        if (s < count[l]) acc[l] = a[rows[l]] * values[l] + acc[l];
    for (uint64_t l = 0; l < L && n0 + l < p.columns; ++l) c[n0 + l] = acc[l];
  }
}

}  // namespace murel::kernels
