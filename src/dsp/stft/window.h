// Analysis and synthesis windows, centred and zero-padded in an FFT frame. Built at configuration
// time only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "dsp/buffer.h"

namespace dsp {

enum class WindowShape : uint8_t {
  Hann = 0,
  Hamming = 1,
  Blackman = 2,
  Vorbis = 3,  // sin(pi/2 * sin^2(pi * (k + 1/2) / N)): power-complementary at half overlap
};

// window_size samples of the shape (symmetric: phase divided by N - 1, else by N; Vorbis is
// always centred on half samples), centred in a zero-filled frame of fft_size samples. Fails
// unless 1 <= window_size <= fft_size. An unknown shape code behaves as Blackman.
veq::Result<Buffer<float>> build_window(size_t fft_size, size_t window_size, WindowShape shape, bool symmetric);

}  // namespace dsp
