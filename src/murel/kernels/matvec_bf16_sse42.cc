// bf16 row-times-matrix, SSE4.2 build: four columns per register, multiply then add.
#include <immintrin.h>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Sse42 {
  using F = __m128;
  static constexpr uint64_t kLanes = 4;
  static constexpr int kUnroll = 4;
  static F zero() { return _mm_setzero_ps(); }
  static F set1(float v) { return _mm_set1_ps(v); }
  static F widen(const uint16_t* p) {
    const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), h));
  }
  static F fma(F a, F b, F acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
  static void store(float* p, F v) { _mm_storeu_ps(p, v); }
};

}  // namespace

void matvec_bf16_sse42(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  matvec_bf16_impl<Sse42>(w, k, n, x, y);
}

}  // namespace murel::kernels
