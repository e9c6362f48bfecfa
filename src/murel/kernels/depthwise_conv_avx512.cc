// Depthwise kernels for AVX-512: 16-lane blocks, then 4-lane blocks, fused taps; narrow rows with
// every kernel row of a vector in registers.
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

// Rows of at most kMaxVectors 16-lane vectors at stride 1 or 2 (the speech networks' maps, a few
// to a hundred bins): each vector takes every kernel row's taps in registers and is stored once,
// with the finish applied. The values are the row passes' above, column by column: the columns they
// leave to scalar code (taps that may reach the padding, the tail after the last 4-lane block) as
// rounded products summed per kernel row, the rest as one fused chain over the kernel rows.
constexpr int64_t kMaxVectors = 6;

inline __mmask16 lanes_between(int64_t lo, int64_t hi) {
  lo = lo < 0 ? 0 : lo;
  hi = hi > 16 ? 16 : hi;
  if (hi <= lo) return 0;
  return static_cast<__mmask16>(((1u << hi) - 1u) & ~((1u << lo) - 1u));
}

// p + i for an i that may point before the row: only lanes inside it are ever read (or written).
inline const float* offset(const float* p, int64_t i) {
  return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(i * 4));
}
inline float* offset(float* p, int64_t i) {
  return reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(i * 4));
}

template <int KW, int SW>
struct VectorMasks {
  __mmask16 valid[kMaxVectors];                        // lanes of output columns
  __mmask16 scalar[kMaxVectors];                       // valid lanes the row passes sum unfused
  __mmask16 inside[kMaxVectors][KW];                   // lanes whose tap c reads inside the row
  __mmask16 lo[kMaxVectors][KW], hi[kMaxVectors][KW];  // stride 2: the two loads' elements inside the row
};

template <int KW, int SW>
void make_masks(const DepthwisePlan& p, const Columns& cols, int64_t vectors, VectorMasks<KW, SW>* m) {
  for (int64_t v = 0; v < vectors; ++v) {
    const int64_t j0 = v * 16;
    m->valid[v] = lanes_between(0, p.ow - j0);
    m->scalar[v] = static_cast<__mmask16>(m->valid[v] & ~lanes_between(cols.a_end - j0, cols.second_end - j0));
    for (int c = 0; c < KW; ++c) {
      // Lane l reads x = (j0 + l) * SW - pw + c; inside when 0 <= x < w.
      const int64_t first = j0 * SW - p.pw + c;
      if constexpr (SW == 1) {
        m->inside[v][c] = static_cast<__mmask16>(lanes_between(-first, p.w - first) & m->valid[v]);
      } else {
        m->inside[v][c] =
            static_cast<__mmask16>(lanes_between((-first + 1) / 2, (p.w - first + 1) / 2) & m->valid[v]);
        m->lo[v][c] = lanes_between(-first, p.w - first);
        m->hi[v][c] = lanes_between(-first - 16, p.w - first - 16);
      }
    }
  }
}

// Rows of NV vectors: per channel and kernel row, each tap is broadcast once for all NV vectors,
// whose NV chains overlap. The masks are the same for every row and channel; kUnfused (some lane
// sums its taps unfused), kBias and kRelu are fixed per call, so the loops carry no tests of them.
// Kernel rows r0 .. r1-1 of output row oy land inside the input, whose row top the kernel's first
// row reads.
struct RowSpan {
  int64_t top;
  int r0, r1;
};
template <int KH>
inline RowSpan row_span(const DepthwisePlan& p, int64_t oy) {
  const int64_t top = oy * p.sh - p.ph;
  const int64_t lo = top < 0 ? -top : 0, hi = p.h - top;
  const int r0 = static_cast<int>(lo < KH ? lo : KH);
  return RowSpan{top, r0, static_cast<int>(hi < r0 ? r0 : hi < KH ? hi : KH)};
}

