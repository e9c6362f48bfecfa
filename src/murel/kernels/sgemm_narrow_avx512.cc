// AVX-512 product for maps of at most 8 columns (the 8-bin pointwise convolutions): vectors run
// along C's rows, with A read transposed, so each B value is broadcast once for 16 rows instead
// of each A value once for at most half a vector of columns. Compiled with the AVX-512 flags; run
// only where Hardware::runs says so.
#include <immintrin.h>

#include "murel/kernels/sgemm.h"

namespace murel::kernels {
namespace {

template <int N>
void narrow(uint64_t m, uint64_t k, const float* at, const float* b, float* c, const float* bias, bool relu) {
  const __m512 zero = _mm512_setzero_ps();
  for (uint64_t i0 = 0; i0 < m; i0 += 16) {
    __m512 acc[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) acc[j] = zero;
    const float* a = at + i0;
    const float* bp = b;
    for (uint64_t p = 0; p < k; ++p) {
      const __m512 av = _mm512_loadu_ps(a);
      // A[i][p] * B[p][j] + acc, in p order from zero: the sum sgemm_many_rows forms.
#pragma GCC unroll 8
      for (int j = 0; j < N; ++j) acc[j] = _mm512_fmadd_ps(av, _mm512_set1_ps(bp[j]), acc[j]);
      a += m;
      bp += N;
    }
    const __m512 bv = bias ? _mm512_loadu_ps(bias + i0) : zero;
    alignas(64) float tile[N][16];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
      __m512 r = acc[j];
      if (bias) r = _mm512_maskz_add_ps(0xffff, r, bv);
      if (relu) r = _mm512_maskz_max_ps(0xffff, r, zero);
      _mm512_store_ps(tile[j], r);
    }
    float* ci = c + i0 * N;
    for (int l = 0; l < 16; ++l)
#pragma GCC unroll 8
      for (int j = 0; j < N; ++j) ci[l * N + j] = tile[j][l];
  }
}

}  // namespace

void sgemm_narrow_finished_avx512(uint64_t m, uint64_t k, uint64_t n, const float* at, const float* b, float* c,
                                  const float* bias, bool relu) {
  switch (n) {
    case 1: narrow<1>(m, k, at, b, c, bias, relu); break;
    case 2: narrow<2>(m, k, at, b, c, bias, relu); break;
    case 3: narrow<3>(m, k, at, b, c, bias, relu); break;
    case 4: narrow<4>(m, k, at, b, c, bias, relu); break;
    case 5: narrow<5>(m, k, at, b, c, bias, relu); break;
    case 6: narrow<6>(m, k, at, b, c, bias, relu); break;
    case 7: narrow<7>(m, k, at, b, c, bias, relu); break;
    default: narrow<8>(m, k, at, b, c, bias, relu); break;
  }
}

}  // namespace murel::kernels
