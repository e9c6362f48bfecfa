// 8-bit block row-times-matrix, SSE4.2 build: four columns per register; the products of |w| and x signed by w stay
// within 16 bits in pairs (128 x 127 x 2), then widen to 32.
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct SignedPairs {
  static __m128i dot(__m128i acc, __m128i w, __m128i xb) {
    const __m128i pairs = _mm_maddubs_epi16(_mm_abs_epi8(w), _mm_sign_epi8(xb, w));
    return _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi16(1)));
  }
};
using Build = Q8Build<Xmm, SignedPairs, false>;

}  // namespace

void matvec_q8_sse42(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void matvec_q8_groups_sse42(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                            float* y) noexcept {
  matvec_q8_groups_impl<Build>(tiles, groups, k, n, x, y);
}

}  // namespace murel::kernels
