// Complex FFT of any length in split (re, im) form: Stockham mixed radix (8, 4, 2, 3, 5, 7, 11, 13,
// generic odd primes up to 61) or, for lengths with a larger prime factor, Bluestein over a 2/3/5/7-smooth
// length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "dsp/buffer.h"
#include "dsp/fft/fft_kernels.h"
#include "dsp/fft/fft_level.h"

namespace dsp {

class ComplexFft {
 public:
  // Lengths above this are refused: they cannot come from any supported rate.
  static constexpr size_t kMaxLength = size_t{1} << 24;

  // A plan on `level`'s unit; Unsupported when the machine `hardware` describes does not run it.
  static veq::Result<ComplexFft> create(size_t n, FftLevel level,
                                        const veq::Hardware& hardware = veq::Hardware::host());

  ComplexFft() = default;
  ComplexFft(ComplexFft&&) noexcept = default;
  ComplexFft& operator=(ComplexFft&&) noexcept = default;

  size_t size() const { return n_; }
  const fft_detail::Kernels& kernels() const { return *kernels_; }
  bool uses_bluestein() const { return inner_ != nullptr; }

  // Unnormalised forward DFT (sign -1). The input is only read (the plan owns its work space);
  // the output must not overlap it. Allocates nothing.
  void forward(const float* in_re, const float* in_im, float* out_re, float* out_im);
  // Unnormalised inverse DFT (sign +1), same contract.
  void inverse(const float* in_re, const float* in_im, float* out_re, float* out_im) {
    forward(in_im, in_re, out_im, out_re);
  }

 private:
  struct Stage {
    uint32_t p;
    size_t ns;
    size_t tw_offset;
    size_t gen_offset;
  };

  veq::Status<> plan_mixed_radix(const uint32_t* radices, size_t count);
  veq::Status<> plan_bluestein();
  void run_stages(const float* in_re, const float* in_im, float* out_re, float* out_im);
  void run_bluestein(const float* in_re, const float* in_im, float* out_re, float* out_im);

  size_t n_ = 0;
  const fft_detail::Kernels* kernels_ = nullptr;
  Buffer<Stage> stages_;
  Buffer<float> tw_re_, tw_im_;
  Buffer<float> gen_;  // cos then sin tables of the generic radices
  Buffer<float> tmp_re_, tmp_im_;
  // Bluestein: chirp, transformed kernel (already divided by the inner length) and two work vectors.
  std::unique_ptr<ComplexFft> inner_;
  Buffer<float> chirp_re_, chirp_im_;
  Buffer<float> kern_re_, kern_im_;
  Buffer<float> wa_re_, wa_im_, wb_re_, wb_im_;
};

}  // namespace dsp
