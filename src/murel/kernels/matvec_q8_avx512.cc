// 8-bit block row-times-matrix, AVX-512 build: sixteen columns per register; x negated where w is negative (no
// 512-bit sign instruction), then |w| times that in 16-bit pairs (128 x 127 x 2), widened to 32.
#include <immintrin.h>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Build {
  using I = __m512i;
  using F = __m512;
  static constexpr uint64_t kLanes = 16;
  static constexpr int kParts = 1;
  static constexpr int kGroups = 4;
  static I zero_i() { return _mm512_setzero_si512(); }
  static F zero_f() { return _mm512_setzero_ps(); }
  static I load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static I broadcast(int32_t v) { return _mm512_set1_epi32(v); }
  static I dot(I acc, I w, I xb) {
    const I signed_x = _mm512_mask_sub_epi8(xb, _mm512_movepi8_mask(w), _mm512_setzero_si512(), xb);
    const I pairs = _mm512_maddubs_epi16(_mm512_abs_epi8(w), signed_x);
    return _mm512_add_epi32(acc, _mm512_madd_epi16(pairs, _mm512_set1_epi16(1)));
  }
  static F finish(F acc, I dot, int32_t, const float* ws, float dx) {
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(_mm512_loadu_ps(ws), _mm512_set1_ps(dx)), acc);
  }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
};
}  // namespace

void matvec_q8_avx512(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void quantize_q8_input_avx512(const float* x, uint64_t k, const Q8Input& out) noexcept { quantize_q8_simd(x, k, out); }

}  // namespace murel::kernels
