// Depthwise kernels for AVX2 with FMA: 8-lane blocks, then 4-lane blocks, fused taps.
#include "murel/kernels/depthwise_conv_impl.h"

namespace murel::kernels {
namespace {

// Supplies the 256-bit operations with which the shared depthwise row passes are built for AVX2.
// Avx2Level pairs this block with the 4-lane one, and the entry points hand that pair and their
// kernel size to depthwise_run.
struct OctBlockFused {
  using V = __m256;
  static constexpr int64_t kLanes = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V broadcast(float f) { return _mm256_set1_ps(f); }
  static V madd(V acc, V t, V x) { return _mm256_fmadd_ps(t, x, acc); }
  // shuffle_ps splits within 128-bit halves; the 64-bit permute puts the halves in order.
  static V evens(V lo, V hi) {
    // For inputs 0-7 and 8-15 this gives 0 2 8 10 4 6 12 14; swapping the middle 64-bit pairs
    // yields 0 2 4 6 8 10 12 14.
    const V mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  static V odds(V lo, V hi) {
    const V mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  // Reads 16 floats from p, giving eight columns of two neighbouring taps at stride 2.
  static void load_split(const float* p, V* even, V* odd) {
    const V lo = _mm256_loadu_ps(p);
    const V hi = _mm256_loadu_ps(p + 8);
    *even = evens(lo, hi);
    *odd = odds(lo, hi);
  }
  // Also reads 16 floats, though it keeps only eight, so p + 15 must be readable.
  static V load_even(const float* p) { return evens(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)); }
};

struct Avx2Level {
  using Main = OctBlockFused;
  using Second = QuadBlockFused;
};

}  // namespace

void depthwise_1x1_avx2(const DepthwisePlan& p) { depthwise_run<Avx2Level, 1, 1>(p); }
void depthwise_1x3_avx2(const DepthwisePlan& p) { depthwise_run<Avx2Level, 1, 3>(p); }
void depthwise_3x3_avx2(const DepthwisePlan& p) { depthwise_run<Avx2Level, 3, 3>(p); }

}  // namespace murel::kernels
