// Radix stages of the complex FFT, written once over a lane type V (float or a GCC vector of
// floats) and instantiated per instruction-set level in its own translation unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dsp::fft_detail {

// Largest prime handled by the generic odd radix; lengths with a larger prime factor use Bluestein.
inline constexpr uint32_t kMaxGenericRadix = 61;

// One Stockham pass of radix p over n points in split (re, im) form, out of place.
// Input element j + r*q (j = b*ns + k, q = n/p) goes through twiddle w^(r*k) with w = exp(-2 pi i / (ns*p)),
// the p-point DFT, and lands at b*ns*p + k + r*ns.
struct StageArgs {
  const float* in_re;
  const float* in_im;
  float* out_re;
  float* out_im;
  const float* tw_re;   // (p-1) * ns values, row r-1 holds w^(r*k) for k < ns
  const float* tw_im;
  const float* gen_cos; // p values cos(2 pi t / p), generic radix only
  const float* gen_sin; // p values sin(2 pi t / p)
  size_t q;
  size_t ns;
  uint32_t p;
};

using StageFn = void (*)(const StageArgs&);

void run_stage_scalar(const StageArgs& a);
void run_stage_sse2(const StageArgs& a);
void run_stage_avx2(const StageArgs& a);

template <class V>
inline V load(const float* p) {
  if constexpr (sizeof(V) == sizeof(float)) {
    return *p;
  } else {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
  }
}

template <class V>
inline void store(float* p, V v) {
  if constexpr (sizeof(V) == sizeof(float)) {
    *p = v;
  } else {
    std::memcpy(p, &v, sizeof(V));
  }
}

template <class V>
inline V splat(float x) {
  if constexpr (sizeof(V) == sizeof(float)) {
    return x;
  } else {
    return V{} + x;
  }
}

template <class V>
inline void bfly2(V* xr, V* xi) {
  V ar = xr[0], ai = xi[0];
  xr[0] = ar + xr[1];
  xi[0] = ai + xi[1];
  xr[1] = ar - xr[1];
  xi[1] = ai - xi[1];
}

template <class V>
inline void bfly3(V* xr, V* xi) {
  const V h = splat<V>(0.5f);
  const V s = splat<V>(0.866025403784438647f);
  V t1r = xr[1] + xr[2], t1i = xi[1] + xi[2];
  V t2r = (xr[1] - xr[2]) * s, t2i = (xi[1] - xi[2]) * s;
  V mr = xr[0] - t1r * h, mi = xi[0] - t1i * h;
  xr[0] = xr[0] + t1r;
  xi[0] = xi[0] + t1i;
  xr[1] = mr + t2i;
  xi[1] = mi - t2r;
  xr[2] = mr - t2i;
  xi[2] = mi + t2r;
}

template <class V>
inline void bfly4(V* xr, V* xi) {
  V t0r = xr[0] + xr[2], t0i = xi[0] + xi[2];
  V t1r = xr[0] - xr[2], t1i = xi[0] - xi[2];
  V t2r = xr[1] + xr[3], t2i = xi[1] + xi[3];
  V t3r = xr[1] - xr[3], t3i = xi[1] - xi[3];
  xr[0] = t0r + t2r;
  xi[0] = t0i + t2i;
  xr[2] = t0r - t2r;
  xi[2] = t0i - t2i;
  xr[1] = t1r + t3i;
  xi[1] = t1i - t3r;
  xr[3] = t1r - t3i;
  xi[3] = t1i + t3r;
}

template <class V>
inline void bfly5(V* xr, V* xi) {
  const V c1 = splat<V>(0.309016994374947424f);
  const V c2 = splat<V>(-0.809016994374947424f);
  const V s1 = splat<V>(0.951056516295153572f);
  const V s2 = splat<V>(0.587785252292473129f);
  V t1r = xr[1] + xr[4], t1i = xi[1] + xi[4];
  V t2r = xr[2] + xr[3], t2i = xi[2] + xi[3];
  V t3r = xr[1] - xr[4], t3i = xi[1] - xi[4];
  V t4r = xr[2] - xr[3], t4i = xi[2] - xi[3];
  V m1r = xr[0] + t1r * c1 + t2r * c2, m1i = xi[0] + t1i * c1 + t2i * c2;
  V m2r = xr[0] + t1r * c2 + t2r * c1, m2i = xi[0] + t1i * c2 + t2i * c1;
  V n1r = t3r * s1 + t4r * s2, n1i = t3i * s1 + t4i * s2;
  V n2r = t3r * s2 - t4r * s1, n2i = t3i * s2 - t4i * s1;
  xr[0] = xr[0] + t1r + t2r;
  xi[0] = xi[0] + t1i + t2i;
  xr[1] = m1r + n1i;
  xi[1] = m1i - n1r;
  xr[4] = m1r - n1i;
  xi[4] = m1i + n1r;
  xr[2] = m2r + n2i;
  xi[2] = m2i - n2r;
  xr[3] = m2r - n2i;
  xi[3] = m2i + n2r;
}

