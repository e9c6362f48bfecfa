// 8-bit block row-times-matrix, SSE4.2 build: four columns per register; the products of |w| and x signed by w stay
// within 16 bits in pairs (128 x 127 x 2), then widen to 32.
#include <immintrin.h>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Build {
  using I = __m128i;
  using F = __m128;
  static constexpr uint64_t kLanes = 4;
  static constexpr int kParts = 4;
  static constexpr int kGroups = 1;
  static I zero_i() { return _mm_setzero_si128(); }
  static F zero_f() { return _mm_setzero_ps(); }
  static I load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static I broadcast(int32_t v) { return _mm_set1_epi32(v); }
  static I dot(I acc, I w, I xb) {
    const I pairs = _mm_maddubs_epi16(_mm_abs_epi8(w), _mm_sign_epi8(xb, w));
    return _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi16(1)));
  }
  static F finish(F acc, I dot, int32_t, const float* ws, float dx) {
    return _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(dot), _mm_mul_ps(_mm_loadu_ps(ws), _mm_set1_ps(dx))));
  }
  static void store(float* p, F v) { _mm_storeu_ps(p, v); }
};
}  // namespace

void matvec_q8_sse42(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

}  // namespace murel::kernels
