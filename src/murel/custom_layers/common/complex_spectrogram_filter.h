// Deep filtering: every bin of the output frame is the sum over K window frames of the complex
// product of a predicted coefficient and the spectrum value of that bin in that frame.
#pragma once

#include "murel/arena.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct ComplexSpectrogramFilter {
  // spectrum and coefficients are [N, 2, F, K] (real part at index 0 of dimension 1, any strides;
  // the coefficients are read at the spectrum's indices). Returns [N, 2, F, 1] from the heap
  // arena; both inputs are released after the output is complete (coefficients first).
  static Result<Tensor> forward(Arena& arena, Tensor spectrum, Tensor coefficients);
};

}  // namespace murel
