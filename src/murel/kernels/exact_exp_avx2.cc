// Exact exponential for AVX2 with FMA: 8 floats per step, evaluated as two 4-lane double halves.
#include <immintrin.h>

#include "murel/kernels/exact_exp.h"
#include "murel/kernels/exact_exp_impl.h"

namespace murel::kernels {
namespace {

// Operations that ExactExp is built on, for 256-bit registers. A mask M is itself a float vector,
// each lane all ones or all zeros.
struct Avx2 {
  using F = __m256;
  using D = __m256d;
  using M = __m256;
  static constexpr uint64_t kLanes = 8;
  static F set1(float f) { return _mm256_set1_ps(f); }
  static D dset1(double f) { return _mm256_set1_pd(f); }
  static D fmadd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static D fmsub(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
  static D dsub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
  // The low bits of shifted hold the integer k that half() rounded to. Adding k << 47 returns its
  // low five bits to the mantissa and carries the rest into the exponent: k = 33 takes entry 1 and
  // yields 2^(33/32), about 2.044.
  static D scale(D shifted) {
    const __m256i k = _mm256_castpd_si256(shifted);
    // Keeps the gather inside the 32 entries for negative k too: -1 & 31 is 31.
    const __m256i i = _mm256_and_si256(k, _mm256_set1_epi64x(31));
    const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExp2Table), i, 8);
    return _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(k, 47)));
  }
  static D to_double_lo(F x) { return _mm256_cvtps_pd(_mm256_castps256_ps128(x)); }
  static D to_double_hi(F x) { return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)); }
  static F to_float(D lo, D hi) { return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)); }
  // Ordered compare: a NaN lane gives false, so the range selections in exp() pass it on to
  // unordered().
  static M greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static M less(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static M unordered(F a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
  // The blend takes its second operand where the mask is set, hence b before a.
  static F select(M m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
  static M is_inf(F a) {
    return _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a), _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ);
  }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static F neg(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static F loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, F v) { _mm256_storeu_ps(p, v); }
  // Compares n with each lane number: n = 3 sets lanes 0, 1 and 2.
  static __m256i mask(uint64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // Lanes past n are neither read nor written.
  static F load_n(const float* p, uint64_t n) { return _mm256_maskload_ps(p, mask(n)); }
  static void store_n(float* p, F v, uint64_t n) { _mm256_maskstore_ps(p, mask(n), v); }
};

using Exp = ExactExp<Avx2>;

}  // namespace

// For n = 19, map runs two full blocks of 8, then a masked tail of 3.
void exact_exp_avx2(const float* x, float* y, uint64_t n) { Exp::exp_array(x, y, n); }
void silu_avx2(float* d, uint64_t n) { Exp::silu_array(d, n); }
void sigmoid_avx2(float* d, uint64_t n) { Exp::sigmoid_array(d, n); }
void tanh_avx2(float* d, uint64_t n) { Exp::tanh_array(d, n); }

}  // namespace murel::kernels
