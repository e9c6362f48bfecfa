// bf16 row-times-matrix, AVX-512 build: sixteen columns per register, widened by a shift.
#include <immintrin.h>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Avx512 {
  using F = __m512;
  static constexpr uint64_t kLanes = 16;
  static constexpr int kUnroll = 8;
  static F zero() { return _mm512_setzero_ps(); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F widen(const uint16_t* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  static F fma(F a, F b, F acc) { return _mm512_fmadd_ps(a, b, acc); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
};

}  // namespace

void matvec_bf16_avx512(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  matvec_bf16_impl<Avx512>(w, k, n, x, y);
}

}  // namespace murel::kernels
