// Radix stages of the complex FFT and the loops around them, written once over a lane type V
// (float or a GCC vector of floats). Included only by the per-level translation units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/fft/fft_kernels.h"

namespace dsp::fft_detail {

// Everything below is compiled once per level with that level's flags; internal linkage keeps the
// linker from merging, say, an AVX2-encoded scalar helper into the baseline code.
namespace {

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

template <class V>
inline void bfly8(V* xr, V* xi) {
  const V c = splat<V>(0.707106781186547524f);
  V ar[4] = {xr[0], xr[2], xr[4], xr[6]}, ai[4] = {xi[0], xi[2], xi[4], xi[6]};
  V br[4] = {xr[1], xr[3], xr[5], xr[7]}, bi[4] = {xi[1], xi[3], xi[5], xi[7]};
  bfly4(ar, ai);
  bfly4(br, bi);
  // Odd half times w8^k: (1 - i)/sqrt2, -i, (-1 - i)/sqrt2.
  V t1r = (br[1] + bi[1]) * c, t1i = (bi[1] - br[1]) * c;
  V t2r = bi[2], t2i = -br[2];
  V t3r = (bi[3] - br[3]) * c, t3i = -(br[3] + bi[3]) * c;
  xr[0] = ar[0] + br[0];
  xi[0] = ai[0] + bi[0];
  xr[4] = ar[0] - br[0];
  xi[4] = ai[0] - bi[0];
  xr[1] = ar[1] + t1r;
  xi[1] = ai[1] + t1i;
  xr[5] = ar[1] - t1r;
  xi[5] = ai[1] - t1i;
  xr[2] = ar[2] + t2r;
  xi[2] = ai[2] + t2i;
  xr[6] = ar[2] - t2r;
  xi[6] = ai[2] - t2i;
  xr[3] = ar[3] + t3r;
  xi[3] = ai[3] + t3i;
  xr[7] = ar[3] - t3r;
  xi[7] = ai[3] - t3i;
}

// Odd p (prime, or 9): pairs r and p-r share their cosine and negate their sine, so each output
// pair costs (p-1)/2 real products per part. P is the radix when fixed at compile time (7, 9, 11,
// 13: the loops unroll and stay in registers), 0 for a runtime radix.
template <class V, int P>
inline void bfly_odd(V* xr, V* xi, uint32_t p_rt, const float* cs, const float* sn) {
  constexpr uint32_t kHalf = (P == 0 ? kMaxGenericRadix : P) / 2 + 1;
  const uint32_t p = P == 0 ? p_rt : P;
  const uint32_t h = (p - 1) / 2;
  V spr[kHalf], spi[kHalf], dfr[kHalf], dfi[kHalf];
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
  else if constexpr (P == 8) bfly8(xr, xi);
  else bfly_odd<V, P>(xr, xi, a.p, a.gen_cos, a.gen_sin);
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

// One point group of a runtime (large) odd radix where lanes cannot run over points: the p-point
// DFT runs as a product with the cos / sin matrix, vectorised over its outputs.
template <class V, int W>
inline void one_wide(const StageArgs& a, size_t b, size_t k) {
  const uint32_t p = a.p;
  if (p < 3 || p > kMaxGenericRadix) __builtin_unreachable();
  const uint32_t h = (p - 1) / 2;
  float xr[kMaxGenericRadix], xi[kMaxGenericRadix];
  const size_t j = b * a.ns + k;
  for (uint32_t r = 0; r < p; ++r) {
    xr[r] = a.in_re[j + r * a.q];
    xi[r] = a.in_im[j + r * a.q];
  }
  for (uint32_t r = 1; r < p; ++r) {
    const float wr = a.tw_re[(r - 1) * a.ns + k], wi = a.tw_im[(r - 1) * a.ns + k];
    const float vr = xr[r], vi = xi[r];
    xr[r] = vr * wr - vi * wi;
    xi[r] = vr * wi + vi * wr;
  }
  float spr[kMatStride], spi[kMatStride], dfr[kMatStride], dfi[kMatStride];
  float y0r = xr[0], y0i = xi[0];
  for (uint32_t r = 1; r <= h; ++r) {
    spr[r - 1] = xr[r] + xr[p - r];
    spi[r - 1] = xi[r] + xi[p - r];
    dfr[r - 1] = xr[r] - xr[p - r];
    dfi[r - 1] = xi[r] - xi[p - r];
    y0r += spr[r - 1];
    y0i += spi[r - 1];
  }
  alignas(32) float pr[kMatStride], pi[kMatStride], mr[kMatStride], mi[kMatStride];
  const float* cm = a.gen_mat;
  const float* sm = a.gen_mat + h * kMatStride;
  for (uint32_t u = 0; u < h; u += W) {
    V ar = splat<V>(xr[0]), ai = splat<V>(xi[0]), br = V{}, bi = V{};
    for (uint32_t r = 0; r < h; ++r) {
      const V c = load<V>(cm + r * kMatStride + u), s = load<V>(sm + r * kMatStride + u);
      ar += splat<V>(spr[r]) * c;
      ai += splat<V>(spi[r]) * c;
      br += splat<V>(dfr[r]) * s;
      bi += splat<V>(dfi[r]) * s;
    }
    store<V>(pr + u, ar + bi);
    store<V>(pi + u, ai - br);
    store<V>(mr + u, ar - bi);
    store<V>(mi + u, ai + br);
  }
  const size_t o = b * a.ns * p + k;
  a.out_re[o] = y0r;
  a.out_im[o] = y0i;
  for (uint32_t u = 1; u <= h; ++u) {
    a.out_re[o + u * a.ns] = pr[u - 1];
    a.out_im[o + u * a.ns] = pi[u - 1];
    a.out_re[o + (p - u) * a.ns] = mr[u - 1];
    a.out_im[o + (p - u) * a.ns] = mi[u - 1];
  }
}

// Point groups that cannot fill the lanes: scalar, or for a large runtime radix vectorised inside.
template <class V, int W, int P>
inline void one_narrow(const StageArgs& a, size_t b, size_t k) {
  if constexpr (P == 0 && W > 1) {
    one_wide<V, W>(a, b, k);
  } else {
    one<float, P>(a, b, k);
  }
}

// Lane shuffles on W-lane vectors: interleave of the low or high halves of a and b, and reversal.
template <class V, int W>
inline V zip_lo(V a, V b) {
  if constexpr (W == 4) return __builtin_shufflevector(a, b, 0, 4, 1, 5);
  else return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
}

template <class V, int W>
inline V zip_hi(V a, V b) {
  if constexpr (W == 4) return __builtin_shufflevector(a, b, 2, 6, 3, 7);
  else return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}

template <class V, int W>
inline V even_lanes(V a, V b) {
  if constexpr (W == 4) return __builtin_shufflevector(a, b, 0, 2, 4, 6);
  else return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
}

template <class V, int W>
inline V odd_lanes(V a, V b) {
  if constexpr (W == 4) return __builtin_shufflevector(a, b, 1, 3, 5, 7);
  else return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

template <class V, int W>
inline V reversed(V a) {
  if constexpr (W == 4) return __builtin_shufflevector(a, a, 3, 2, 1, 0);
  else return __builtin_shufflevector(a, a, 7, 6, 5, 4, 3, 2, 1, 0);
}

// x[0..P) hold lanes l of rows r; afterwards x[v] holds the floats v*W .. v*W + W of the row-major
// (l, r) block, i.e. the transpose. log2(P) rounds of pairwise interleaving (a perfect shuffle).
template <class V, int W, int P>
inline void transpose_rows(V* x) {
  for (int round = 1; round < P; round *= 2) {
    V t[P];
    for (int i = 0; i < P / 2; ++i) {
      t[2 * i] = zip_lo<V, W>(x[i], x[i + P / 2]);
      t[2 * i + 1] = zip_hi<V, W>(x[i], x[i + P / 2]);
    }
    for (int i = 0; i < P; ++i) x[i] = t[i];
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
  if constexpr (P == 2 || P == 4 || P == 8) {
    // Power-of-two radix: the W x P block is contiguous in the output, so transpose in registers.
    transpose_rows<V, W, P>(xr);
    transpose_rows<V, W, P>(xi);
    for (int v = 0; v < P; ++v) {
      store<V>(a.out_re + b * P + v * W, xr[v]);
      store<V>(a.out_im + b * P + v * W, xi[v]);
    }
  } else {
    for (int l = 0; l < W; ++l) {
      float* or_ = a.out_re + (b + l) * p;
      float* oi = a.out_im + (b + l) * p;
      for (uint32_t r = 0; r < p; ++r) {
        or_[r] = xr[r][l];
        oi[r] = xi[r][l];
      }
    }
  }
}

template <class V, int W, int P>
void stage(const StageArgs& a) {
  if (a.ns == 1) {
    size_t b = 0;
    if constexpr (W > 1) {
      for (; b + W <= a.q; b += W) first_lanes<V, W, P>(a, b);
      // Out of place, so a ragged end can rerun the last full vector.
      if (b < a.q && a.q >= static_cast<size_t>(W)) {
        first_lanes<V, W, P>(a, a.q - W);
        return;
      }
    }
    for (; b < a.q; ++b) one_narrow<V, W, P>(a, b, 0);
    return;
  }
  const size_t blocks = a.q / a.ns;
  if (W > 1 && a.ns >= static_cast<size_t>(W)) {
    // A ragged row end reruns the last full vector: the pass is out of place, so points done
    // twice are written twice with the same values.
    for (size_t b = 0; b < blocks; ++b) {
      size_t k = 0;
      for (; k + W <= a.ns; k += W) one<V, P>(a, b, k);
      if (k < a.ns) one<V, P>(a, b, a.ns - W);
    }
    return;
  }
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t k = 0; k < a.ns; ++k) one_narrow<V, W, P>(a, b, k);
  }
}

template <class V, int W>
void run_stage(const StageArgs& a) {
  switch (a.p) {
    case 2: stage<V, W, 2>(a); break;
    case 3: stage<V, W, 3>(a); break;
    case 4: stage<V, W, 4>(a); break;
    case 5: stage<V, W, 5>(a); break;
    case 7: stage<V, W, 7>(a); break;
    case 8: stage<V, W, 8>(a); break;
    case 9: stage<V, W, 9>(a); break;
    case 11: stage<V, W, 11>(a); break;
    case 13: stage<V, W, 13>(a); break;
    default: stage<V, W, 0>(a); break;
  }
}

template <class V, int W>
void split(const float* x, float* re, float* im, size_t m) {
  size_t j = 0;
  if constexpr (W > 1) {
    for (; j + W <= m; j += W) {
      const V a = load<V>(x + 2 * j), b = load<V>(x + 2 * j + W);
      store<V>(re + j, even_lanes<V, W>(a, b));
      store<V>(im + j, odd_lanes<V, W>(a, b));
    }
  }
  for (; j < m; ++j) {
    re[j] = x[2 * j];
    im[j] = x[2 * j + 1];
  }
}

template <class V, int W>
void merge(const float* re, const float* im, float* x, size_t m) {
  size_t j = 0;
  if constexpr (W > 1) {
    for (; j + W <= m; j += W) {
      const V a = load<V>(re + j), b = load<V>(im + j);
      store<V>(x + 2 * j, zip_lo<V, W>(a, b));
      store<V>(x + 2 * j + W, zip_hi<V, W>(a, b));
    }
  }
  for (; j < m; ++j) {
    x[2 * j] = re[j];
    x[2 * j + 1] = im[j];
  }
}

// X[k] = E + w^k O with E, O split from Z[k] and conj(Z[m - k]); the mirrored bin reuses the
// same values: X[m - k] = conj(E - w^k O). Vectors cover k .. k+W-1 and, reversed, the mirror.
template <class V>
inline void post_core(V ar, V ai, V br, V bi, V wr, V wi, V* xr, V* xi, V* yr, V* yi) {
  const V h = splat<V>(0.5f);
  bi = -bi;
  const V er = h * (ar + br), ei = h * (ai + bi);
  const V or_ = h * (ai - bi), oi = -(h * (ar - br));
  const V tr = wr * or_ - wi * oi;
  const V ti = wr * oi + wi * or_;
  *xr = er + tr;
  *xi = ei + ti;
  *yr = er - tr;
  *yi = -(ei - ti);
}

template <class V, int W>
void real_post(const float* zr, const float* zi, const float* wr, const float* wi, float* spec, size_t m) {
  spec[0] = zr[0] + zi[0];
  spec[1] = 0.0f;
  spec[2 * m] = zr[0] - zi[0];
  spec[2 * m + 1] = 0.0f;
  size_t k = 1;
  if constexpr (W > 1) {
    // The forward block k .. k+W-1 must stay below its mirror m-k-W+1 .. m-k.
    for (; 2 * (k + W - 1) < m; k += W) {
      const size_t mk = m - k - (W - 1);
      V xr, xi, yr, yi;
      post_core<V>(load<V>(zr + k), load<V>(zi + k), reversed<V, W>(load<V>(zr + mk)),
                   reversed<V, W>(load<V>(zi + mk)), load<V>(wr + k), load<V>(wi + k), &xr, &xi, &yr, &yi);
      store<V>(spec + 2 * k, zip_lo<V, W>(xr, xi));
      store<V>(spec + 2 * k + W, zip_hi<V, W>(xr, xi));
      yr = reversed<V, W>(yr);
      yi = reversed<V, W>(yi);
      store<V>(spec + 2 * mk, zip_lo<V, W>(yr, yi));
      store<V>(spec + 2 * mk + W, zip_hi<V, W>(yr, yi));
    }
  }
  for (; 2 * k <= m; ++k) {
    float xr, xi, yr, yi;
    post_core<float>(zr[k], zi[k], zr[m - k], zi[m - k], wr[k], wi[k], &xr, &xi, &yr, &yi);
    spec[2 * k] = xr;
    spec[2 * k + 1] = xi;
    spec[2 * (m - k)] = yr;
    spec[2 * (m - k) + 1] = yi;
  }
}

// Z[k] = S + i T with S = A + B, T = conj(w^k) (A - B), A = X[k], B = conj(X[m - k]);
// the mirrored point is Z[m - k] = conj(S) + i conj(T).
template <class V>
inline void pre_core(V a_r, V a_i, V b_r, V b_i, V wr, V wi, V* zr, V* zi, V* yr, V* yi) {
  b_i = -b_i;
  const V sr = a_r + b_r, si = a_i + b_i;
  const V dr = a_r - b_r, di = a_i - b_i;
  const V tr = wr * dr + wi * di;
  const V ti = wr * di - wi * dr;
  *zr = sr - ti;
  *zi = si + tr;
  *yr = sr + ti;
  *yi = tr - si;
}

template <class V, int W>
void real_pre(const float* spec, const float* wr, const float* wi, float* zr, float* zi, size_t m) {
  {
    const float x0 = spec[0], xm = spec[2 * m];
    zr[0] = x0 + xm;
    zi[0] = x0 - xm;
  }
  size_t k = 1;
  if constexpr (W > 1) {
    for (; 2 * (k + W - 1) < m; k += W) {
      const size_t mk = m - k - (W - 1);
      const V a0 = load<V>(spec + 2 * k), a1 = load<V>(spec + 2 * k + W);
      const V b0 = load<V>(spec + 2 * mk), b1 = load<V>(spec + 2 * mk + W);
      V xr, xi, yr, yi;
      pre_core<V>(even_lanes<V, W>(a0, a1), odd_lanes<V, W>(a0, a1), reversed<V, W>(even_lanes<V, W>(b0, b1)),
                  reversed<V, W>(odd_lanes<V, W>(b0, b1)), load<V>(wr + k), load<V>(wi + k), &xr, &xi, &yr, &yi);
      store<V>(zr + k, xr);
      store<V>(zi + k, xi);
      store<V>(zr + mk, reversed<V, W>(yr));
      store<V>(zi + mk, reversed<V, W>(yi));
    }
  }
  for (; 2 * k <= m; ++k) {
    float xr, xi, yr, yi;
    pre_core<float>(spec[2 * k], spec[2 * k + 1], spec[2 * (m - k)], spec[2 * (m - k) + 1], wr[k], wi[k], &xr, &xi,
                    &yr, &yi);
    zr[k] = xr;
    zi[k] = xi;
    zr[m - k] = yr;
    zi[m - k] = yi;
  }
}

template <class V, int W>
void cmul(const float* ar, const float* ai, const float* br, const float* bi, float* or_, float* oi, size_t n) {
  size_t k = 0;
  if constexpr (W > 1) {
    for (; k + W <= n; k += W) {
      const V xr = load<V>(ar + k), xi = load<V>(ai + k), yr = load<V>(br + k), yi = load<V>(bi + k);
      store<V>(or_ + k, xr * yr - xi * yi);
      store<V>(oi + k, xr * yi + xi * yr);
    }
  }
  for (; k < n; ++k) {
    const float xr = ar[k], xi = ai[k], yr = br[k], yi = bi[k];
    or_[k] = xr * yr - xi * yi;
    oi[k] = xr * yi + xi * yr;
  }
}

template <class V, int W>
constexpr Kernels make_kernels(StageFn stage_fn) {
  return Kernels{stage_fn, split<V, W>, merge<V, W>, real_post<V, W>, real_pre<V, W>, cmul<V, W>};
}

}  // namespace
}  // namespace dsp::fft_detail
