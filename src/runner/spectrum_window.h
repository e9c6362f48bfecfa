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
// of row k of each plane. frame holds bins values; window 2 * bins * frames. The rows follow one
// another, so one move of both planes by one value shifts every row at once (a row's last place
// takes the next row's first value, which the new frame then overwrites): one long copy instead of
// a short one per row.
inline void push_frame(std::span<float> window, uint64_t bins, uint64_t frames, std::span<const Complex> frame) {
  float* re = window.data();
  float* im = re + bins * frames;
  if (bins == 0 || frames == 0) return;
  std::memmove(re, re + 1, (2 * bins * frames - 1) * sizeof(float));
  for (uint64_t k = 0; k < bins; ++k) {
    re[k * frames + frames - 1] = frame[k].real();
    im[k * frames + frames - 1] = frame[k].imag();
  }
}

// A borrowed [1, 2, bins, frames] view of the window.
inline murel::Tensor window_view(std::span<float> window, uint64_t bins, uint64_t frames) {
  return murel::Tensor::borrowed(window.data(), {1, 2, bins, frames});
}

}  // namespace runner
