// Window geometry shared by the convolution paths.
#pragma once

#include <cstdint>

#include "murel/status.h"

namespace murel {

// A (height, width) pair.
struct Hw {
  uint64_t h;
  uint64_t w;
  bool operator==(const Hw&) const = default;
};

// Kernel, stride, padding and dilation of one layer, and the output extents of one sample.
struct ConvGeometry {
  Hw kernel;
  Hw stride;
  Hw padding;
  Hw dilation;
  uint64_t oh;
  uint64_t ow;
};

// Fails unless every window of g lies inside a [c, h, w] sample padded by g.padding, the output
// extents are at least 1, and the column matrix [c * kh * kw, oh * ow] fits 64-bit arithmetic.
Status check_geometry(const ConvGeometry& g, uint64_t c, uint64_t h, uint64_t w);

}  // namespace murel
