// The sliding window of the spectral runners: a real plane of `bins` rows of `frames` values
// followed by an imaginary plane of the same layout, oldest frame first, newest last.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "murel/tensor.h"
#include "runner/runner.h"

namespace runner {

// Moves values [1, n) of row to [0, n - 1): four at a time through registers (each group is read
// before anything at or above it is written), then one at a time.
inline void shift_row(float* row, uint64_t n) {
  uint64_t t = 1;
  for (; t + 4 <= n; t += 4) {
    float group[4];
    std::memcpy(group, row + t, sizeof(group));
    std::memcpy(row + t - 1, group, sizeof(group));
  }
  for (; t < n; ++t) row[t - 1] = row[t];
}

// Moves every row one place towards its start and writes the frame's bin k into the last place
// of row k of each plane. frame holds bins values; window 2 * bins * frames. Rows are a few
// values long (the window's frames), so the shift is a plain loop, not a library call per row.
inline void push_frame(std::span<float> window, uint64_t bins, uint64_t frames, std::span<const Complex> frame) {
  float* re = window.data();
  float* im = re + bins * frames;
  for (uint64_t k = 0; k < bins; ++k) {
    float* re_row = re + k * frames;
    float* im_row = im + k * frames;
    shift_row(re_row, frames);
    shift_row(im_row, frames);
    re_row[frames - 1] = frame[k].real();
    im_row[frames - 1] = frame[k].imag();
  }
}

// A borrowed [1, 2, bins, frames] view of the window.
inline murel::Tensor window_view(std::span<float> window, uint64_t bins, uint64_t frames) {
  return murel::Tensor::borrowed(window.data(), {1, 2, bins, frames});
}

}  // namespace runner
