// 8-bit block row-times-matrix, AVX-512 build: sixteen columns per register; x negated where w is negative (no
// 512-bit sign instruction), then |w| times that in 16-bit pairs (128 x 127 x 2), widened to 32.
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct SignedPairs {
  static __m512i dot(__m512i acc, __m512i w, __m512i xb) {
    const __m512i signed_x = _mm512_mask_sub_epi8(xb, _mm512_movepi8_mask(w), _mm512_setzero_si512(), xb);
    const __m512i pairs = _mm512_maddubs_epi16(_mm512_abs_epi8(w), signed_x);
    return _mm512_add_epi32(acc, _mm512_madd_epi16(pairs, _mm512_set1_epi16(1)));
  }
};
using Build = Q8Build<Zmm, SignedPairs, false>;

}  // namespace

void matvec_q8_avx512(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void matvec_q8_groups_avx512(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                             float* y) noexcept {
  matvec_q8_groups_impl<Build>(tiles, groups, k, n, x, y);
}

void quantize_q8_input_avx512(const float* x, uint64_t k, const Q8Input& out) noexcept { quantize_q8_simd(x, k, out); }

void quantize_q8_rows_avx512(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) noexcept {
  quantize_q8_rows_simd(x, rows, k, stride, out);
}

void quantize_q8_columns_avx512(const float* b, uint64_t k, uint64_t n, float* out) noexcept {
  quantize_q8_columns_impl(b, k, n, out);
}

}  // namespace murel::kernels