// kOneRow: one output row per channel (a network's frame), whose kernel rows are found once.
template <int KH, int KW, int SW, int NV, bool kUnfused, bool kBias, bool kRelu, bool kOneRow>
void channels_in_registers(const DepthwisePlan& p, const VectorMasks<KW, SW>& mk) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512i even = HexBlockFused::even_index(), odd = HexBlockFused::odd_index();
  const RowSpan first_row = row_span<KH>(p, 0);
  const float* plane = p.input;
  uint64_t sharing = 0;  // channels so far on this input plane (channel i reads plane i / m)
  for (uint64_t i = 0; i < p.channels; ++i) {
    if (sharing == p.m) {
      plane += p.in_plane;
      sharing = 0;
    }
    ++sharing;
    const float* filter = p.weight + i * (KH * KW);
    float* out = p.output + i * p.out_plane;
    for (int64_t oy = 0; oy < (kOneRow ? 1 : p.oh); ++oy, out += p.ow) {
      const RowSpan span = kOneRow ? first_row : row_span<KH>(p, oy);
      const int64_t top = span.top;
      const int r0 = span.r0, r1 = span.r1;
      __m512 fused[NV], unfused[NV];
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) fused[v] = unfused[v] = zero;
      for (int r = r0; r < r1; ++r) {
        const float* row = plane + (top + r) * p.w;
        __m512 part[NV];
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) part[v] = zero;
        // Stride 2: taps 0 and 1 take the even and odd elements of the same two loads.
        __m512 pair_a[NV], pair_b[NV];
#pragma GCC unroll 3
        for (int c = 0; c < KW; ++c) {
          const __m512 t = _mm512_set1_ps(filter[r * KW + c]);
#pragma GCC unroll 16
          for (int v = 0; v < NV; ++v) {
            const int64_t first = v * 16 * SW - p.pw + c;
            __m512 x;
            if constexpr (SW == 1) {
              x = _mm512_maskz_loadu_ps(mk.inside[v][c], offset(row, first));
            } else if (c == 1) {
              x = _mm512_permutex2var_ps(pair_a[v], odd, pair_b[v]);
            } else {
              if ((mk.lo[v][c] & mk.hi[v][c]) == 0xffff) {
                pair_a[v] = _mm512_loadu_ps(row + first);
                pair_b[v] = _mm512_loadu_ps(row + first + 16);
              } else {
                pair_a[v] = _mm512_maskz_loadu_ps(mk.lo[v][c], offset(row, first));
                pair_b[v] = _mm512_maskz_loadu_ps(mk.hi[v][c], offset(row, first + 16));
              }
              x = _mm512_permutex2var_ps(pair_a[v], even, pair_b[v]);
            }
            fused[v] = _mm512_fmadd_ps(t, x, fused[v]);
            // The unfused sum of the row: only taps inside it, each product rounded, then the sum.
            if (kUnfused && mk.scalar[v]) {
              part[v] = _mm512_mask_add_ps(part[v], mk.inside[v][c], part[v], _mm512_maskz_mul_ps(0xffff, t, x));
            }
          }
        }
        if constexpr (kUnfused) {
#pragma GCC unroll 16
          for (int v = 0; v < NV; ++v) {
            if (mk.scalar[v]) unfused[v] = r == r0 ? part[v] : _mm512_maskz_add_ps(0xffff, part[v], unfused[v]);
          }
        }
      }
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) {
        __m512 y = kUnfused ? _mm512_mask_blend_ps(mk.scalar[v], fused[v], unfused[v]) : fused[v];
        if constexpr (kBias) y = _mm512_maskz_add_ps(0xffff, y, _mm512_set1_ps(p.bias[i]));
        if constexpr (kRelu) y = _mm512_maskz_max_ps(0xffff, y, zero);
        _mm512_mask_storeu_ps(out + v * 16, mk.valid[v], y);
      }
    }
  }
}

template <int KH, int KW, int SW, int NV, bool kUnfused, bool kOneRow>
void channels_finished(const DepthwisePlan& p, const VectorMasks<KW, SW>& mk) {
  if (p.bias && p.relu) channels_in_registers<KH, KW, SW, NV, kUnfused, true, true, kOneRow>(p, mk);
  else if (p.bias) channels_in_registers<KH, KW, SW, NV, kUnfused, true, false, kOneRow>(p, mk);
  else if (p.relu) channels_in_registers<KH, KW, SW, NV, kUnfused, false, true, kOneRow>(p, mk);
  else channels_in_registers<KH, KW, SW, NV, kUnfused, false, false, kOneRow>(p, mk);
}

