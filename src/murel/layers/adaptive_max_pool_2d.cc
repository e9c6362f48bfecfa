#include "murel/layers/adaptive_max_pool_2d.h"

#include <limits>

#include "murel/checked.h"
#include "murel/layers/max_pool_2d.h"
#include "murel/ops.h"

namespace murel {

Result<AdaptiveMaxPool2d> AdaptiveMaxPool2d::create(uint64_t oh, uint64_t ow) {
  if (oh == 0 || ow == 0) {
    return Error::make(ErrorKind::Invalid, "adaptive max pool output size %llux%llu has a zero extent",
                       static_cast<unsigned long long>(oh), static_cast<unsigned long long>(ow));
  }
  AdaptiveMaxPool2d p;
  p.oh_ = oh;
  p.ow_ = ow;
  return p;
}

Result<Tensor> AdaptiveMaxPool2d::forward(Arena& arena, Tensor input) const {
  const uint64_t nd = input.ndim();
  if (nd != 3 && nd != 4) {
    return Error::make(ErrorKind::Internal,
                       "internal error: entered unreachable code: input dimensionality was checked above");
  }
  const uint64_t* s = input.shape4();
  const uint64_t* st = input.strides4();
  const uint64_t H = s[2], W = s[3];
  uint64_t rows_end = 0, cols_end = 0;
  // The bin bounds multiply the output index by the input extent and round up.
  if (!checked_mul(oh_, H, &rows_end) || !checked_add(rows_end, oh_, &rows_end) || !checked_mul(ow_, W, &cols_end) ||
      !checked_add(cols_end, ow_, &cols_end)) {
    return Error::make(ErrorKind::CapacityOverflow, "adaptive max pool bins of a %llux%llu plane overflow",
                       static_cast<unsigned long long>(H), static_cast<unsigned long long>(W));
  }
  MUREL_TRY(check_span(input, "adaptive max pool input"));
  const uint64_t out_shape[4] = {s[0], s[1], oh_, ow_};
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor(std::span<const uint64_t>(out_shape + 4 - nd, nd)));

  const float* x = input.data();
  float* y = out.data();
  for (uint64_t n = 0; n < s[0]; ++n)
    for (uint64_t c = 0; c < s[1]; ++c) {
      const float* plane = x + n * st[0] + c * st[1];
      for (uint64_t i = 0; i < oh_; ++i) {
        const uint64_t r0 = i * H / oh_;
        const uint64_t r1 = ((i + 1) * H + oh_ - 1) / oh_;
        for (uint64_t j = 0; j < ow_; ++j) {
          const uint64_t c0 = j * W / ow_;
          const uint64_t c1 = ((j + 1) * W + ow_ - 1) / ow_;
          // Starting from −∞ keeps the first visited value among equals and yields −∞ for an
          // empty plane, which has no element to copy.
          float m = -std::numeric_limits<float>::infinity();
          for (uint64_t r = r0; r < r1; ++r)
            for (uint64_t col = c0; col < c1; ++col) m = pool_max(m, plane[r * st[2] + col * st[3]]);
          *y++ = m;
        }
      }
    }
  return out;
}

}  // namespace murel
