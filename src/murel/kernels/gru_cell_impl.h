// GRU gate arithmetic over the vector type of one level, instantiated by gru_cell_<level>.cc.
// Internal linkage throughout: each level's copy keeps its own instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "murel/kernels/gru_cell_kernels.h"

namespace murel::kernels {
namespace {

// Ops supplies V, kLanes, set1, add, sub, mul, div, max, min, neg, round (to nearest, ties to
// even), madd (a*b + c: unfused or fused by level), pow2 (2^k from an integer-valued k),
// load/store of the first w lanes (w <= kLanes, lanes above w read as 0) and first_lane.
template <class Ops>
struct GruMath {
  using V = typename Ops::V;

  static V fast_exp(V x) {
    // max first: it yields the bound for a NaN argument.
    x = Ops::max(x, Ops::set1(-87.0f));
    x = Ops::min(x, Ops::set1(88.0f));
    const V k = Ops::round(Ops::mul(x, Ops::set1(1.44269502f)));
    V r = Ops::madd(k, Ops::set1(-0.693359375f), x);
    r = Ops::madd(k, Ops::set1(2.12194442e-4f), r);
    V p = Ops::set1(1.98756912e-4f);
    p = Ops::madd(p, r, Ops::set1(1.39819994e-3f));
    p = Ops::madd(p, r, Ops::set1(8.33345205e-3f));
    p = Ops::madd(p, r, Ops::set1(4.16657962e-2f));
    p = Ops::madd(p, r, Ops::set1(1.66666657e-1f));
    p = Ops::madd(p, r, Ops::set1(0.5f));
    V y = Ops::madd(Ops::mul(r, r), p, r);
    y = Ops::add(y, Ops::set1(1.0f));
    return Ops::mul(y, Ops::pow2(k));
  }

  static V sigmoid(V a) {
    const V one = Ops::set1(1.0f);
    return Ops::div(one, Ops::add(one, fast_exp(Ops::neg(a))));
  }

  static V tanh(V a) {
    const V one = Ops::set1(1.0f);
    const V t = Ops::div(one, Ops::add(one, fast_exp(Ops::mul(a, Ops::set1(-2.0f)))));
    // 2t is exact, so 2t - 1 in one rounding equals (t + t) - 1.
    return Ops::madd(Ops::set1(2.0f), t, Ops::neg(one));
  }

  static void chunk(const GruCellPlan& p, const float* gx, const float* gh, float* h, uint64_t j,
                    uint64_t w) {
    const uint64_t H = p.hidden;
    auto at = [j, w](const float* base) { return Ops::load(base + j, w); };
    V a_r, a_z, c_h, c_x;
    if (p.bias_ih != nullptr) {
      const float* bi = p.bias_ih;
      const float* bh = p.bias_hh;
      a_r = Ops::add(Ops::add(at(gx), at(bi)), Ops::add(at(gh), at(bh)));
      a_z = Ops::add(Ops::add(at(gx + H), at(bi + H)), Ops::add(at(gh + H), at(bh + H)));
      c_h = Ops::add(at(gh + 2 * H), at(bh + 2 * H));
      c_x = Ops::add(at(gx + 2 * H), at(bi + 2 * H));
    } else {
      a_r = Ops::add(at(gx), at(gh));
      a_z = Ops::add(at(gx + H), at(gh + H));
      c_h = at(gh + 2 * H);
      c_x = at(gx + 2 * H);
    }
    const V r = sigmoid(a_r);
    // The reset gate scales the hidden projection with its bias, not the hidden state.
    const V n = tanh(Ops::madd(r, c_h, c_x));
    const V z = sigmoid(a_z);
    const V h_new = Ops::madd(Ops::sub(at(h), n), z, n);
    Ops::store(h + j, h_new, w);
  }

  static void rows(const GruCellPlan& p) {
    const uint64_t H = p.hidden;
    const uint64_t L = Ops::kLanes;
    for (uint64_t i = 0; i < p.rows; ++i) {
      const float* gx = p.gx + i * 3 * H;
      const float* gh = p.gh + i * 3 * H;
      float* h = p.h + i * H;
      for (uint64_t j = 0; j < H; j += L) chunk(p, gx, gh, h, j, H - j < L ? H - j : L);
    }
  }

  static float exp1(float x) { return Ops::first_lane(fast_exp(Ops::set1(x))); }
  static float sigmoid1(float a) { return Ops::first_lane(sigmoid(Ops::set1(a))); }
  static float tanh1(float a) { return Ops::first_lane(tanh(Ops::set1(a))); }
};

// 128-bit operations shared by the portable and SSE4.2 builds; Round supplies the rounding.
template <class Round>
struct Sse128Ops {
  using V = __m128;
  static constexpr uint64_t kLanes = 4;
  static V set1(float f) { return _mm_set1_ps(f); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V div(V a, V b) { return _mm_div_ps(a, b); }
  static V max(V a, V b) { return _mm_max_ps(a, b); }
  static V min(V a, V b) { return _mm_min_ps(a, b); }
  static V neg(V a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
  static V round(V a) { return Round::apply(a); }
  static V madd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  static V pow2(V k) {
    const __m128i bits = _mm_add_epi32(_mm_slli_epi32(_mm_cvttps_epi32(k), 23), _mm_set1_epi32(0x3F800000));
    return _mm_castsi128_ps(bits);
  }
  static V load(const float* p, uint64_t w) {
    if (w == kLanes) return _mm_loadu_ps(p);
    float lanes[kLanes] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (uint64_t i = 0; i < w; ++i) lanes[i] = p[i];
    return _mm_loadu_ps(lanes);
  }
  static void store(float* p, V v, uint64_t w) {
    if (w == kLanes) {
      _mm_storeu_ps(p, v);
      return;
    }
    float lanes[kLanes];
    _mm_storeu_ps(lanes, v);
    for (uint64_t i = 0; i < w; ++i) p[i] = lanes[i];
  }
  static float first_lane(V v) { return _mm_cvtss_f32(v); }
};

}  // namespace
}  // namespace murel::kernels
