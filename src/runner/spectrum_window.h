// The sliding window of the spectral per-hop runners, kept as a ring that never shifts: a real
// plane of 2 * frames rows of `bins` values, then an imaginary plane of the same layout. Frame k
// of the stream goes to rows k mod frames and k mod frames + frames, so the newest `frames`
// frames are always that many consecutive rows, oldest first, which the network reads through a
// strided [1, 2, bins, frames] view (bins one apart, frames a row apart).
#pragma once

#include <cstdint>
#include <span>

#include "murel/tensor.h"
#include "runner/runner.h"

namespace runner {

// Floats of a ring of `frames` frames of `bins` bins: both planes, every frame twice.
inline constexpr uint64_t kFrameRingCopies = 4;

class FrameRing {
 public:
  // Writes the frame's bins into both of its rows of each plane (window: kFrameRingCopies * bins *
  // frames floats, frames at least 1) and returns the view of the newest `frames` frames.
  murel::Tensor push(std::span<float> window, uint64_t bins, uint64_t frames, std::span<const Complex> frame) {
    float* re = window.data();
    float* im = re + 2 * frames * bins;
    float* re_a = re + next_ * bins;
    float* re_b = re_a + frames * bins;
    float* im_a = im + next_ * bins;
    float* im_b = im_a + frames * bins;
    for (uint64_t k = 0; k < bins; ++k) {
      re_a[k] = re_b[k] = frame[k].real();
      im_a[k] = im_b[k] = frame[k].imag();
    }
    const uint64_t start = (next_ + 1) * bins;
    next_ = next_ + 1 == frames ? 0 : next_ + 1;
    const uint64_t shape[4] = {1, 2, bins, frames};
    const uint64_t strides[4] = {4 * frames * bins, 2 * frames * bins, 1, bins};
    return murel::Tensor::borrowed(re + start, window.size() - start, 4, shape, strides);
  }
  // Back to the first row (the caller zeroes the window).
  void reset() { next_ = 0; }

 private:
  uint64_t next_ = 0;  // ring row of the next frame
};

}  // namespace runner