// Odd p: pairs r and p-r share their cosine and negate their sine.
template <class V>
inline void bfly_generic(V* xr, V* xi, uint32_t p, const float* cs, const float* sn) {
  const uint32_t h = (p - 1) / 2;
  V spr[kMaxGenericRadix / 2 + 1], spi[kMaxGenericRadix / 2 + 1];
  V dfr[kMaxGenericRadix / 2 + 1], dfi[kMaxGenericRadix / 2 + 1];
  V y0r = xr[0], y0i = xi[0];
  for (uint32_t r = 1; r <= h; ++r) {
    spr[r] = xr[r] + xr[p - r];
    spi[r] = xi[r] + xi[p - r];
    dfr[r] = xr[r] - xr[p - r];
    dfi[r] = xi[r] - xi[p - r];
    y0r += spr[r];
    y0i += spi[r];
  }
  const V x0r = xr[0], x0i = xi[0];
  for (uint32_t u = 1; u <= h; ++u) {
    V ar = x0r, ai = x0i, br = V{}, bi = V{};
    uint32_t t = 0;
    for (uint32_t r = 1; r <= h; ++r) {
      t += u;
      if (t >= p) t -= p;
      const V c = splat<V>(cs[t]), s = splat<V>(sn[t]);
      ar += spr[r] * c;
      ai += spi[r] * c;
      br += dfr[r] * s;
      bi += dfi[r] * s;
    }
    xr[u] = ar + bi;
    xi[u] = ai - br;
    xr[p - u] = ar - bi;
    xi[p - u] = ai + br;
  }
  xr[0] = y0r;
  xi[0] = y0i;
}

template <class V, int P>
inline void butterfly(V* xr, V* xi, const StageArgs& a) {
  if constexpr (P == 2) bfly2(xr, xi);
  else if constexpr (P == 3) bfly3(xr, xi);
  else if constexpr (P == 4) bfly4(xr, xi);
  else if constexpr (P == 5) bfly5(xr, xi);
  else bfly_generic(xr, xi, a.p, a.gen_cos, a.gen_sin);
}

template <int P>
inline constexpr uint32_t kSlots = P == 0 ? kMaxGenericRadix : P;

// Points j = b*ns + k .. + lanes, all with twiddle row k.
template <class V, int P>
inline void one(const StageArgs& a, size_t b, size_t k) {
  const uint32_t p = P == 0 ? a.p : P;
  if (p < 2 || p > kSlots<P>) __builtin_unreachable();
  V xr[kSlots<P>], xi[kSlots<P>];
  const size_t j = b * a.ns + k;
  for (uint32_t r = 0; r < p; ++r) {
    xr[r] = load<V>(a.in_re + j + r * a.q);
    xi[r] = load<V>(a.in_im + j + r * a.q);
  }
  for (uint32_t r = 1; r < p; ++r) {
    const V wr = load<V>(a.tw_re + (r - 1) * a.ns + k);
    const V wi = load<V>(a.tw_im + (r - 1) * a.ns + k);
    const V vr = xr[r], vi = xi[r];
    xr[r] = vr * wr - vi * wi;
    xi[r] = vr * wi + vi * wr;
  }
  butterfly<V, P>(xr, xi, a);
  const size_t o = b * a.ns * p + k;
  for (uint32_t r = 0; r < p; ++r) {
    store<V>(a.out_re + o + r * a.ns, xr[r]);
    store<V>(a.out_im + o + r * a.ns, xi[r]);
  }
}

// First pass (ns = 1, no twiddles): lanes run over consecutive b, outputs are scattered by p.
template <class V, int W, int P>
inline void first_lanes(const StageArgs& a, size_t b) {
  const uint32_t p = P == 0 ? a.p : P;
  if (p < 2 || p > kSlots<P>) __builtin_unreachable();
  V xr[kSlots<P>], xi[kSlots<P>];
  for (uint32_t r = 0; r < p; ++r) {
    xr[r] = load<V>(a.in_re + b + r * a.q);
    xi[r] = load<V>(a.in_im + b + r * a.q);
  }
  butterfly<V, P>(xr, xi, a);
  for (int l = 0; l < W; ++l) {
    float* or_ = a.out_re + (b + l) * p;
    float* oi = a.out_im + (b + l) * p;
    for (uint32_t r = 0; r < p; ++r) {
      or_[r] = xr[r][l];
      oi[r] = xi[r][l];
    }
  }
}

template <class V, int W, int P>
void stage(const StageArgs& a) {
  if (a.ns == 1) {
    size_t b = 0;
    if constexpr (W > 1) {
      for (; b + W <= a.q; b += W) first_lanes<V, W, P>(a, b);
    }
    for (; b < a.q; ++b) one<float, P>(a, b, 0);
    return;
  }
  const size_t blocks = a.q / a.ns;
  const size_t kv = (W > 1 && a.ns >= static_cast<size_t>(W)) ? a.ns - a.ns % W : 0;
  for (size_t b = 0; b < blocks; ++b) {
    size_t k = 0;
    for (; k < kv; k += W) one<V, P>(a, b, k);
    for (; k < a.ns; ++k) one<float, P>(a, b, k);
  }
}

template <class V, int W>
void run_stage(const StageArgs& a) {
  switch (a.p) {
    case 2: stage<V, W, 2>(a); break;
    case 3: stage<V, W, 3>(a); break;
    case 4: stage<V, W, 4>(a); break;
    case 5: stage<V, W, 5>(a); break;
    default: stage<V, W, 0>(a); break;
  }
}

}  // namespace dsp::fft_detail
