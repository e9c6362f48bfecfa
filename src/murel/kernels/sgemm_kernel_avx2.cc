// AVX2 + FMA build of sgemm (compiled with the AVX2 flags; run only where Hardware::runs says so).
#include <immintrin.h>

namespace murel::kernels {
namespace {

// Supplies the eight-float AVX2 and FMA operations that the kernel templates are instantiated
// with; the table at the end collects the resulting entry points.
struct V {
  using T = __m256;
  static constexpr int kWidth = 8;
  static constexpr int kRegisters = 16;
  static __m256i mask(int n) {
    // Lane i is all ones when n > i, so n = 3 selects lanes 0 to 2 and n = 8 selects all.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static T zero() { return _mm256_setzero_ps(); }
  static T set1(float x) { return _mm256_set1_ps(x); }
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  // Lanes from n on come back as zero and their memory is not read, so a tail may end at the
  // buffer's edge.
  static T load_n(const float* p, int n) { return _mm256_maskload_ps(p, mask(n)); }
  static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static void store(float* p, T x) { _mm256_storeu_ps(p, x); }
  static void store_n(float* p, T x, int n) { _mm256_maskstore_ps(p, mask(n), x); }
  static float hsum(T x) {
    // Sums lanes as ((0+4)+(2+6))+((1+5)+(3+7)); another order could round differently.
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
};

}  // namespace
}  // namespace murel::kernels

#include "murel/kernels/sgemm_driver.h"

namespace murel::kernels {
namespace {
using Build = Packed<V, 3, 4, 256, 96, 64>;
}  // namespace

const SgemmBuild kSgemmAvx2 = {&few_rows<V>, &Build::run, &many_rows<V>, &groups<V>, &skip_zero_rows<V>};

}  // namespace murel::kernels
