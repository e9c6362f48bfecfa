/*
 * Checks a window geometry against one sample before unchecked code walks it. Zero extents are
 * refused first, then the furthest position of the last window is compared with the padded input,
 * and finally the column matrix size is tested for overflow.
 */
#include "murel/layers/conv2d/geometry.h"

#include <cinttypes>

#include "murel/checked.h"

namespace murel {

namespace {

// Last input position a window reaches along one axis, in padded coordinates.
bool reach(uint64_t out, uint64_t stride, uint64_t kernel, uint64_t dilation, uint64_t* last) {
  // Both out and kernel must be at least 1, or the subtractions wrap. Output 4, stride 2 and
  // kernel 3 with dilation 1 reach 3 * 2 + 2 * 1 = 8, so 9 padded positions are needed.
  uint64_t a, b;
  return checked_mul(out - 1, stride, &a) && checked_mul(kernel - 1, dilation, &b) && checked_add(a, b, last);
}

}  // namespace

Status check_geometry(const ConvGeometry& g, uint64_t c, uint64_t h, uint64_t w) {
  if (g.oh == 0 || g.ow == 0 || g.kernel.h == 0 || g.kernel.w == 0 || g.stride.h == 0 || g.stride.w == 0) {
    return Error::make(ErrorKind::Invalid,
                       "Conv2D geometry needs non-zero extents: output %" PRIu64 "x%" PRIu64 ", kernel %" PRIu64
                       "x%" PRIu64 ", stride (%" PRIu64 ", %" PRIu64 ")",
                       g.oh, g.ow, g.kernel.h, g.kernel.w, g.stride.h, g.stride.w);
  }
  uint64_t hp, wp, last_y, last_x;
  // Padding is added once per side, so each step is checked.
  if (!checked_add(h, g.padding.h, &hp) || !checked_add(hp, g.padding.h, &hp) || !checked_add(w, g.padding.w, &wp) ||
      !checked_add(wp, g.padding.w, &wp) || !reach(g.oh, g.stride.h, g.kernel.h, g.dilation.h, &last_y) ||
      !reach(g.ow, g.stride.w, g.kernel.w, g.dilation.w, &last_x)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2D geometry overflows 64-bit arithmetic");
  }
  if (last_y >= hp || last_x >= wp) {
    return Error::make(ErrorKind::Shape,
                       "Conv2D output %" PRIu64 "x%" PRIu64 " reaches row %" PRIu64 ", column %" PRIu64
                       " of a padded input of %" PRIu64 "x%" PRIu64,
                       g.oh, g.ow, last_y, last_x, hp, wp);
  }
  uint64_t rows, plane;
  // rows ends as the full element count. Zero channels pass, so callers that divide by c must test
  // it themselves.
  if (!checked_mul(c, g.kernel.h, &rows) || !checked_mul(rows, g.kernel.w, &rows) ||
      !checked_mul(g.oh, g.ow, &plane) || !checked_mul(rows, plane, &rows)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2D column matrix overflows 64-bit arithmetic");
  }
  return Status::Ok();
}

}  // namespace murel
