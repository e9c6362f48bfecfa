// AVX-512 build of sgemm (compiled with the AVX-512 flags; run only where Hardware::runs says so).
#include <immintrin.h>

namespace murel::kernels {
namespace {

struct V {
  using T = __m512;
  static constexpr int kWidth = 16;
  static constexpr int kRegisters = 32;
  static __mmask16 mask(int n) { return static_cast<__mmask16>((1u << n) - 1u); }
  static T zero() { return _mm512_setzero_ps(); }
  static T set1(float x) { return _mm512_set1_ps(x); }
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static T load_n(const float* p, int n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T max(T a, T b) { return _mm512_maskz_max_ps(0xffff, a, b); }
  static T mul(T a, T b) { return _mm512_maskz_mul_ps(0xffff, a, b); }
  static void store(float* p, T x) { _mm512_storeu_ps(p, x); }
  static void store_n(float* p, T x, int n) { _mm512_mask_storeu_ps(p, mask(n), x); }
  static float hsum(T x) {
    // Masked forms: the unmasked ones trip gcc 12's uninitialised-value warning in its own headers.
    T s = _mm512_add_ps(x, _mm512_maskz_shuffle_f32x4(0xffff, x, x, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm512_add_ps(s, _mm512_maskz_shuffle_f32x4(0xffff, s, s, _MM_SHUFFLE(2, 3, 0, 1)));
    __m128 q = _mm512_maskz_extractf32x4_ps(0xf, s, 0);
    q = _mm_add_ps(q, _mm_movehl_ps(q, q));
    q = _mm_add_ss(q, _mm_movehdup_ps(q));
    return _mm_cvtss_f32(q);
  }
};

}  // namespace
}  // namespace murel::kernels

#include "murel/kernels/sgemm_driver.h"

namespace murel::kernels {
namespace {
using Build = Packed<V, 3, 8, 256, 96, 64>;
}  // namespace

const SgemmBuild kSgemmAvx512 = {&few_rows<V>, &Build::run, &many_rows<V>, &groups<V>, &skip_zero_rows<V>};

}  // namespace murel::kernels
