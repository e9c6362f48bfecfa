/*
 * Writes the chosen window shape into the middle of a zeroed frame, handling a single sample and
 * the Vorbis shape first and the cosine shapes in one shared loop.
 */
#include "dsp/stft/window.h"

#include <cmath>

namespace dsp {

veq::Result<Buffer<float>> build_window(size_t fft_size, size_t window_size, WindowShape shape, bool symmetric) {
  if (window_size == 0 || window_size > fft_size) {
    return veq::Error::make(veq::ErrorKind::Invalid, "window_size must be in [1, fft_size]");
  }
  VEQ_ASSIGN(Buffer<float> out, Buffer<float>::zeroed(fft_size));
  // Odd padding leaves the extra zero at the end: a window of 5 in a frame of 8 starts at index 1.
  const size_t offset = (fft_size - window_size) / 2;
  float* w = out.data() + offset;
  // A one-sample symmetric window would divide by zero below, and a periodic Hann would be just 0.
  if (window_size == 1) {
    w[0] = 1.0f;
    return out;
  }
  if (shape == WindowShape::Vorbis) {
    // In double: the analysis and synthesis pair must be power-complementary to float precision.
    const double n = static_cast<double>(window_size), half_pi = 1.5707963267948966;
    for (size_t k = 0; k < window_size; ++k) {
      const double s = std::sin(2.0 * half_pi * (static_cast<double>(k) + 0.5) / n);
      w[k] = static_cast<float>(std::sin(half_pi * s * s));
    }
    return out;
  }
  // For Hann with 4 samples, symmetric gives 0, 0.75, 0.75, 0 and periodic gives 0, 0.5, 1, 0.5.
  const float d = static_cast<float>(symmetric ? window_size - 1 : window_size);
  const float two_pi = 6.2831855f;
  for (size_t k = 0; k < window_size; ++k) {
    const float theta = (static_cast<float>(k) * two_pi) / d;
    switch (shape) {
      case WindowShape::Hann:
        w[k] = 0.5f - 0.5f * std::cos(theta);
        break;
      case WindowShape::Hamming:
        w[k] = 0.54f - 0.46f * std::cos(theta);
        break;
      default:
        w[k] = (0.42f - 0.5f * std::cos(theta)) + 0.08f * std::cos(theta + theta);
        break;
    }
  }
  return out;
}

}  // namespace dsp
