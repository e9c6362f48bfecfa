/*
 * Checks the spectrum's shape, allocates a zeroed output and bounds the reads of both tensors,
 * then passes each batch entry to run() as strided real and imaginary views. run() checks nothing
 * itself, so the bounds test must come before it.
 */
#include "murel/custom_layers/common/complex_spectrogram_filter.h"

#include <cinttypes>

#include "murel/ops.h"

namespace murel {

Result<Tensor> ComplexSpectrogramFilter::forward(Arena& arena, Tensor spectrum, Tensor coefficients) {
  if (spectrum.ndim() != 4) {
    return Error::make(ErrorKind::Shape, "index out of bounds: spectrum has %" PRIu64 " dimensions, expected 4",
                       spectrum.ndim());
  }
  const uint64_t N = spectrum.dim(0), F = spectrum.dim(2), K = spectrum.dim(3);
  if (spectrum.dim(1) < 2) {
    return Error::make(ErrorKind::Shape, "index out of bounds: spectrum holds %" PRIu64 " complex parts",
                       spectrum.dim(1));
  }
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({N, 2, F, 1}));
  float* o = out.data();
  // With K == 0 the loop below is skipped and these zeros are the result, an empty sum.
  for (uint64_t i = 0; i < out.len(); ++i) o[i] = 0.0f;
  if (N != 0 && F != 0 && K != 0) {
    // Every address the loops form is bounded once, by the largest index of each tensor.
    const uint64_t* ss = spectrum.strides4();
    const uint64_t* cs = coefficients.strides4();
    // The extents must be nonzero here, or the subtractions would wrap. A contiguous [1, 2, 3, 4]
    // gives 0 + 12 + 8 + 3 = 23, within its 24 values.
    const uint64_t s_last = (N - 1) * ss[0] + ss[1] + (F - 1) * ss[2] + (K - 1) * ss[3];
    const uint64_t c_last = (N - 1) * cs[0] + cs[1] + (F - 1) * cs[2] + (K - 1) * cs[3];
    if (s_last >= spectrum.len() || c_last >= coefficients.len()) {
      return Error::make(ErrorKind::SliceRange, "index out of bounds: deep filter reads past its inputs");
    }
    const float* s = spectrum.data();
    const float* c = coefficients.data();
    for (uint64_t n = 0; n < N; ++n) {
      const float* sn = s + n * ss[0];
      const float* cn = c + n * cs[0];
      run({sn, sn + ss[1], ss[2], ss[3]}, {cn, cn + cs[1], cs[2], cs[3]}, F, K, o + (n * 2) * F, o + (n * 2 + 1) * F);
    }
  }
  coefficients.release();
  spectrum.release();
  return out;
}

}  // namespace murel
