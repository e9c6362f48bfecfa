// 8-bit block row-times-matrix, AVX-512 VNNI build: sixteen columns per register; the weights offset by 128
// (unsigned) times the signed input in one instruction per 64 bytes, the input's offset taken off per block.
#include <immintrin.h>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Build {
  using I = __m512i;
  using F = __m512;
  static constexpr uint64_t kLanes = 16;
  static constexpr int kParts = 1;
  static constexpr int kGroups = 4;
  static I zero_i() { return _mm512_setzero_si512(); }
  static F zero_f() { return _mm512_setzero_ps(); }
  static I load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static I broadcast(int32_t v) { return _mm512_set1_epi32(v); }
  static I dot(I acc, I w, I xb) {
    return _mm512_dpbusd_epi32(acc, _mm512_xor_si512(w, _mm512_set1_epi8(static_cast<char>(0x80))), xb);
  }
  static F finish(F acc, I dot, int32_t offset, const float* ws, float dx) {
    const I exact = _mm512_sub_epi32(dot, _mm512_set1_epi32(offset));
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(exact), _mm512_mul_ps(_mm512_loadu_ps(ws), _mm512_set1_ps(dx)), acc);
  }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
};
}  // namespace

void matvec_q8_avx512_vnni(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

}  // namespace murel::kernels
