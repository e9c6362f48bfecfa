/*
 * Runs real transforms through one complex plan whose length create() picks from the parity of n,
 * and both directions later branch on that same parity. Input is laid out as separate real and
 * imaginary arrays in the a_ buffers, the complex transform writes the b_ buffers, and the last
 * step puts the result into the caller's layout. Both directions share these buffers, so a call
 * overwrites what the previous one left. The pointer forms trust their lengths; the span forms
 * check them and then delegate.
 */
#include "dsp/fft/real_fft.h"

#include <cmath>
#include <cstring>

namespace dsp {

using veq::Error;
using veq::ErrorKind;

veq::Result<RealFft> RealFft::create(size_t n, FftLevel level, const veq::Hardware& hardware) {
  if (n == 0 || n > ComplexFft::kMaxLength) {
    return Error::make(ErrorKind::Invalid, "fft length must be in [1, %zu], got %zu", ComplexFft::kMaxLength, n);
  }
  RealFft plan;
  plan.n_ = n;
  // Even lengths run a half-length complex transform on (even, odd) sample pairs; odd lengths
  // transform the real signal as a complex one.
  const bool even = n % 2 == 0;
  const size_t len = even ? n / 2 : n;
  VEQ_ASSIGN(plan.fft_, ComplexFft::create(len, level, hardware));
  VEQ_ASSIGN(plan.a_re_, Buffer<float>::zeroed(len));
  VEQ_ASSIGN(plan.a_im_, Buffer<float>::zeroed(len));
  VEQ_ASSIGN(plan.b_re_, Buffer<float>::zeroed(len));
  VEQ_ASSIGN(plan.b_im_, Buffer<float>::zeroed(len));
  if (even) {
    const size_t m = n / 2;
    // One more entry than the half-length transform has points, because the output bins run from 0
    // to m inclusive: n = 8 gives m = 4 and 5 entries, with phases from 0 to -pi. The phase is
    // computed in double so that each entry is rounded to float only once.
    VEQ_ASSIGN(plan.post_re_, Buffer<float>::zeroed(m + 1));
    VEQ_ASSIGN(plan.post_im_, Buffer<float>::zeroed(m + 1));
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
  const fft_detail::Kernels& kern = fft_.kernels();
  float* ar = a_re_.data();
  float* ai = a_im_.data();
  float* zr = b_re_.data();
  float* zi = b_im_.data();
  if (n_ % 2 != 0) {
    std::memcpy(ar, x, n_ * sizeof(float));
    std::memset(ai, 0, n_ * sizeof(float));
    fft_.forward(ar, ai, zr, zi);
    // The transform yields n bins, but for real input those above n / 2 are conjugates of lower
    // ones, so only bins() pairs are written.
    kern.merge(zr, zi, spectrum, bins());
    return;
  }
  const size_t m = n_ / 2;
  kern.split(x, ar, ai, m);
  fft_.forward(ar, ai, zr, zi);
  kern.real_post(zr, zi, post_re_.data(), post_im_.data(), spectrum, m);
}

void RealFft::inverse(const float* spectrum, float* x) {
  const fft_detail::Kernels& kern = fft_.kernels();
  float* ar = a_re_.data();
  float* ai = a_im_.data();
  float* zr = b_re_.data();
  float* zi = b_im_.data();
  if (n_ % 2 != 0) {
    // Rebuild the full spectrum from the half by X[n - k] = conj X[k]. For n = 5, h is 2: k = 1
    // fills slots 1 and 4, k = 2 fills 2 and 3. For n = 1 the loop does not run.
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
    // A Hermitian spectrum has a real inverse, so the imaginary part in zi is dropped.
    std::memcpy(x, zr, n_ * sizeof(float));
    return;
  }
  const size_t m = n_ / 2;
  kern.real_pre(spectrum, post_re_.data(), post_im_.data(), ar, ai, m);
  fft_.inverse(ar, ai, zr, zi);
  kern.merge(zr, zi, x, m);
}

veq::Status<> RealFft::forward(std::span<const float> x, std::span<float> spectrum) {
  if (x.size() != n_) {
    return Error::make(ErrorKind::Internal, "input must be exactly fft_size (%zu)", n_);
  }
  // Spectrum lengths are counted in floats, two per bin: n = 8 has 5 bins and needs 10.
  if (spectrum.size() != 2 * bins()) {
    return Error::make(ErrorKind::Internal, "output must be exactly freq_bins (%zu)", bins());
  }
  forward(x.data(), spectrum.data());
  return veq::Status<>::Ok();
}

veq::Status<> RealFft::inverse(std::span<const float> spectrum, std::span<float> x) {
  if (spectrum.size() != 2 * bins()) {
    return Error::make(ErrorKind::Internal, "input must be exactly freq_bins (%zu)", bins());
  }
  if (x.size() != n_) {
    return Error::make(ErrorKind::Internal, "output must be exactly fft_size (%zu)", n_);
  }
  inverse(spectrum.data(), x.data());
  return veq::Status<>::Ok();
}

}  // namespace dsp
