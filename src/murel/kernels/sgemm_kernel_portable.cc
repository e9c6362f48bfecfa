// Portable build of sgemm: baseline x86-64 only (SSE2), unfused multiply and add.
#include <emmintrin.h>

namespace murel::kernels {
namespace {

// Supplies the same vector operations four floats at a time with SSE2, which has no masked float
// load or store, so partial vectors go through a small stack buffer. The table at the end collects
// the templates instantiated with it.
struct V {
  using T = __m128;
  static constexpr int kWidth = 4;
  static constexpr int kRegisters = 16;
  static T zero() { return _mm_setzero_ps(); }
  static T set1(float x) { return _mm_set1_ps(x); }
  static T load(const float* p) { return _mm_loadu_ps(p); }
  static T load_n(const float* p, int n) {
    alignas(16) float buf[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Reads just n floats, leaving the other lanes zero; n must not exceed 4, the size of buf.
    for (int i = 0; i < n; ++i) buf[i] = p[i];
    return _mm_load_ps(buf);
  }
  // Rounds after the product and again after the sum, so low bits can differ from a fused build.
  static T fmadd(T a, T b, T c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
  // Gives b when either operand is NaN, so swapping the arguments can change the result.
  static T max(T a, T b) { return _mm_max_ps(a, b); }
  static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  static void store(float* p, T x) { _mm_storeu_ps(p, x); }
  static void store_n(float* p, T x, int n) {
    alignas(16) float buf[4];
    _mm_store_ps(buf, x);
    for (int i = 0; i < n; ++i) p[i] = buf[i];
  }
  static float hsum(T x) {
    alignas(16) float buf[4];
    _mm_store_ps(buf, x);
    return (buf[0] + buf[1]) + (buf[2] + buf[3]);
  }
};

}  // namespace
}  // namespace murel::kernels

#include "murel/kernels/sgemm_driver.h"

namespace murel::kernels {
namespace {
using Build = Packed<V, 2, 4, 256, 64, 64>;
}  // namespace

const SgemmBuild kSgemmPortable = {&few_rows<V>, &Build::run, &many_rows<V>, &groups<V>, &skip_zero_rows<V>};

}  // namespace murel::kernels
