// Construction-time checks of per-channel parameter vectors borrowed from a model.
#pragma once

#include <cstdint>

#include "murel/ops.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// A parameter vector must hold exactly n values along its innermost dimension (leading extents 1),
// every one of them addressable, so that element c is read at c times the innermost stride.
inline Status check_vector_param(const Tensor& t, uint64_t n, const char* what) {
  if (t.dim(-1) != n || t.numel() != n) {
    return Error::make(ErrorKind::Invalid, "%s holds %llu values (innermost extent %llu), expected %llu", what,
                       static_cast<unsigned long long>(t.numel()), static_cast<unsigned long long>(t.dim(-1)),
                       static_cast<unsigned long long>(n));
  }
  return check_span(t, what);
}

// Innermost stride, the step between consecutive values of a parameter vector.
inline uint64_t vector_stride(const Tensor& t) { return t.strides4()[3]; }

}  // namespace murel
