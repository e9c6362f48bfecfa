// bf16 row-times-matrix, AVX-512 build: sixteen columns per register, widened by a shift.
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {

void matvec_bf16_avx512(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  matvec_bf16_impl<Zmm>(w, k, n, x, y);
}

}  // namespace murel::kernels
