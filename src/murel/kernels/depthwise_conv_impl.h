// The depthwise row algorithm, instantiated once per level by the depthwise_conv_<level>.cc files.
// Everything here has internal linkage: each level's copy is built with its own instruction set
// and must never be merged with another level's copy by the linker.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "murel/kernels/depthwise_conv_kernels.h"

namespace murel::kernels {
namespace {

// 4-lane blocks: rounded product, then rounded sum.
struct QuadBlock {
  using V = __m128;
  static constexpr int64_t kLanes = 4;
  static V zero() { return _mm_setzero_ps(); }
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_storeu_ps(p, v); }
  static V broadcast(float f) { return _mm_set1_ps(f); }
  static V madd(V acc, V t, V x) { return _mm_add_ps(acc, _mm_mul_ps(t, x)); }
  // The 8 values from p on, split into even and odd positions.
  static void load_split(const float* p, V* even, V* odd) {
    const V lo = _mm_loadu_ps(p);
    const V hi = _mm_loadu_ps(p + 4);
    *even = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    *odd = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static V load_even(const float* p) {
    return _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
  }
};

#ifdef __FMA__
// 4-lane blocks of the fused builds.
struct QuadBlockFused : QuadBlock {
  static V madd(V acc, V t, V x) { return _mm_fmadd_ps(t, x, acc); }
};
#endif

struct Columns {
  int64_t a_end;       // leading scalar columns: 0 .. a_end-1
  int64_t main_end;    // main-width blocks: a_end .. main_end-1
  int64_t second_end;  // 4-lane blocks: main_end .. second_end-1; scalar tail from here
};

// Blocks of `lanes` columns from j on while every value their loads touch lies inside the row.
inline int64_t advance_blocks(int64_t j, int64_t lanes, int64_t kw, const DepthwisePlan& p) {
  while (j + lanes <= p.ow && (j * p.sw - p.pw) + lanes * p.sw + kw - 1 <= p.w) j += lanes;
  return j;
}

// The segments are the same for every row of the call.
template <class Level, int KW>
Columns plan_columns(const DepthwisePlan& p) {
  int64_t a_end;
  if (p.sw == 0) {
    a_end = p.pw > 0 ? p.ow : 0;
  } else {
    a_end = (p.pw + p.sw - 1) / p.sw;
    if (a_end > p.ow) a_end = p.ow;
  }
  Columns c{a_end, a_end, a_end};
  if (p.sw == 1 || p.sw == 2) {
    c.main_end = advance_blocks(a_end, Level::Main::kLanes, KW, p);
    c.second_end = advance_blocks(c.main_end, Level::Second::kLanes, KW, p);
  }
  return c;
}

// Columns whose taps may reach the padding: rounded product, then rounded sum, in every build.
template <int KW, bool kAccumulate>
inline void scalar_columns(const float* row, const float* taps, float* out, int64_t j, int64_t end,
                           const DepthwisePlan& p) {
  for (; j < end; ++j) {
    const int64_t x = j * p.sw - p.pw;
    float s = 0.0f;
    for (int c = 0; c < KW; ++c) {
      const int64_t xc = x + c;
      if (xc >= 0 && xc < p.w) s = s + taps[c] * row[xc];
    }
    out[j] = kAccumulate ? s + out[j] : s;
  }
}

template <class Block, int KW, int SW, bool kAccumulate>
inline void vector_blocks(const float* row, const float* taps, float* out, int64_t j, int64_t end,
                          int64_t pw) {
  using V = typename Block::V;
  V t[KW];
  for (int c = 0; c < KW; ++c) t[c] = Block::broadcast(taps[c]);
  for (; j < end; j += Block::kLanes) {
    const float* x = row + (j * SW - pw);
    V a = kAccumulate ? Block::load(out + j) : Block::zero();
    if constexpr (SW == 1) {
      for (int c = 0; c < KW; ++c) a = Block::madd(a, t[c], Block::load(x + c));
    } else {
      V even, odd;
      Block::load_split(x, &even, &odd);
      a = Block::madd(a, t[0], even);
      if constexpr (KW == 3) {
        a = Block::madd(a, t[1], odd);
        a = Block::madd(a, t[2], Block::load_even(x + 2));
      }
    }
    Block::store(out + j, a);
  }
}

// One kernel row's contribution to one output row. SW is the horizontal stride when it is 1 or
// 2, and 0 for the strides served by scalar columns only.
template <class Level, int KW, int SW, bool kAccumulate>
inline void row_pass(const float* row, const float* taps, float* out, const Columns& c,
                     const DepthwisePlan& p) {
  scalar_columns<KW, kAccumulate>(row, taps, out, 0, c.a_end, p);
  if constexpr (SW != 0) {
    vector_blocks<typename Level::Main, KW, SW, kAccumulate>(row, taps, out, c.a_end, c.main_end, p.pw);
    vector_blocks<typename Level::Second, KW, SW, kAccumulate>(row, taps, out, c.main_end, c.second_end,
                                                               p.pw);
  }
  scalar_columns<KW, kAccumulate>(row, taps, out, c.second_end, p.ow, p);
}

// v = out + b (with a bias), then v > 0 ? v : 0 (with relu), in place.
inline void finish_row(float* out, int64_t n, float b, bool add, bool relu) {
  if (add && relu) {
    for (int64_t j = 0; j < n; ++j) {
      const float v = out[j] + b;
      out[j] = v > 0.0f ? v : 0.0f;
    }
  } else if (add) {
    for (int64_t j = 0; j < n; ++j) out[j] = out[j] + b;
  } else {
    for (int64_t j = 0; j < n; ++j) out[j] = out[j] > 0.0f ? out[j] : 0.0f;
  }
}

template <class Level, int KH, int KW, int SW>
void run_channels(const DepthwisePlan& p, const Columns& c) {
  for (uint64_t i = 0; i < p.channels; ++i) {
    const float* plane = p.input + (i / p.m) * p.in_plane;
    const float* filter = p.weight + i * (KH * KW);
    float* out_plane = p.output + i * p.out_plane;
    for (int64_t oy = 0; oy < p.oh; ++oy) {
      float* out = out_plane + oy * p.ow;
      const int64_t top = oy * p.sh - p.ph;
      bool stored = false;
      for (int r = 0; r < KH; ++r) {
        const int64_t y = top + r;
        if (y < 0 || y >= p.h) continue;
        const float* row = plane + y * p.w;
        if (stored) {
          row_pass<Level, KW, SW, true>(row, filter + r * KW, out, c, p);
        } else {
          row_pass<Level, KW, SW, false>(row, filter + r * KW, out, c, p);
          stored = true;
        }
      }
      if (!stored) {
        for (int64_t j = 0; j < p.ow; ++j) out[j] = 0.0f;
      }
      if (p.bias || p.relu) finish_row(out, p.ow, p.bias ? p.bias[i] : 0.0f, p.bias != nullptr, p.relu);
    }
  }
}

template <class Level, int KH, int KW>
void depthwise_run(const DepthwisePlan& p) {
  if (p.channels == 0) return;
  const Columns c = plan_columns<Level, KW>(p);
  if (p.sw == 1) {
    run_channels<Level, KH, KW, 1>(p, c);
  } else if (p.sw == 2) {
    run_channels<Level, KH, KW, 2>(p, c);
  } else {
    run_channels<Level, KH, KW, 0>(p, c);
  }
}

}  // namespace
}  // namespace murel::kernels
