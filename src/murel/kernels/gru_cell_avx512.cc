// GRU cell for AVX-512: 16 lanes, fused multiply-adds where the arithmetic allows them.
// GCC 12's AVX-512 header starts unmasked intrinsics from a self-initialised value and then
// warns about it when they are inlined; the warning is about the header, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "murel/kernels/gru_cell_impl.h"

namespace murel::kernels {
namespace {

struct Avx512Ops {
  using V = __m512;
  static constexpr uint64_t kLanes = 16;
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  static V min(V a, V b) { return _mm512_min_ps(a, b); }
  static V neg(V a) { return _mm512_xor_ps(a, _mm512_set1_ps(-0.0f)); }
  static V round(V a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V madd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V pow2(V k) {
    const __m512i bits =
        _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvttps_epi32(k), 23), _mm512_set1_epi32(0x3F800000));
    return _mm512_castsi512_ps(bits);
  }
  static __mmask16 mask(uint64_t w) { return static_cast<__mmask16>((uint32_t{1} << w) - 1); }
  // Masked-off lanes are neither read nor written.
  static V load(const float* p, uint64_t w) {
    return w == kLanes ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(mask(w), p);
  }
  static void store(float* p, V v, uint64_t w) {
    if (w == kLanes) {
      _mm512_storeu_ps(p, v);
    } else {
      _mm512_mask_storeu_ps(p, mask(w), v);
    }
  }
  static float first_lane(V v) { return _mm512_cvtss_f32(v); }
};

using Math = GruMath<Avx512Ops>;

}  // namespace

void gru_cell_rows_avx512(const GruCellPlan& p) { Math::rows(p); }
float gru_fast_exp_avx512(float x) { return Math::exp1(x); }
float gru_fast_sigmoid_avx512(float a) { return Math::sigmoid1(a); }
float gru_fast_tanh_avx512(float a) { return Math::tanh1(a); }

}  // namespace murel::kernels
