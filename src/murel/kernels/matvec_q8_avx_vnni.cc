// 8-bit block row-times-matrix, AVX-VNNI build: eight columns per register; the weights offset by 128 (unsigned)
// times the signed input in one instruction per 32 bytes, the input's offset taken off per block.
#include <immintrin.h>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Build {
  using I = __m256i;
  using F = __m256;
  static constexpr uint64_t kLanes = 8;
  static constexpr int kParts = 2;
  static constexpr int kGroups = 2;
  static I zero_i() { return _mm256_setzero_si256(); }
  static F zero_f() { return _mm256_setzero_ps(); }
  static I load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static I broadcast(int32_t v) { return _mm256_set1_epi32(v); }
  static I dot(I acc, I w, I xb) {
    return _mm256_dpbusd_avx_epi32(acc, _mm256_xor_si256(w, _mm256_set1_epi8(static_cast<char>(0x80))), xb);
  }
  static F finish(F acc, I dot, int32_t offset, const float* ws, float dx) {
    const I exact = _mm256_sub_epi32(dot, _mm256_set1_epi32(offset));
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(exact), _mm256_mul_ps(_mm256_loadu_ps(ws), _mm256_set1_ps(dx)), acc);
  }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
};
}  // namespace

void matvec_q8_avx_vnni(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

}  // namespace murel::kernels
