// The loops of the narrow-weight products, shared by every SIMD build: each build's file includes
// this header under its own compile flags with a policy of its register type and operations.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "murel/element_type.h"
#include "murel/kernels/matvec_narrow.h"

namespace murel::kernels {
namespace {

inline float bf16_to_f32(uint16_t h) {
  const uint32_t bits = uint32_t{h} << 16;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// P: F (float vector of kLanes), kUnroll, zero(), widen(const uint16_t*) -> F, fma(a, b, acc),
// set1(float), store(float*, F).
template <class P, int U>
void bf16_columns(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) {
  typename P::F acc[U];
  for (int u = 0; u < U; ++u) acc[u] = P::zero();
  for (uint64_t i = 0; i < k; ++i) {
    const typename P::F xb = P::set1(x[i]);
    const uint16_t* row = w + i * n;
    for (int u = 0; u < U; ++u) acc[u] = P::fma(P::widen(row + u * P::kLanes), xb, acc[u]);
  }
  for (int u = 0; u < U; ++u) P::store(y + u * P::kLanes, acc[u]);
}

template <class P>
void matvec_bf16_impl(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  constexpr uint64_t kWide = P::kLanes * P::kUnroll;
  uint64_t j = 0;
  for (; j + kWide <= n; j += kWide) bf16_columns<P, P::kUnroll>(w + j, k, n, x, y + j);
  for (; j + P::kLanes <= n; j += P::kLanes) bf16_columns<P, 1>(w + j, k, n, x, y + j);
  for (; j < n; ++j) {
    float s = 0.0f;
    for (uint64_t i = 0; i < k; ++i) s += x[i] * bf16_to_f32(w[i * n + j]);
    y[j] = s;
  }
}

// The registers of the 8-bit builds: a column group of 16 outputs is kParts registers of int32
// (I) or float (F) lanes; kGroups column groups run side by side.
#if defined(__SSE4_2__)
struct Xmm {
  using I = __m128i;
  using F = __m128;
  static constexpr uint64_t kLanes = 4;
  static constexpr int kParts = 4;
  static constexpr int kGroups = 1;
  static I zero_i() { return _mm_setzero_si128(); }
  static F zero_f() { return _mm_setzero_ps(); }
  static I load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static I broadcast(int32_t v) { return _mm_set1_epi32(v); }
  static I sub(I a, int32_t v) { return _mm_sub_epi32(a, _mm_set1_epi32(v)); }
  // acc + cvt(dot) * (scales * dx); no fused form at this level.
  static F scale_add(F acc, I dot, const float* ws, float dx) {
    return _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(dot), _mm_mul_ps(_mm_loadu_ps(ws), _mm_set1_ps(dx))));
  }
  static void store(float* p, F v) { _mm_storeu_ps(p, v); }
  // bf16: widened by placing the 16 bits above 16 zero bits.
  static constexpr int kUnroll = 4;
  static F zero() { return zero_f(); }
  static F set1(float v) { return _mm_set1_ps(v); }
  static F widen(const uint16_t* p) {
    return _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static F fma(F a, F b, F acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
};
#endif
#if defined(__AVX2__)
struct Ymm {
  using I = __m256i;
  using F = __m256;
  static constexpr uint64_t kLanes = 8;
  static constexpr int kParts = 2;
  static constexpr int kGroups = 2;
  static I zero_i() { return _mm256_setzero_si256(); }
  static F zero_f() { return _mm256_setzero_ps(); }
  static I load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static I broadcast(int32_t v) { return _mm256_set1_epi32(v); }
  static I sub(I a, int32_t v) { return _mm256_sub_epi32(a, _mm256_set1_epi32(v)); }
  static F scale_add(F acc, I dot, const float* ws, float dx) {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_mul_ps(_mm256_loadu_ps(ws), _mm256_set1_ps(dx)), acc);
  }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static constexpr int kUnroll = 8;
  static F zero() { return zero_f(); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F widen(const uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  static F fma(F a, F b, F acc) { return _mm256_fmadd_ps(a, b, acc); }
};
#endif
#if defined(__AVX512F__)
struct Zmm {
  using I = __m512i;
  using F = __m512;
  static constexpr uint64_t kLanes = 16;
  static constexpr int kParts = 1;
  static constexpr int kGroups = 4;
  static I zero_i() { return _mm512_setzero_si512(); }
  static F zero_f() { return _mm512_setzero_ps(); }
  static I load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static I broadcast(int32_t v) { return _mm512_set1_epi32(v); }
  static I sub(I a, int32_t v) { return _mm512_sub_epi32(a, _mm512_set1_epi32(v)); }
  static F scale_add(F acc, I dot, const float* ws, float dx) {
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(_mm512_loadu_ps(ws), _mm512_set1_ps(dx)), acc);
  }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static constexpr int kUnroll = 8;
  static F zero() { return zero_f(); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F widen(const uint16_t* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  static F fma(F a, F b, F acc) { return _mm512_fmadd_ps(a, b, acc); }
};
#endif

// A build: registers R and its dot product, dot(I acc, I w, I xb) -> I, adding to each lane the four
// products of w's int8 values by xb's. kOffset: the product takes the weights offset by 128
// (unsigned), so 128 x the block's input sum comes off before scaling.
template <class R, class Dot, bool kOffset>
struct Q8Build : R {
  static typename R::I dot(typename R::I acc, typename R::I w, typename R::I xb) { return Dot::dot(acc, w, xb); }
  static typename R::F finish(typename R::F acc, typename R::I dot, int32_t offset, const float* ws, float dx) {
    return R::scale_add(acc, kOffset ? R::sub(dot, offset) : dot, ws, dx);
  }
};
template <class P, int G>
void q8_column_groups(const uint8_t* tiles, uint64_t blocks, const Q8Input& x, float* y, uint64_t count) {
  typename P::F acc[G][P::kParts];
  for (int g = 0; g < G; ++g)
    for (int p = 0; p < P::kParts; ++p) acc[g][p] = P::zero_f();
  for (uint64_t b = 0; b < blocks; ++b) {
    typename P::I dot[G][P::kParts];
    for (int g = 0; g < G; ++g)
      for (int p = 0; p < P::kParts; ++p) dot[g][p] = P::zero_i();
    const int8_t* xq = x.q + b * kQ8Block;
    for (uint64_t q = 0; q < kQ8Block / 4; ++q) {
      int32_t x4;
      std::memcpy(&x4, xq + 4 * q, 4);
      const typename P::I xb = P::broadcast(x4);
      for (int g = 0; g < G; ++g) {
        const uint8_t* quad = tiles + (g * blocks + b) * kQ8TileBytes + q * 64;
        for (int p = 0; p < P::kParts; ++p) dot[g][p] = P::dot(dot[g][p], P::load(quad + p * 64 / P::kParts), xb);
      }
    }
    for (int g = 0; g < G; ++g) {
      const auto* ws = reinterpret_cast<const float*>(tiles + (g * blocks + b) * kQ8TileBytes + kQ8TileQuants);
      for (int p = 0; p < P::kParts; ++p) {
        acc[g][p] = P::finish(acc[g][p], dot[g][p], x.offset[b], ws + p * P::kLanes, x.scale[b]);
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    float* out = y + g * kQ8Columns;
    const uint64_t left = count - g * kQ8Columns;
    if (left >= kQ8Columns) {
      for (int p = 0; p < P::kParts; ++p) P::store(out + p * P::kLanes, acc[g][p]);
      continue;
    }
    alignas(64) float last[kQ8Columns];
    for (int p = 0; p < P::kParts; ++p) P::store(last + p * P::kLanes, acc[g][p]);
    for (uint64_t r = 0; r < left; ++r) out[r] = last[r];
  }
}

template <class P>
void matvec_q8_impl(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  const uint64_t blocks = q8_blocks(k);
  const uint64_t groups = q8_groups(n);
  const uint64_t stride = blocks * kQ8TileBytes;
  uint64_t g = 0;
  for (; g + P::kGroups <= groups; g += P::kGroups) {
    q8_column_groups<P, P::kGroups>(tiles + g * stride, blocks, x, y + g * kQ8Columns, n - g * kQ8Columns);
  }
  for (; g < groups; ++g) q8_column_groups<P, 1>(tiles + g * stride, blocks, x, y + g * kQ8Columns, n - g * kQ8Columns);
}

// The input quantization in the build's registers, block for block the portable one's integers
// and scales: the same largest magnitude, the same products, rounding ties to even (the default
// rounding of the conversions), the same clamp. A partial last block takes the portable form.
#if defined(__AVX512F__)
inline void quantize_q8_simd(const float* x, uint64_t k, const Q8Input& out) {
  const __m512 sign = _mm512_set1_ps(-0.0f), biggest = _mm512_set1_ps(3.4028235e38f);
  const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
  for (uint64_t b = 0; b * kQ8Block < k; ++b) {
    const float* xb = x + b * kQ8Block;
    // A partial last block reads its values under a mask: the zeros past them change neither the
    // peak nor the sum, as in the portable form.
    const uint64_t count = k - b * kQ8Block < kQ8Block ? k - b * kQ8Block : kQ8Block;
    const __mmask16 m0 = count >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << count) - 1);
    const __mmask16 m1 = count >= 32 ? 0xFFFF : count <= 16 ? 0 : static_cast<__mmask16>((1u << (count - 16)) - 1);
    const __m512 v0 = _mm512_maskz_loadu_ps(m0, xb), v1 = _mm512_maskz_loadu_ps(m1, xb + 16);
    const __m512 a0 = _mm512_andnot_ps(sign, v0), a1 = _mm512_andnot_ps(sign, v1);
    const bool finite = (_mm512_cmp_ps_mask(a0, biggest, _CMP_LE_OQ) & _mm512_cmp_ps_mask(a1, biggest, _CMP_LE_OQ)) ==
                        0xFFFF;
    if (!finite) {
      quantize_q8_block(xb, count, out, b);
      continue;
    }
    const float amax = _mm512_reduce_max_ps(_mm512_max_ps(a0, a1));
    const __m512 inv = _mm512_set1_ps(amax >= kQ8SmallestBlockPeak ? 127.0f / amax : 0.0f);
    const __m512i q0 = _mm512_min_epi32(hi, _mm512_max_epi32(lo, _mm512_cvtps_epi32(_mm512_mul_ps(v0, inv))));
    const __m512i q1 = _mm512_min_epi32(hi, _mm512_max_epi32(lo, _mm512_cvtps_epi32(_mm512_mul_ps(v1, inv))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.q + b * kQ8Block), _mm512_cvtepi32_epi8(q0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.q + b * kQ8Block + 16), _mm512_cvtepi32_epi8(q1));
    out.scale[b] = amax / 127.0f;
    out.offset[b] = 128 * _mm512_reduce_add_epi32(_mm512_add_epi32(q0, q1));
  }
}
#elif defined(__AVX2__)
inline void quantize_q8_simd(const float* x, uint64_t k, const Q8Input& out) {
  const __m256 sign = _mm256_set1_ps(-0.0f), biggest = _mm256_set1_ps(3.4028235e38f);
  const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint64_t b = 0;
  for (; (b + 1) * kQ8Block <= k; ++b) {
    const float* xb = x + b * kQ8Block;
    __m256 v[4], amax_v = _mm256_setzero_ps();
    int finite_bits = 0xFF;
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_ps(xb + 8 * i);
      const __m256 a = _mm256_andnot_ps(sign, v[i]);
      finite_bits &= _mm256_movemask_ps(_mm256_cmp_ps(a, biggest, _CMP_LE_OQ));
      amax_v = _mm256_max_ps(amax_v, a);
    }
    if (finite_bits != 0xFF) {
      quantize_q8_block(xb, kQ8Block, out, b);
      continue;
    }
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax_v), _mm256_extractf128_ps(amax_v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    const float amax = _mm_cvtss_f32(m);
    const __m256 inv = _mm256_set1_ps(amax >= kQ8SmallestBlockPeak ? 127.0f / amax : 0.0f);
    __m256i q[4], sum = _mm256_setzero_si256();
    for (int i = 0; i < 4; ++i) {
      q[i] = _mm256_min_epi32(hi, _mm256_max_epi32(lo, _mm256_cvtps_epi32(_mm256_mul_ps(v[i], inv))));
      sum = _mm256_add_epi32(sum, q[i]);
    }
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.q + b * kQ8Block), _mm256_permutevar8x32_epi32(bytes, order));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    out.scale[b] = amax / 127.0f;
    out.offset[b] = 128 * _mm_cvtsi128_si32(s);
  }
  if (b * kQ8Block < k) quantize_q8_block(x + b * kQ8Block, k - b * kQ8Block, out, b);
}
#endif

}  // namespace
}  // namespace murel::kernels
