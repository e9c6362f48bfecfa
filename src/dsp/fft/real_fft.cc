#include "dsp/fft/real_fft.h"

#include <cmath>
#include <cstring>

namespace dsp {

using murel::Error;
using murel::ErrorKind;

murel::Result<RealFft> RealFft::create(size_t n, FftLevel level) {
  if (n == 0 || n > ComplexFft::kMaxLength) {
    return Error::make(ErrorKind::Invalid, "fft length must be in [1, %zu], got %zu", ComplexFft::kMaxLength, n);
  }
  RealFft plan;
  plan.n_ = n;
  // Even lengths run a half-length complex transform on (even, odd) sample pairs; odd lengths
  // transform the real signal as a complex one.
  const bool even = n % 2 == 0;
  const size_t len = even ? n / 2 : n;
  MUREL_ASSIGN(plan.fft_, ComplexFft::create(len, level));
  MUREL_ASSIGN(plan.a_re_, Buffer<float>::zeroed(len));
  MUREL_ASSIGN(plan.a_im_, Buffer<float>::zeroed(len));
  MUREL_ASSIGN(plan.b_re_, Buffer<float>::zeroed(len));
  MUREL_ASSIGN(plan.b_im_, Buffer<float>::zeroed(len));
  if (even) {
    const size_t m = n / 2;
    MUREL_ASSIGN(plan.post_re_, Buffer<float>::zeroed(m + 1));
    MUREL_ASSIGN(plan.post_im_, Buffer<float>::zeroed(m + 1));
    constexpr double kTwoPi = 6.283185307179586476925286766559;
    for (size_t k = 0; k <= m; ++k) {
      const double phase = -kTwoPi * static_cast<double>(k) / static_cast<double>(n);
      plan.post_re_[k] = static_cast<float>(std::cos(phase));
      plan.post_im_[k] = static_cast<float>(std::sin(phase));
    }
  }
  return plan;
}

void RealFft::forward(const float* x, float* spectrum) {
  float* ar = a_re_.data();
  float* ai = a_im_.data();
  float* zr = b_re_.data();
  float* zi = b_im_.data();
  if (n_ % 2 != 0) {
    std::memcpy(ar, x, n_ * sizeof(float));
    std::memset(ai, 0, n_ * sizeof(float));
    fft_.forward(ar, ai, zr, zi);
    for (size_t k = 0; k < bins(); ++k) {
      spectrum[2 * k] = zr[k];
      spectrum[2 * k + 1] = zi[k];
    }
    return;
  }
  const size_t m = n_ / 2;
  for (size_t j = 0; j < m; ++j) {
    ar[j] = x[2 * j];
    ai[j] = x[2 * j + 1];
  }
  fft_.forward(ar, ai, zr, zi);
  spectrum[0] = zr[0] + zi[0];
  spectrum[1] = 0.0f;
  spectrum[2 * m] = zr[0] - zi[0];
  spectrum[2 * m + 1] = 0.0f;
  const float* wr = post_re_.data();
  const float* wi = post_im_.data();
  // X[k] = E + w^k O with E, O split from Z[k] and conj(Z[m - k]); the mirrored bin reuses the
  // same values: X[m - k] = conj(E - w^k O).
  for (size_t k = 1; 2 * k <= m; ++k) {
    const float ar_ = zr[k], ai_ = zi[k];
    const float br_ = zr[m - k], bi_ = -zi[m - k];
    const float er = 0.5f * (ar_ + br_), ei = 0.5f * (ai_ + bi_);
    const float or_ = 0.5f * (ai_ - bi_), oi = -0.5f * (ar_ - br_);
    const float tr = wr[k] * or_ - wi[k] * oi;
    const float ti = wr[k] * oi + wi[k] * or_;
    spectrum[2 * k] = er + tr;
    spectrum[2 * k + 1] = ei + ti;
    spectrum[2 * (m - k)] = er - tr;
    spectrum[2 * (m - k) + 1] = -(ei - ti);
  }
}

void RealFft::inverse(const float* spectrum, float* x) {
  float* ar = a_re_.data();
  float* ai = a_im_.data();
  float* zr = b_re_.data();
  float* zi = b_im_.data();
  if (n_ % 2 != 0) {
    const size_t h = n_ / 2;
    ar[0] = spectrum[0];
    ai[0] = 0.0f;
    for (size_t k = 1; k <= h; ++k) {
      ar[k] = spectrum[2 * k];
      ai[k] = spectrum[2 * k + 1];
      ar[n_ - k] = spectrum[2 * k];
      ai[n_ - k] = -spectrum[2 * k + 1];
    }
    fft_.inverse(ar, ai, zr, zi);
    std::memcpy(x, zr, n_ * sizeof(float));
    return;
  }
  const size_t m = n_ / 2;
  const float* wr = post_re_.data();
  const float* wi = post_im_.data();
  {
    const float x0 = spectrum[0], xm = spectrum[2 * m];
    ar[0] = x0 + xm;
    ai[0] = x0 - xm;
  }
  // Z[k] = S + i T with S = A + B, T = conj(w^k) (A - B), A = X[k], B = conj(X[m - k]);
  // the mirrored point is Z[m - k] = conj(S) + i conj(T).
  for (size_t k = 1; 2 * k <= m; ++k) {
    const float a_r = spectrum[2 * k], a_i = spectrum[2 * k + 1];
    const float b_r = spectrum[2 * (m - k)], b_i = -spectrum[2 * (m - k) + 1];
    const float sr = a_r + b_r, si = a_i + b_i;
    const float dr = a_r - b_r, di = a_i - b_i;
    const float tr = wr[k] * dr + wi[k] * di;
    const float ti = wr[k] * di - wi[k] * dr;
    ar[k] = sr - ti;
    ai[k] = si + tr;
    ar[m - k] = sr + ti;
    ai[m - k] = tr - si;
  }
  fft_.inverse(ar, ai, zr, zi);
  for (size_t j = 0; j < m; ++j) {
    x[2 * j] = zr[j];
    x[2 * j + 1] = zi[j];
  }
}

murel::Status RealFft::forward(std::span<const float> x, std::span<float> spectrum) {
  if (x.size() != n_) {
    return Error::make(ErrorKind::Internal, "input must be exactly fft_size (%zu)", n_);
  }
  if (spectrum.size() != 2 * bins()) {
    return Error::make(ErrorKind::Internal, "output must be exactly freq_bins (%zu)", bins());
  }
  forward(x.data(), spectrum.data());
  return murel::Status::Ok();
}

murel::Status RealFft::inverse(std::span<const float> spectrum, std::span<float> x) {
  if (spectrum.size() != 2 * bins()) {
    return Error::make(ErrorKind::Internal, "input must be exactly freq_bins (%zu)", bins());
  }
  if (x.size() != n_) {
    return Error::make(ErrorKind::Internal, "output must be exactly fft_size (%zu)", n_);
  }
  inverse(spectrum.data(), x.data());
  return murel::Status::Ok();
}

}  // namespace dsp
