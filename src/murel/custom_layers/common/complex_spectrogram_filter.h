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
    for (uint64_t f = 0; f < bins; ++f) {
      const float* sr = spectrum.re + f * spectrum.bin;
      const float* si = spectrum.im + f * spectrum.bin;
      const float* cr = coefficients.re + f * coefficients.bin;
      const float* ci = coefficients.im + f * coefficients.bin;
      float acc_re = 0.0f, acc_im = 0.0f;
      for (uint64_t k = 0; k < frames; ++k) {
        const float re = sr[k * spectrum.frame], im = si[k * spectrum.frame];
        const float a = cr[k * coefficients.frame], b = ci[k * coefficients.frame];
        acc_re = (a * re - b * im) + acc_re;
        acc_im = (b * re + a * im) + acc_im;
      }
      out_re[f] = acc_re;
      out_im[f] = acc_im;
    }
  }
};

}  // namespace murel
