// GRU cell for AVX2 with FMA: 8 lanes, fused multiply-adds where the arithmetic allows them.
#include "murel/kernels/gru_cell_impl.h"

namespace murel::kernels {
namespace {

// Supplies the eight-lane operations from which GruMath builds the gate arithmetic, and exports
// that instantiation as the AVX2 kernels. Full registers take plain loads and stores, while the
// tail of a row goes through a lane mask. The scalar functions broadcast their argument and return
// the first lane, so they follow the same arithmetic as the rows.
struct Avx2Ops {
  using V = __m256;
  static constexpr uint64_t kLanes = 8;
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  // Returns b when either operand is NaN; fast_exp passes the bound as b for that reason.
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V min(V a, V b) { return _mm256_min_ps(a, b); }
  static V neg(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static V round(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V madd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // Adds k to the exponent field of 1.0f: k = 3 gives 0x01800000 + 0x3F800000 = 0x41000000, which
  // is 8.0f. The clamp in fast_exp keeps k within -126..127, so the result is a normal float.
  static V pow2(V k) {
    const __m256i bits =
        _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvttps_epi32(k), 23), _mm256_set1_epi32(0x3F800000));
    return _mm256_castsi256_ps(bits);
  }
  // Lane i is all ones when i < w: w = 3 selects lanes 0, 1 and 2.
  static __m256i mask(uint64_t w) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(w)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // Masked-off lanes are neither read nor written.
  static V load(const float* p, uint64_t w) {
    return w == kLanes ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask(w));
  }
  static void store(float* p, V v, uint64_t w) {
    if (w == kLanes) {
      _mm256_storeu_ps(p, v);
    } else {
      _mm256_maskstore_ps(p, mask(w), v);
    }
  }
  static float first_lane(V v) { return _mm256_cvtss_f32(v); }
};

using Math = GruMath<Avx2Ops>;

}  // namespace

void gru_cell_rows_avx2(const GruCellPlan& p) { Math::rows(p); }
float gru_fast_exp_avx2(float x) { return Math::exp1(x); }
float gru_fast_sigmoid_avx2(float a) { return Math::sigmoid1(a); }
float gru_fast_tanh_avx2(float a) { return Math::tanh1(a); }

}  // namespace murel::kernels
