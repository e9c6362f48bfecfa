// 8-bit block row-times-matrix, AVX2/FMA build: eight columns per register; the products of |w| and x signed by w
// stay within 16 bits in pairs (128 x 127 x 2), then widen to 32.
#include <immintrin.h>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Build {
  using I = __m256i;
  using F = __m256;
  static constexpr uint64_t kLanes = 8;
  static constexpr int kParts = 2;
  static constexpr int kGroups = 2;
  static I zero_i() { return _mm256_setzero_si256(); }
  static F zero_f() { return _mm256_setzero_ps(); }
  static I load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static I broadcast(int32_t v) { return _mm256_set1_epi32(v); }
  static I dot(I acc, I w, I xb) {
    const I pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(xb, w));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
  static F finish(F acc, I dot, int32_t, const float* ws, float dx) {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_mul_ps(_mm256_loadu_ps(ws), _mm256_set1_ps(dx)), acc);
  }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
};
}  // namespace

void matvec_q8_avx2(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void quantize_q8_input_avx2(const float* x, uint64_t k, const Q8Input& out) noexcept { quantize_q8_simd(x, k, out); }

}  // namespace murel::kernels
