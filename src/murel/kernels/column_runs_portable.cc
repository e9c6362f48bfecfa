// Column runs for the portable matrix product: rounded product, then rounded sum.
#include "murel/kernels/column_runs.h"

namespace murel::kernels {

void column_runs_portable(const ColumnRunsPlan& p, const float* a, float* c) {
  for (uint64_t n = 0; n < p.columns; ++n) {
    const float* x = a + p.start[n];
    const float* v = p.values + p.offset[n];
    float acc = 0.0f;
    for (uint32_t i = 0; i < p.count[n]; ++i) acc = x[i] * v[i] + acc;
    c[n] = acc;
  }
}

}  // namespace murel::kernels