// Rows of at most 8 columns, one per channel (the deepest maps): channels i and i + 1 share a
// vector, i in lanes 0-7 and i + 1 in lanes 8-15, each lane summed as channels_in_registers sums
// it (the masks of lanes 0-7 repeated for the upper half). Stride 2 splits the pair's two loads
// into the even and odd taps at once: one 16-value load reaches every tap of 8 columns.
template <int KH, int KW, int SW, bool kUnfused, bool kBias, bool kRelu>
void channel_pairs(const DepthwisePlan& p, const VectorMasks<KW, SW>& mk) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512i even = HexBlockFused::even_index(), odd = HexBlockFused::odd_index();
  auto twice = [](__mmask16 m) { return static_cast<__mmask16>((m & 0xff) | (m & 0xff) << 8); };
  const __mmask16 scalar = twice(mk.scalar[0]);
  __mmask16 inside[KW], lo[KW];
  for (int c = 0; c < KW; ++c) {
    inside[c] = twice(mk.inside[0][c]);
    if constexpr (SW == 2) lo[c] = mk.lo[0][c];
  }
  const __mmask16 valid = mk.valid[0];
  const RowSpan span = row_span<KH>(p, 0);
  const int64_t top = span.top;
  const int r0 = span.r0, r1 = span.r1;
  for (uint64_t i = 0; i + 1 < p.channels; i += 2) {
    const float* plane0 = p.input + i * p.in_plane;
    const float* plane1 = plane0 + p.in_plane;
    const float* f0 = p.weight + i * (KH * KW);
    const float* f1 = f0 + KH * KW;
    __m512 fused = zero, unfused = zero;
    for (int r = r0; r < r1; ++r) {
      const float* row0 = plane0 + (top + r) * p.w;
      const float* row1 = plane1 + (top + r) * p.w;
      __m512 part = zero, pair_a = zero, pair_b = zero;
#pragma GCC unroll 3
      for (int c = 0; c < KW; ++c) {
        const __m512 t = _mm512_mask_broadcastss_ps(_mm512_set1_ps(f0[r * KW + c]), 0xff00, _mm_load_ss(f1 + r * KW + c));
        const int64_t first = c - p.pw;
        __m512 x;
        if constexpr (SW == 1) {
          x = _mm512_maskz_loadu_ps(static_cast<__mmask16>(inside[c] & 0xff), offset(row0, first));
          x = _mm512_mask_loadu_ps(x, static_cast<__mmask16>(inside[c] & 0xff00), offset(row1, first - 8));
        } else if (c == 1) {
          x = _mm512_permutex2var_ps(pair_a, odd, pair_b);
        } else {
          pair_a = _mm512_maskz_loadu_ps(lo[c], offset(row0, first));
          pair_b = _mm512_maskz_loadu_ps(lo[c], offset(row1, first));
          x = _mm512_permutex2var_ps(pair_a, even, pair_b);
        }
        fused = _mm512_fmadd_ps(t, x, fused);
        if constexpr (kUnfused) part = _mm512_mask_add_ps(part, inside[c], part, _mm512_maskz_mul_ps(0xffff, t, x));
      }
      if constexpr (kUnfused) unfused = r == r0 ? part : _mm512_maskz_add_ps(0xffff, part, unfused);
    }
    __m512 y = kUnfused ? _mm512_mask_blend_ps(scalar, fused, unfused) : fused;
    if constexpr (kBias) {
      y = _mm512_maskz_add_ps(0xffff, y, _mm512_mask_broadcastss_ps(_mm512_set1_ps(p.bias[i]), 0xff00, _mm_load_ss(p.bias + i + 1)));
    }
    if constexpr (kRelu) y = _mm512_maskz_max_ps(0xffff, y, zero);
    float* out0 = p.output + i * p.out_plane;
    _mm512_mask_storeu_ps(out0, valid, y);
    _mm512_mask_storeu_ps(offset(out0 + p.out_plane, -8), static_cast<__mmask16>(valid << 8), y);
  }
}

