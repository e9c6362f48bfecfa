// Deep filtering: every bin of the output frame is the sum over K window frames of the complex
// product of a predicted coefficient and the spectrum value of that bin in that frame.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// Complex values over bins and frames: bin f of frame k is re[f * bin + k * frame] + i im[..].
struct ComplexFrames {
  const float* re;
  const float* im;
  uint64_t bin;
  uint64_t frame;
};

struct ComplexSpectrogramFilter {
  // spectrum and coefficients are [N, 2, F, K] (real part at index 0 of dimension 1, any strides;
  // the coefficients are read at the spectrum's indices). Returns [N, 2, F, 1] from the heap
  // arena; both inputs are released after the output is complete (coefficients first).
  static Result<Tensor> forward(Arena& arena, Tensor spectrum, Tensor coefficients);

  // The filter on checked extents: for each of `bins` bins, the sum over `frames` frames, oldest
  // first, of the complex product of coefficient and spectrum, into out_re[f] and out_im[f].
  static void run(const ComplexFrames& spectrum, const ComplexFrames& coefficients, uint64_t bins, uint64_t frames,
                  float* out_re, float* out_im) noexcept {
    // Frames outer, bins inner: every bin's sum still starts from zero and runs oldest frame first,
    // while neighbouring bins fill the vector lanes. The outputs are the accumulators.
    float* __restrict ore = out_re;
    float* __restrict oim = out_im;
    for (uint64_t f = 0; f < bins; ++f) ore[f] = 0.0f;
    for (uint64_t f = 0; f < bins; ++f) oim[f] = 0.0f;
    const uint64_t sb = spectrum.bin, cb = coefficients.bin;
    for (uint64_t k = 0; k < frames; ++k) {
      const float* __restrict sr = spectrum.re + k * spectrum.frame;
      const float* __restrict si = spectrum.im + k * spectrum.frame;
      const float* __restrict cr = coefficients.re + k * coefficients.frame;
      const float* __restrict ci = coefficients.im + k * coefficients.frame;
      if (cb == 1) {
        frame_into(sr, si, sb, cr, ci, bins, ore, oim);
      } else {
        for (uint64_t f = 0; f < bins; ++f) {
          const float re = sr[f * sb], im = si[f * sb], a = cr[f * cb], b = ci[f * cb];
          ore[f] = (a * re - b * im) + ore[f];
          oim[f] = (b * re + a * im) + oim[f];
        }
      }
    }
  }

 private:
  // One frame's products added to the sums, coefficients side by side over the bins.
  static void frame_into(const float* __restrict sr, const float* __restrict si, uint64_t sb,
                         const float* __restrict cr, const float* __restrict ci, uint64_t bins,
                         float* __restrict ore, float* __restrict oim) noexcept {
    for (uint64_t f = 0; f < bins; ++f) {
      const float re = sr[f * sb], im = si[f * sb], a = cr[f], b = ci[f];
      ore[f] = (a * re - b * im) + ore[f];
      oim[f] = (b * re + a * im) + oim[f];
    }
  }
};

}  // namespace murel
