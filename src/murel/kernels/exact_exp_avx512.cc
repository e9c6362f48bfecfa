// Exact exponential for AVX-512: 16 floats per step, evaluated as two 8-lane double halves.
// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors (_mm512_undefined_*), which
// its uninitialised-use analysis reports at every inlined use: silenced for these headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "murel/kernels/exact_exp.h"
#include "murel/kernels/exact_exp_impl.h"

namespace murel::kernels {
namespace {

// Operations that ExactExp is built on, for 512-bit registers. A mask M is a 16-bit integer with
// one bit per float lane, so comparisons and selections go through mask registers rather than
// vectors.
struct Avx512 {
  using F = __m512;
  using D = __m512d;
  using M = __mmask16;
  static constexpr uint64_t kLanes = 16;
  static F set1(float f) { return _mm512_set1_ps(f); }
  static D dset1(double f) { return _mm512_set1_pd(f); }
  static D fmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  static D fmsub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
  static D dsub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
  // Rebuilds 2^(k/32) from the integer k in the low bits of shifted. For k = 21, lo receives entry
  // 5 and hi entry 21; bit 4 is set, so the blend keeps entry 21.
  static D scale(D shifted) {
    const __m512i k = _mm512_castpd_si512(shifted);
    // 32 entries in four registers: two-table permutes on index bits 0-3, bit 4 picks the pair.
    const __m512i* t = reinterpret_cast<const __m512i*>(kExp2Table);
    // The permute reads just the low four bits of each index, so k needs no masking first. These
    // aligned loads depend on the 64-byte alignment of kExp2Table.
    const __m512i lo = _mm512_permutex2var_epi64(_mm512_load_si512(t), k, _mm512_load_si512(t + 1));
    const __m512i hi = _mm512_permutex2var_epi64(_mm512_load_si512(t + 2), k, _mm512_load_si512(t + 3));
    const __mmask8 upper = _mm512_test_epi64_mask(k, _mm512_set1_epi64(16));
    const __m512i e = _mm512_mask_blend_epi64(upper, lo, hi);
    // For k = 21 the shifted value only restores the mantissa bits taken out of the table; from k
    // = 32 on it also raises the exponent.
    return _mm512_castsi512_pd(_mm512_add_epi64(e, _mm512_slli_epi64(k, 47)));
  }
  static D to_double_lo(F x) { return _mm512_cvtps_pd(_mm512_castps512_ps256(x)); }
  static D to_double_hi(F x) {
    return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
  }
  static F to_float(D lo, D hi) {
    // The cast leaves the upper half undefined; the insert then overwrites all of it with hi.
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi), 1);
  }
  static M greater(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M less(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M unordered(F a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
  // The blend takes its last operand where the mask bit is set, hence b before a.
  static F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, b, a); }
  static M is_inf(F a) { return _mm512_fpclass_ps_mask(a, 0x18); }  // +inf or -inf
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F div(F a, F b) { return _mm512_div_ps(a, b); }
  // Flips just the sign bit, so +0 becomes -0, which subtracting from zero would not give.
  static F neg(F a) { return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN))); }
  static F loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, F v) { _mm512_storeu_ps(p, v); }
  // n = 3 gives binary 111. The shift needs n below 32; map passes a tail of 1 to 15.
  static __mmask16 mask(uint64_t n) { return static_cast<__mmask16>((1u << n) - 1u); }
  // Lanes past n are neither read nor written.
  static F load_n(const float* p, uint64_t n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  static void store_n(float* p, F v, uint64_t n) { _mm512_mask_storeu_ps(p, mask(n), v); }
};

using Exp = ExactExp<Avx512>;

}  // namespace

void exact_exp_avx512(const float* x, float* y, uint64_t n) { Exp::exp_array(x, y, n); }
void silu_avx512(float* d, uint64_t n) { Exp::silu_array(d, n); }
void sigmoid_avx512(float* d, uint64_t n) { Exp::sigmoid_array(d, n); }
void tanh_avx512(float* d, uint64_t n) { Exp::tanh_array(d, n); }

}  // namespace murel::kernels
