// Real FFT of any length: forward real-to-complex and inverse complex-to-real, unnormalised.
// The plan owns its factorisation, twiddles and scratch; executing it allocates nothing and
// takes no lock (one thread at a time per plan).
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"
#include "dsp/buffer.h"
#include "dsp/fft/complex_fft.h"
#include "dsp/fft/fft_level.h"

namespace dsp {

class RealFft {
 public:
  // A plan on the unit the description picks.
  static veq::Result<RealFft> create(size_t n, const veq::Hardware& hardware = veq::Hardware::host()) {
    return create(n, fft_level(hardware), hardware);
  }
  // A plan on `level`'s unit; Unsupported when the machine `hardware` describes does not run it.
  static veq::Result<RealFft> create(size_t n, FftLevel level,
                                     const veq::Hardware& hardware = veq::Hardware::host());

  RealFft() = default;
  RealFft(RealFft&&) noexcept = default;
  RealFft& operator=(RealFft&&) noexcept = default;

  size_t size() const { return n_; }
  // Complex bins of the half spectrum, DC first: n / 2 + 1.
  size_t bins() const { return n_ / 2 + 1; }

  // X[k] = sum x[j] e^(-2 pi i j k / n) for k < bins(); spectrum holds (re, im) pairs.
  void forward(const float* x, float* spectrum);
  // x[j] = sum over the full Hermitian spectrum of X[k] e^(+2 pi i j k / n), i.e. n times the
  // normalised inverse. The imaginary parts of bin 0 and, for even n, of bin n / 2 are ignored.
  void inverse(const float* spectrum, float* x);

  // Length-checked forms: x has size() samples, spectrum 2 * bins() floats.
  veq::Status<> forward(std::span<const float> x, std::span<float> spectrum);
  veq::Status<> inverse(std::span<const float> spectrum, std::span<float> x);

 private:
  size_t n_ = 0;
  ComplexFft fft_;
  Buffer<float> post_re_, post_im_;  // e^(-2 pi i k / n), k <= n/2, even n only
  Buffer<float> a_re_, a_im_, b_re_, b_im_;
};

}  // namespace dsp
