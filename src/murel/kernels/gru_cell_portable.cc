// GRU cell for the baseline instruction set (SSE2): 4 lanes, unfused, rounding by rintf per lane.
#include <cmath>

#include "murel/kernels/gru_cell_impl.h"

namespace murel::kernels {
namespace {

struct RintPerLane {
  static __m128 apply(__m128 v) {
    float lanes[4];
    _mm_storeu_ps(lanes, v);
    for (float& x : lanes) x = rintf(x);
    return _mm_loadu_ps(lanes);
  }
};

using Math = GruMath<Sse128Ops<RintPerLane>>;

}  // namespace

void gru_cell_rows_portable(const GruCellPlan& p) { Math::rows(p); }
float gru_fast_exp_portable(float x) { return Math::exp1(x); }
float gru_fast_sigmoid_portable(float a) { return Math::sigmoid1(a); }
float gru_fast_tanh_portable(float a) { return Math::tanh1(a); }

}  // namespace murel::kernels
