// Depthwise kernels for AVX-512: 16-lane blocks, then 4-lane blocks, fused taps.
#include "murel/kernels/depthwise_conv_impl.h"

namespace murel::kernels {
namespace {

struct HexBlockFused {
  using V = __m512;
  static constexpr int64_t kLanes = 16;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V broadcast(float f) { return _mm512_set1_ps(f); }
  static V madd(V acc, V t, V x) { return _mm512_fmadd_ps(t, x, acc); }
  static __m512i even_index() {
    return _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  }
  static __m512i odd_index() {
    return _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
  }
  static void load_split(const float* p, V* even, V* odd) {
    const V lo = _mm512_loadu_ps(p);
    const V hi = _mm512_loadu_ps(p + 16);
    *even = _mm512_permutex2var_ps(lo, even_index(), hi);
    *odd = _mm512_permutex2var_ps(lo, odd_index(), hi);
  }
  static V load_even(const float* p) {
    return _mm512_permutex2var_ps(_mm512_loadu_ps(p), even_index(), _mm512_loadu_ps(p + 16));
  }
};

struct Avx512Level {
  using Main = HexBlockFused;
  using Second = QuadBlockFused;
};

}  // namespace

void depthwise_1x1_avx512(const DepthwisePlan& p) { depthwise_run<Avx512Level, 1, 1>(p); }
void depthwise_1x3_avx512(const DepthwisePlan& p) { depthwise_run<Avx512Level, 1, 3>(p); }
void depthwise_3x3_avx512(const DepthwisePlan& p) { depthwise_run<Avx512Level, 3, 3>(p); }

}  // namespace murel::kernels
