// bf16 row-times-matrix, AVX2/FMA build: eight columns per register, widened by a shift.
#include <immintrin.h>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Avx2 {
  using F = __m256;
  static constexpr uint64_t kLanes = 8;
  static constexpr int kUnroll = 8;
  static F zero() { return _mm256_setzero_ps(); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F widen(const uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  static F fma(F a, F b, F acc) { return _mm256_fmadd_ps(a, b, acc); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
};

}  // namespace

void matvec_bf16_avx2(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  matvec_bf16_impl<Avx2>(w, k, n, x, y);
}

}  // namespace murel::kernels
