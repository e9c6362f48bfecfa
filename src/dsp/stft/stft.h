// Short-time Fourier transform at the device rate with FFT size, window and hop scaled from the
// model's, handing the runner spectra of exactly the model's bin count.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "dsp/buffer.h"
#include "dsp/fft/real_fft.h"
#include "dsp/stft/window.h"

namespace dsp {

// The model's transform settings.
struct StftParams {
  uint64_t fft_size = 0;
  uint64_t window_size = 0;
  uint64_t hop_size = 0;
  bool symmetric = false;
  WindowShape shape = WindowShape::Hann;  // of the analysis and the synthesis window
  // Below the model rate, what analyze() gives the model's bins above the device band: zeros, or
  // the images of the device spectrum that zero-stuffing up to the model rate would give (the
  // device spectrum repeated at its own scale, while the band itself is scaled to the model's).
  bool images_above_band = false;
};

class Stft {
 public:
  static veq::Result<Stft> create(const StftParams& model, uint32_t device_rate, uint32_t model_rate,
                                  const veq::Hardware& hardware = veq::Hardware::host());

  Stft() = default;
  Stft(Stft&&) noexcept = default;
  Stft& operator=(Stft&&) noexcept = default;

  // One device hop (hop_size() samples) in, one model spectrum (spectrum_size() bins) out.
  // Allocates nothing and cannot fail: the caller sized both spans from this transform when it was
  // configured (a debug build asserts it).
  void analyze(std::span<const float> hop, std::span<std::complex<float>> spectrum) noexcept;
  // One model spectrum in, one device hop out by weighted overlap-add; sized and infallible as
  // analyze.
  void synthesize(std::span<const std::complex<float>> spectrum, std::span<float> hop) noexcept;
  // Zeroes the input history and the overlap tail.
  void reset();

  size_t fft_size() const { return fft_size_; }
  size_t window_size() const { return window_size_; }
  size_t hop_size() const { return hop_size_; }
  size_t freq_bins() const { return freq_bins_; }
  size_t spectrum_size() const { return spectrum_size_; }
  size_t common_bins() const { return common_bins_; }
  float to_model() const { return to_model_; }
  float to_device() const { return to_device_; }
  const Buffer<float>& analysis_window() const { return analysis_window_; }
  const Buffer<float>& synthesis_window() const { return synthesis_window_; }

 private:
  size_t fft_size_ = 0;
  size_t window_size_ = 0;
  size_t hop_size_ = 0;
  size_t freq_bins_ = 0;
  size_t spectrum_size_ = 0;
  size_t common_bins_ = 0;
  bool images_above_band_ = false;
  float to_model_ = 1.0f;
  float to_device_ = 1.0f;

  Buffer<float> analysis_window_;
  Buffer<float> history_;
  Buffer<float> windowed_;
  RealFft forward_;
  Buffer<float> forward_out_;  // freq_bins (re, im) pairs

  Buffer<float> synthesis_window_;
  Buffer<float> device_spectrum_;  // freq_bins (re, im) pairs
  RealFft inverse_;
  Buffer<float> frame_;
  Buffer<float> tail_;
};

}  // namespace dsp
