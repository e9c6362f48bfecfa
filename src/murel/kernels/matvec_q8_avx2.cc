// 8-bit block row-times-matrix, AVX2/FMA build: eight columns per register; the products of |w| and x signed by w
// stay within 16 bits in pairs (128 x 127 x 2), then widen to 32.
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct SignedPairs {
  static __m256i dot(__m256i acc, __m256i w, __m256i xb) {
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(xb, w));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
};
using Build = Q8Build<YmmOneGroup, SignedPairs, false>;

}  // namespace

void matvec_q8_avx2(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void matvec_q8_groups_avx2(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                           float* y) noexcept {
  matvec_q8_groups_impl<Build>(tiles, groups, k, n, x, y);
}

void quantize_q8_input_avx2(const float* x, uint64_t k, const Q8Input& out) noexcept { quantize_q8_simd(x, k, out); }

void quantize_q8_rows_avx2(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) noexcept {
  quantize_q8_rows_simd(x, rows, k, stride, out);
}

void quantize_q8_columns_avx2(const float* b, uint64_t k, uint64_t n, float* out) noexcept {
  quantize_q8_columns_impl(b, k, n, out);
}

}  // namespace murel::kernels
