/*
 * Replaces strided rows by their exponentials divided by their sum, checking the tensor's span
 * once before handing over each row.
 */
#include "murel/layers/softmax.h"

#include <cmath>

#include "murel/ops.h"

namespace murel {

void softmax_row(float* x, uint64_t n, uint64_t step) noexcept {
  if (n == 0) return;
  // A finite value gives 1; a NaN or infinity gives NaN.
  if (n == 1) {
    x[0] = std::exp(x[0] - x[0]) / std::exp(x[0] - x[0]);
    return;
  }
  float m = x[0];
  for (uint64_t k = 1; k < n; ++k) m = std::fmax(m, x[k * step]);
  float sum = 0.0f;
  for (uint64_t k = 0; k < n; ++k) {
    // Subtracting the maximum keeps exponents of finite rows at or below 0, so exp cannot
    // overflow.
    const float e = std::exp(x[k * step] - m);
    x[k * step] = e;
    sum += e;
  }
  for (uint64_t k = 0; k < n; ++k) x[k * step] = x[k * step] / sum;
}

Status softmax(Tensor& t) {
  if (t.numel() == 0) return Status::Ok();
  MUREL_TRY(check_span(t, "softmax input"));
  const uint64_t* s = t.shape4();
  const uint64_t* st = t.strides4();
  for (uint64_t i0 = 0; i0 < s[0]; ++i0)
    for (uint64_t i1 = 0; i1 < s[1]; ++i1)
      for (uint64_t i2 = 0; i2 < s[2]; ++i2) softmax_row(t.data() + i0 * st[0] + i1 * st[1] + i2 * st[2], s[3], st[3]);
  return Status::Ok();
}

}  // namespace murel