template <int KH, int KW, int SW, bool kUnfused>
void pairs_finished(const DepthwisePlan& p, const VectorMasks<KW, SW>& mk) {
  if (p.bias && p.relu) channel_pairs<KH, KW, SW, kUnfused, true, true>(p, mk);
  else if (p.bias) channel_pairs<KH, KW, SW, kUnfused, true, false>(p, mk);
  else if (p.relu) channel_pairs<KH, KW, SW, kUnfused, false, true>(p, mk);
  else channel_pairs<KH, KW, SW, kUnfused, false, false>(p, mk);
}

template <int KH, int KW, int SW, int NV>
void rows_in_registers(const DepthwisePlan& p, const Columns& cols) {
  VectorMasks<KW, SW> mk;
  make_masks<KW, SW>(p, cols, NV, &mk);
  bool unfused = false;
  for (int v = 0; v < NV; ++v) unfused = unfused || mk.scalar[v] != 0;
  if (NV == 1 && p.oh == 1 && p.ow <= 8 && p.m == 1 && p.channels >= 2) {
    if (unfused) pairs_finished<KH, KW, SW, true>(p, mk);
    else pairs_finished<KH, KW, SW, false>(p, mk);
    if (p.channels % 2 == 0) return;
    // The last channel alone.
    DepthwisePlan last = p;
    last.input += (p.channels - 1) * p.in_plane;
    last.weight += (p.channels - 1) * (KH * KW);
    last.output += (p.channels - 1) * p.out_plane;
    if (p.bias) last.bias += p.channels - 1;
    last.channels = 1;
    if (unfused) channels_finished<KH, KW, SW, NV, true, true>(last, mk);
    else channels_finished<KH, KW, SW, NV, false, true>(last, mk);
    return;
  }
  if (p.oh == 1) {
    if (unfused) channels_finished<KH, KW, SW, NV, true, true>(p, mk);
    else channels_finished<KH, KW, SW, NV, false, true>(p, mk);
  } else if (unfused) {
    channels_finished<KH, KW, SW, NV, true, false>(p, mk);
  } else {
    channels_finished<KH, KW, SW, NV, false, false>(p, mk);
  }
}

template <int KH, int KW, int SW>
void vectors_in_registers(const DepthwisePlan& p, const Columns& cols) {
  switch ((p.ow + 15) / 16) {
    case 1: rows_in_registers<KH, KW, SW, 1>(p, cols); break;
    case 2: rows_in_registers<KH, KW, SW, 2>(p, cols); break;
    case 3: rows_in_registers<KH, KW, SW, 3>(p, cols); break;
    case 4: rows_in_registers<KH, KW, SW, 4>(p, cols); break;
    case 5: rows_in_registers<KH, KW, SW, 5>(p, cols); break;
    default: rows_in_registers<KH, KW, SW, 6>(p, cols); break;
  }
}

