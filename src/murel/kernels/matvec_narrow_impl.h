// The loops of the narrow-weight products, shared by every SIMD build: each build's file includes
// this header under its own compile flags with a policy of its register type and operations.
#pragma once

#include <immintrin.h>

#include <cmath>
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
  static constexpr bool kPrefetch = false;
  static constexpr bool kInRegisters = false;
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
  static constexpr bool kPrefetch = false;
  static constexpr bool kInRegisters = false;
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
// The AVX2 build's products take four vector operations per 32 bytes of weights, two of them
// multiplies, which bound it on cores with one vector integer multiplier: one column group a pass
// (its two sums and the weights in registers, each loaded once, where two groups spilled the
// compiler's regrouped sums) and the next pass's weights fetched ahead (they stream from L3 or
// memory each hop).
struct YmmOneGroup : Ymm {
  static constexpr int kGroups = 1;
  static constexpr bool kPrefetch = true;
  static constexpr bool kInRegisters = true;
};
#endif
#if defined(__AVX512F__)
struct Zmm {
  using I = __m512i;
  using F = __m512;
  static constexpr uint64_t kLanes = 16;
  static constexpr int kParts = 1;
  static constexpr int kGroups = 4;
  static constexpr bool kPrefetch = false;
  static constexpr bool kInRegisters = false;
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
// One column group of 16 outputs: its tiles (one per input block, in a row), the first block of
// its input in x, where its outputs go and how many remain from there (16 or more: all of them).
struct Q8Columns {
  const uint8_t* tiles;
  uint64_t input;
  float* y;
  uint64_t left;
};

// G column groups side by side. kShared: all of them read the same input (one broadcast per quad);
// otherwise each reads its own (the groups of a grouped layer). ahead: how far the next pass's tiles
// sit past each group's (0: no next pass); with P::kPrefetch each block fetches the next pass's
// block, so the weights arrive before their pass, page crossings included. With P::kInRegisters the
// compiler keeps each weight register and sum in place (one load a weight, sums in quad order).
template <class P, int G, bool kShared>
void q8_column_groups(const Q8Columns* c, uint64_t blocks, const Q8Input& x, uint64_t ahead = 0) {
  typename P::F acc[G][P::kParts];
  for (int g = 0; g < G; ++g)
    for (int p = 0; p < P::kParts; ++p) acc[g][p] = P::zero_f();
  for (uint64_t b = 0; b < blocks; ++b) {
    if constexpr (P::kPrefetch) {
      if (ahead) {
        for (int g = 0; g < G; ++g) {
          const char* next = reinterpret_cast<const char*>(c[g].tiles + ahead + b * kQ8TileBytes);
          for (uint64_t line = 0; line < kQ8TileBytes; line += 64) _mm_prefetch(next + line, _MM_HINT_T0);
        }
      }
    }
    typename P::I dot[G][P::kParts];
    for (int g = 0; g < G; ++g)
      for (int p = 0; p < P::kParts; ++p) dot[g][p] = P::zero_i();
    for (uint64_t q = 0; q < kQ8Block / 4; ++q) {
      typename P::I xb[G];
      for (int g = 0; g < (kShared ? 1 : G); ++g) {
        int32_t x4;
        std::memcpy(&x4, x.q + (c[g].input + b) * kQ8Block + 4 * q, 4);
        xb[g] = P::broadcast(x4);
      }
      for (int g = 0; g < G; ++g) {
        const uint8_t* quad = c[g].tiles + b * kQ8TileBytes + q * 64;
        for (int p = 0; p < P::kParts; ++p) {
          typename P::I w = P::load(quad + p * 64 / P::kParts);
          if constexpr (P::kInRegisters) asm("" : "+x"(w));
          dot[g][p] = P::dot(dot[g][p], w, xb[kShared ? 0 : g]);
          if constexpr (P::kInRegisters) asm("" : "+x"(dot[g][p]));
        }
      }
    }
    for (int g = 0; g < G; ++g) {
      const auto* ws = reinterpret_cast<const float*>(c[g].tiles + b * kQ8TileBytes + kQ8TileQuants);
      const uint64_t in = c[kShared ? 0 : g].input + b;
      for (int p = 0; p < P::kParts; ++p) {
        acc[g][p] = P::finish(acc[g][p], dot[g][p], x.offset[in], ws + p * P::kLanes, x.scale[in]);
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    float* out = c[g].y;
    if (c[g].left >= kQ8Columns) {
      for (int p = 0; p < P::kParts; ++p) P::store(out + p * P::kLanes, acc[g][p]);
      continue;
    }
    alignas(64) float last[kQ8Columns];
    for (int p = 0; p < P::kParts; ++p) P::store(last + p * P::kLanes, acc[g][p]);
    for (uint64_t r = 0; r < c[g].left; ++r) out[r] = last[r];
  }
}

template <class P>
void matvec_q8_impl(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  const uint64_t blocks = q8_blocks(k);
  const uint64_t groups = q8_groups(n);
  const uint64_t stride = blocks * kQ8TileBytes;
  Q8Columns c[P::kGroups];
  uint64_t g = 0;
  for (; g + P::kGroups <= groups; g += P::kGroups) {
    for (int i = 0; i < P::kGroups; ++i) {
      c[i] = {tiles + (g + i) * stride, 0, y + (g + i) * kQ8Columns, n - (g + i) * kQ8Columns};
    }
    q8_column_groups<P, P::kGroups, true>(c, blocks, x, g + 2 * P::kGroups <= groups ? P::kGroups * stride : 0);
  }
  for (; g < groups; ++g) {
    c[0] = {tiles + g * stride, 0, y + g * kQ8Columns, n - g * kQ8Columns};
    q8_column_groups<P, 1, true>(c, blocks, x);
  }
}

// The groups' column groups one after another, kGroups of them side by side even where they
// belong to different groups: a grouped layer's small matrices keep as many products in flight as
// one wide matrix does.
template <class P>
void matvec_q8_groups_impl(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                           float* y) noexcept {
  const uint64_t blocks = q8_blocks(k);
  const uint64_t per_group = q8_groups(n);
  const uint64_t stride = blocks * kQ8TileBytes;
  const uint64_t total = groups * per_group;
  Q8Columns c[P::kGroups];
  auto column = [&](uint64_t u) {
    const uint64_t g = u / per_group, j = u % per_group;
    return Q8Columns{tiles + u * stride, g * blocks, y + g * n + j * kQ8Columns, n - j * kQ8Columns};
  };
  uint64_t u = 0;
  for (; u + P::kGroups <= total; u += P::kGroups) {
    for (int i = 0; i < P::kGroups; ++i) c[i] = column(u + i);
    q8_column_groups<P, P::kGroups, false>(c, blocks, x, u + 2 * P::kGroups <= total ? P::kGroups * stride : 0);
  }
  for (; u < total; ++u) {
    c[0] = column(u);
    q8_column_groups<P, 1, true>(c, blocks, x);
  }
}

// The input quantization in the build's registers, block for block the portable one's integers
// and scales: the same largest magnitude, the same products, rounding ties to even (the default
// rounding of the conversions), the same clamp. AVX-512 quantizes eight blocks at a time (whole or
// partial, of one row or several); AVX2 takes the portable form for a partial last block.
#if defined(__AVX512F__)
// Per-block reductions of eight blocks at once: m[j] holds block j's 16 partial values (its two
// halves already combined); returns block j's total in lane j (lanes 8 to 15 unspecified). Four
// rounds of shuffles halve the partials of two blocks in one operation, where a reduction per block
// would take four rounds each.
template <class Op>
inline __m512i reduce_8_blocks(const __m512i m[8], Op op) {
  __m512i c[4], d[2];
  for (int i = 0; i < 4; ++i) {
    // Halves 256 bits wide: block 2i below, block 2i + 1 above.
    c[i] = op(_mm512_shuffle_i32x4(m[2 * i], m[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
              _mm512_shuffle_i32x4(m[2 * i], m[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  for (int i = 0; i < 2; ++i) {
    // Quarter j: block 4i + j.
    d[i] = op(_mm512_shuffle_i32x4(c[2 * i], c[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
              _mm512_shuffle_i32x4(c[2 * i], c[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // Quarter j: block j in lanes 0 and 1, block 4 + j in lanes 2 and 3; then one lane each.
  const __m512i e = op(_mm512_unpacklo_epi64(d[0], d[1]), _mm512_unpackhi_epi64(d[0], d[1]));
  const __m512i f = op(e, _mm512_shuffle_epi32(e, _MM_PERM_CDAB));
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 0, 0, 0, 0, 0, 0, 0, 0), f);
}

// Up to eight blocks (kWhole: eight whole ones): block j's count (at most 32) values from src[j],
// the rest of it zero, into block first + j of out. Peaks are taken on the bits of |x|: for
// non-negative floats the integer order is the float order, and a non-finite value sorts above
// every finite one, so one compare finds the blocks that take the portable form.
template <bool kWhole>
inline void quantize_q8_blocks(const float* const* src, const uint64_t* count, int blocks, const Q8Input& out,
                               uint64_t first) {
  if (kWhole) blocks = 8;
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  __m512 v[16];
  __m512i m[8];
  for (int j = 0; j < 8; ++j) {
    if (!kWhole && j >= blocks) {
      v[2 * j] = v[2 * j + 1] = _mm512_setzero_ps();
      m[j] = _mm512_setzero_si512();
      continue;
    }
    if (kWhole) {
      v[2 * j] = _mm512_loadu_ps(src[j]);
      v[2 * j + 1] = _mm512_loadu_ps(src[j] + 16);
    } else {
      const uint64_t n = count[j];
      const __mmask16 m0 = n >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << n) - 1);
      const __mmask16 m1 = n >= 32 ? 0xFFFF : n <= 16 ? 0 : static_cast<__mmask16>((1u << (n - 16)) - 1);
      v[2 * j] = _mm512_maskz_loadu_ps(m0, src[j]);
      v[2 * j + 1] = _mm512_maskz_loadu_ps(m1, src[j] + 16);
    }
    m[j] = _mm512_max_epi32(_mm512_and_si512(_mm512_castps_si512(v[2 * j]), magnitude),
                            _mm512_and_si512(_mm512_castps_si512(v[2 * j + 1]), magnitude));
  }
  const __m512i peak_bits = reduce_8_blocks(m, [](__m512i a, __m512i b) { return _mm512_max_epi32(a, b); });
  const __mmask16 used = static_cast<__mmask16>((1u << blocks) - 1);
  const __mmask16 odd = _mm512_mask_cmpgt_epi32_mask(used, peak_bits, _mm512_set1_epi32(0x7F7FFFFF));
  const __m512 peak = _mm512_castsi512_ps(peak_bits);
  // The portable form's 127 / peak and peak / 127, lane for lane (IEEE division rounds alike).
  const __mmask16 big = _mm512_cmp_ps_mask(peak, _mm512_set1_ps(kQ8SmallestBlockPeak), _CMP_GE_OQ);
  const __m512 inv = _mm512_maskz_div_ps(big, _mm512_set1_ps(127.0f), peak);
  __m512i sums[8];
  for (int j = 0; j < 8; ++j) {
    if (!kWhole && j >= blocks) {
      sums[j] = _mm512_setzero_si512();
      continue;
    }
    // |x| <= peak, and 127 / peak rounds up by at most half an ulp, so x times it rounds to at most
    // 127 in magnitude: the portable form's clamp never acts on a finite block (the others are
    // redone below).
    const __m512 s = _mm512_permutexvar_ps(_mm512_set1_epi32(j), inv);
    const __m512i q0 = _mm512_cvtps_epi32(_mm512_mul_ps(v[2 * j], s));
    const __m512i q1 = _mm512_cvtps_epi32(_mm512_mul_ps(v[2 * j + 1], s));
    int8_t* q = out.q + (first + j) * kQ8Block;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm512_cvtsepi32_epi8(q0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), _mm512_cvtsepi32_epi8(q1));
    sums[j] = _mm512_add_epi32(q0, q1);
  }
  const __m512i sum = reduce_8_blocks(sums, [](__m512i a, __m512i b) { return _mm512_add_epi32(a, b); });
  _mm512_mask_storeu_ps(out.scale + first, used, _mm512_div_ps(peak, _mm512_set1_ps(127.0f)));
  _mm512_mask_storeu_epi32(out.offset + first, used, _mm512_slli_epi32(sum, 7));
  if (odd == 0) return;
  for (int j = 0; j < blocks; ++j) {
    if ((odd >> j) & 1) quantize_q8_block(src[j], count[j], out, first + j);
  }
}

inline void quantize_q8_rows_simd(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) {
  const uint64_t per_row = q8_blocks(k);
  const float* src[8];
  uint64_t count[8];
  int pending = 0;
  uint64_t first = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t b = 0; b < per_row; ++b) {
      src[pending] = x + r * stride + b * kQ8Block;
      count[pending] = k - b * kQ8Block < kQ8Block ? k - b * kQ8Block : kQ8Block;
      if (++pending == 8) {
        if (k % kQ8Block == 0) {
          quantize_q8_blocks<true>(src, count, 8, out, first);
        } else {
          quantize_q8_blocks<false>(src, count, 8, out, first);
        }
        first += 8;
        pending = 0;
      }
    }
  }
  if (pending) quantize_q8_blocks<false>(src, count, pending, out, first);
}

inline void quantize_q8_simd(const float* x, uint64_t k, const Q8Input& out) { quantize_q8_rows_simd(x, 1, k, k, out); }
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

inline void quantize_q8_rows_simd(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) {
  for (uint64_t r = 0; r < rows; ++r) quantize_q8_simd(x + r * stride, k, q8_input_row(out, k, r));
}
#endif

// quantize_q8_columns in the build's flags: the inner loops run along the positions, in forms the
// compilers vectorize at every level.
inline void quantize_q8_columns_impl(const float* b, uint64_t k, uint64_t n, float* out) {
  // Positions in chunks, each block of rows swept twice (its peaks, then its values).
  constexpr uint64_t kChunk = 64;
  constexpr float kMagic = 12582912.0f;  // 1.5 x 2^23: adding it leaves no fraction bits (|v| <= 127)
  for (uint64_t p0 = 0; p0 < n; p0 += kChunk) {
    const uint64_t pn = n - p0 < kChunk ? n - p0 : kChunk;
    for (uint64_t r0 = 0; r0 < k; r0 += kQ8Block) {
      const uint64_t rn = k - r0 < kQ8Block ? k - r0 : kQ8Block;
      // Peaks on the bits of |x| (non-negative as int32): a non-finite value sorts above every finite one.
      int32_t peak[kChunk] = {};
      for (uint64_t r = 0; r < rn; ++r) {
        const float* row = b + (r0 + r) * n + p0;
        for (uint64_t p = 0; p < pn; ++p) {
          int32_t bits;
          std::memcpy(&bits, row + p, 4);
          bits &= 0x7FFFFFFF;
          peak[p] = bits > peak[p] ? bits : peak[p];
        }
      }
      float inv[kChunk], scale[kChunk];
      for (uint64_t p = 0; p < pn; ++p) {
        float amax;
        std::memcpy(&amax, &peak[p], 4);
        const bool finite = peak[p] <= 0x7F7FFFFF;
        inv[p] = finite && amax >= kQ8SmallestBlockPeak ? 127.0f / amax : 0.0f;
        // A non-finite block's values become NaN, as its 8-bit products' outputs do.
        scale[p] = finite ? amax / 127.0f : NAN;
      }
      for (uint64_t r = 0; r < rn; ++r) {
        const float* row = b + (r0 + r) * n + p0;
        float* dst = out + (r0 + r) * n + p0;
        // |x| <= peak, so x * inv rounds (to nearest, ties to even) to at most 127 in magnitude.
        for (uint64_t p = 0; p < pn; ++p) dst[p] = ((row[p] * inv[p] + kMagic) - kMagic) * scale[p];
      }
    }
  }
}

// The 8-bit pointwise convolutions' products (conv_q8_avx512_vnni, conv_q8_avx_vnni), over a policy
// C of the build's registers: I and F, kLanes positions a register; zero_f, broadcast (int32),
// load_quads and load_scales (aligned), dot (unsigned positions times signed weights, four a lane),
// set1, scale_add (acc + float(dot) x scales x weight scale), add, mul, max0; and its set of
// positions, C::Positions {q, scale, c, ...}, stored by C::store (its partial lanes masked).
// Outputs first .. first + O - 1 for G sets of positions: each weight broadcast once for all G.
template <class C, int O, int G>
inline void conv_q8_outputs(const uint8_t* tiles, uint64_t blocks, uint64_t first, const typename C::Positions* x,
                            const int32_t* comp, uint64_t m_pad, uint64_t n, const float* bias, const float* norm,
                            bool relu) {
  constexpr uint64_t kQuadBytes = C::kLanes * 4;
  typename C::F acc[G][O];
  for (int g = 0; g < G; ++g)
    for (int o = 0; o < O; ++o) acc[g][o] = C::zero_f();
  for (uint64_t b = 0; b < blocks; ++b) {
    typename C::I dot[G][O];
    // The O outputs share one column group (first is a multiple of O, which divides 16): their
    // weights sit side by side in each quad of the block's tile.
    const uint8_t* w = tiles + ((first / kQ8Columns) * blocks + b) * kQ8TileBytes + (first % kQ8Columns) * 4;
    for (int o = 0; o < O; ++o) {
      // Each sum starts from what the input's offset will add, negated: exact when complete.
      const typename C::I start = C::broadcast(comp[b * m_pad + first + o]);
      for (int g = 0; g < G; ++g) dot[g][o] = start;
    }
#pragma GCC unroll 8
    for (uint64_t q = 0; q < kQ8Block / 4; ++q) {
      typename C::I xv[G];
      for (int g = 0; g < G; ++g) xv[g] = C::load_quads(x[g].q + b * kQ8Block * C::kLanes + q * kQuadBytes);
      for (int o = 0; o < O; ++o) {
        int32_t w4;
        std::memcpy(&w4, w + o * 4 + q * 64, 4);
        const typename C::I wb = C::broadcast(w4);
        for (int g = 0; g < G; ++g) dot[g][o] = C::dot(dot[g][o], xv[g], wb);
      }
    }
    typename C::F s[G];
    for (int g = 0; g < G; ++g) s[g] = C::load_scales(x[g].scale + b * C::kLanes);
    for (int o = 0; o < O; ++o) {
      float ws;
      std::memcpy(&ws, w + o * 4 + kQ8TileQuants, 4);  // the column's scale follows the tile's values
      const typename C::F wsv = C::set1(ws);
      for (int g = 0; g < G; ++g) acc[g][o] = C::scale_add(acc[g][o], dot[g][o], s[g], wsv);
    }
  }
  for (int o = 0; o < O; ++o) {
    const uint64_t row = first + o;
    for (int g = 0; g < G; ++g) {
      typename C::F v = acc[g][o];
      if (bias) v = C::add(v, C::set1(bias[row]));
      if (norm) v = C::add(C::mul(v, C::set1(norm[2 * row])), C::set1(norm[2 * row + 1]));
      if (relu) v = C::max0(v);
      C::store(x[g].c + row * n, x[g], v);
    }
  }
}

template <class C, int G>
inline void conv_q8_all_outputs(const uint8_t* tiles, uint64_t blocks, uint64_t m, const typename C::Positions* x,
                                const int32_t* comp, uint64_t m_pad, uint64_t n, const float* bias, const float* norm,
                                bool relu) {
  // Four outputs of two sets keep 8 integer sums in registers, with room for the inputs and the
  // broadcast weight (sixteen registers are enough for the 256-bit build too).
  constexpr int O = G == 2 ? 4 : 8;
  static_assert(kQ8Columns % O == 0, "a run of outputs stays in one column group");
  uint64_t o = 0;
  for (; o + O <= m; o += O) conv_q8_outputs<C, O, G>(tiles, blocks, o, x, comp, m_pad, n, bias, norm, relu);
  for (; o < m; ++o) conv_q8_outputs<C, 1, G>(tiles, blocks, o, x, comp, m_pad, n, bias, norm, relu);
}

}  // namespace
}  // namespace murel::kernels
