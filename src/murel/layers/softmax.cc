#include "murel/layers/softmax.h"

#include <cmath>

#include "murel/ops.h"

namespace murel {

Status softmax(Tensor& t) {
  if (t.numel() == 0) return Status::Ok();
  MUREL_TRY(check_span(t, "softmax input"));
  const uint64_t* s = t.shape4();
  const uint64_t* st = t.strides4();
  const uint64_t n = s[3], step = st[3];
  for (uint64_t i0 = 0; i0 < s[0]; ++i0)
    for (uint64_t i1 = 0; i1 < s[1]; ++i1)
      for (uint64_t i2 = 0; i2 < s[2]; ++i2) {
        float* x = t.data() + i0 * st[0] + i1 * st[1] + i2 * st[2];
        if (n == 1) {
          x[0] = std::exp(x[0] - x[0]) / std::exp(x[0] - x[0]);
          continue;
        }
        float m = x[0];
        for (uint64_t k = 1; k < n; ++k) m = std::fmax(m, x[k * step]);
        float sum = 0.0f;
        for (uint64_t k = 0; k < n; ++k) {
          const float e = std::exp(x[k * step] - m);
          x[k * step] = e;
          sum += e;
        }
        for (uint64_t k = 0; k < n; ++k) x[k * step] = x[k * step] / sum;
      }
  return Status::Ok();
}

}  // namespace murel