// Several output channels per input plane (m > 1, the complex input block's 2 -> 64): each vector
// of input taps is loaded once for all m channels, which then only broadcast their taps.
template <int KH, int KW, int SW>
void shared_planes(const DepthwisePlan& p, const Columns& cols) {
  const int64_t vectors = (p.ow + 15) / 16;
  VectorMasks<KW, SW> mk;
  make_masks<KW, SW>(p, cols, vectors, &mk);
  const __m512 zero = _mm512_setzero_ps();
  const __m512i even = HexBlockFused::even_index();
  for (uint64_t i0 = 0; i0 < p.channels; i0 += p.m) {
    const float* plane = p.input + (i0 / p.m) * p.in_plane;
    const uint64_t i1 = i0 + p.m < p.channels ? i0 + p.m : p.channels;
    for (int64_t oy = 0; oy < p.oh; ++oy) {
      // Kernel rows r0 .. r1-1 land inside the input.
      const int64_t top = oy * p.sh - p.ph;
      const int64_t lo = top < 0 ? -top : 0, hi = p.h - top;
      const int r0 = static_cast<int>(lo < KH ? lo : KH);
      const int r1 = static_cast<int>(hi < r0 ? r0 : hi < KH ? hi : KH);
      for (int64_t v = 0; v < vectors; ++v) {
        __m512 x[KH][KW];
#pragma GCC unroll 3
        for (int r = 0; r < KH; ++r) {
          const float* row = plane + (top + r) * p.w;
#pragma GCC unroll 3
          for (int c = 0; c < KW; ++c) {
            if (r < r0 || r >= r1) {
              x[r][c] = zero;
              continue;
            }
            const int64_t first = v * 16 * SW - p.pw + c;
            if constexpr (SW == 1) {
              x[r][c] = _mm512_maskz_loadu_ps(mk.inside[v][c], offset(row, first));
            } else {
              const __m512 a = _mm512_maskz_loadu_ps(mk.lo[v][c], offset(row, first));
              const __m512 b = _mm512_maskz_loadu_ps(mk.hi[v][c], offset(row, first + 16));
              x[r][c] = _mm512_permutex2var_ps(a, even, b);
            }
          }
        }
        const __mmask16 scalar = mk.scalar[v], valid = mk.valid[v];
        for (uint64_t i = i0; i < i1; ++i) {
          const float* t = p.weight + i * (KH * KW);
          __m512 fused = zero, unfused = zero;
#pragma GCC unroll 3
          for (int r = 0; r < KH; ++r) {
            if (r < r0 || r >= r1) continue;
#pragma GCC unroll 3
            for (int c = 0; c < KW; ++c) fused = _mm512_fmadd_ps(_mm512_set1_ps(t[r * KW + c]), x[r][c], fused);
          }
          if (scalar) {
            // Only the taps inside the row are added, each product rounded, then the sum.
#pragma GCC unroll 3
            for (int r = 0; r < KH; ++r) {
              if (r < r0 || r >= r1) continue;
              __m512 part = zero;
#pragma GCC unroll 3
              for (int c = 0; c < KW; ++c) {
                part = _mm512_mask_add_ps(part, mk.inside[v][c], part,
                                          _mm512_maskz_mul_ps(0xffff, _mm512_set1_ps(t[r * KW + c]), x[r][c]));
              }
              unfused = r == r0 ? part : _mm512_maskz_add_ps(0xffff, part, unfused);
            }
          }
          __m512 y = _mm512_mask_blend_ps(scalar, fused, unfused);
          if (p.bias) y = _mm512_maskz_add_ps(0xffff, y, _mm512_set1_ps(p.bias[i]));
          if (p.relu) y = _mm512_maskz_max_ps(0xffff, y, zero);
          _mm512_mask_storeu_ps(p.output + i * p.out_plane + oy * p.ow + v * 16, valid, y);
        }
      }
    }
  }
}

template <int KH, int KW>
void run(const DepthwisePlan& p) {
  if (p.channels == 0) return;
  // The row passes below stay faster on rows of several vectors with one channel per plane.
  if ((p.sw == 1 || p.sw == 2) && p.ow <= 16 * kMaxVectors) {
    const Columns cols = plan_columns<Avx512Level, KW>(p);
    if (p.m > 1) {
      if (p.sw == 1) shared_planes<KH, KW, 1>(p, cols);
      else shared_planes<KH, KW, 2>(p, cols);
    } else if (p.sw == 1) {
      vectors_in_registers<KH, KW, 1>(p, cols);
    } else {
      vectors_in_registers<KH, KW, 2>(p, cols);
    }
    return;
  }
  if (p.sw == 2) {
    // The 256-bit row passes split stride-2 rows with fewer permutes, on the same columns and
    // with the same fused taps: the same values, sooner.
    if constexpr (KH == 3) depthwise_3x3_avx2(p);
    else if constexpr (KW == 3) depthwise_1x3_avx2(p);
    else depthwise_1x1_avx2(p);
    return;
  }
  depthwise_run<Avx512Level, KH, KW>(p);
}

}  // namespace

void depthwise_1x1_avx512(const DepthwisePlan& p) { run<1, 1>(p); }
void depthwise_1x3_avx512(const DepthwisePlan& p) { run<1, 3>(p); }
void depthwise_3x3_avx512(const DepthwisePlan& p) { run<3, 3>(p); }

}  // namespace murel::kernels
