// The sliding window of the spectral runners: a real plane of `bins` rows of `frames` values
// followed by an imaginary plane of the same layout, oldest frame first, newest last.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "murel/tensor.h"
#include "runner/runner.h"

namespace runner {

// Moves every row one place towards its start and writes the frame's bin k into the last place
// of row k of each plane. frame holds bins values; window 2 * bins * frames.
inline void push_frame(std::span<float> window, uint64_t bins, uint64_t frames, std::span<const Complex> frame) {
  float* re = window.data();
  float* im = re + bins * frames;
  const size_t kept = static_cast<size_t>(frames - 1) * sizeof(float);
  for (uint64_t k = 0; k < bins; ++k) {
    float* re_row = re + k * frames;
    float* im_row = im + k * frames;
    std::memmove(re_row, re_row + 1, kept);
    std::memmove(im_row, im_row + 1, kept);
    re_row[frames - 1] = frame[k].real();
    im_row[frames - 1] = frame[k].imag();
  }
}

// A borrowed [1, 2, bins, frames] view of the window.
inline murel::Tensor window_view(std::span<float> window, uint64_t bins, uint64_t frames) {
  return murel::Tensor::borrowed(window.data(), {1, 2, bins, frames});
}

}  // namespace runner
