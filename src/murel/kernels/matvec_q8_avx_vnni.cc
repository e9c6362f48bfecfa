// 8-bit block row-times-matrix, AVX-VNNI build: eight columns per register; the weights offset by 128 (unsigned)
// times the signed input in one instruction per 32 bytes, the input's offset taken off per block.
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Vnni {
  static __m256i dot(__m256i acc, __m256i w, __m256i xb) {
    return _mm256_dpbusd_avx_epi32(acc, _mm256_xor_si256(w, _mm256_set1_epi8(static_cast<char>(0x80))), xb);
  }
};
using Build = Q8Build<Ymm, Vnni, true>;

}  // namespace

void matvec_q8_avx_vnni(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void matvec_q8_groups_avx_vnni(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                               float* y) noexcept {
  matvec_q8_groups_impl<Build>(tiles, groups, k, n, x, y);
}

}  // namespace murel::kernels
