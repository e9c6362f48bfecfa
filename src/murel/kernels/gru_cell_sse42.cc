// GRU cell for SSE4.2: 4 lanes, unfused, vector rounding (the same results as the portable build).
#include "murel/kernels/gru_cell_impl.h"

namespace murel::kernels {
namespace {

struct RoundNearest {
  static __m128 apply(__m128 v) { return _mm_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
};

using Math = GruMath<Sse128Ops<RoundNearest>>;

}  // namespace

void gru_cell_rows_sse42(const GruCellPlan& p) { Math::rows(p); }
float gru_fast_exp_sse42(float x) { return Math::exp1(x); }
float gru_fast_sigmoid_sse42(float a) { return Math::sigmoid1(a); }
float gru_fast_tanh_sse42(float a) { return Math::tanh1(a); }

}  // namespace murel::kernels
