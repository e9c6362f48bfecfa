// bf16 row-times-matrix, AVX2/FMA build: eight columns per register, widened by a shift.
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {

void matvec_bf16_avx2(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  matvec_bf16_impl<Ymm>(w, k, n, x, y);
}

}  // namespace murel::kernels
