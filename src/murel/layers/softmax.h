// Softmax along the last dimension, in place.
#pragma once

#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// Each row of the innermost extent becomes exp(x − max) / Σ exp(x − max), the sum taken in index
// order; a NaN never wins the maximum against a number. Nothing happens to an empty tensor.
Status softmax(Tensor& t);

}  // namespace murel
