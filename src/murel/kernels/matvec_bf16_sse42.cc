// bf16 row-times-matrix, SSE4.2 build: four columns per register, multiply then add.
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {

void matvec_bf16_sse42(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  matvec_bf16_impl<Xmm>(w, k, n, x, y);
}

}  // namespace murel::kernels
