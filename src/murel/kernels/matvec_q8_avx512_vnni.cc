// 8-bit block row-times-matrix, AVX-512 VNNI build: sixteen columns per register; the weights offset by 128
// (unsigned) times the signed input in one instruction per 64 bytes, the input's offset taken off per block.
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Vnni {
  static __m512i dot(__m512i acc, __m512i w, __m512i xb) {
    return _mm512_dpbusd_epi32(acc, _mm512_xor_si512(w, _mm512_set1_epi8(static_cast<char>(0x80))), xb);
  }
};
using Build = Q8Build<Zmm, Vnni, true>;

}  // namespace

void matvec_q8_avx512_vnni(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void matvec_q8_groups_avx512_vnni(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                                  float* y) noexcept {
  matvec_q8_groups_impl<Build>(tiles, groups, k, n, x, y);
}

}  // namespace murel::kernels
