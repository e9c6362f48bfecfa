// Softmax along the last dimension, in place.
#pragma once

#include <cstdint>

#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// Each row of the innermost extent becomes exp(x − max) / Σ exp(x − max), the sum taken in index
// order; a NaN never wins the maximum against a number. Nothing happens to an empty tensor.
Status softmax(Tensor& t);
// The same over one row of n values step floats apart, in place.
void softmax_row(float* x, uint64_t n, uint64_t step) noexcept;

}  // namespace murel
