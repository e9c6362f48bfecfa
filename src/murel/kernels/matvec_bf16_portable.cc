// bf16 row-times-matrix, portable build: each weight widened to float32 by its position.
#include <cstring>

#include "murel/kernels/matvec_narrow.h"

namespace murel::kernels {

void matvec_bf16_portable(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  for (uint64_t j = 0; j < n; ++j) y[j] = 0.0f;
  for (uint64_t i = 0; i < k; ++i) {
    const float xi = x[i];
    const uint16_t* row = w + i * n;
    for (uint64_t j = 0; j < n; ++j) {
      const uint32_t bits = uint32_t{row[j]} << 16;
      float v;
      std::memcpy(&v, &bits, 4);
      y[j] += xi * v;
    }
  }
}

}  // namespace murel::kernels
