/*
 * Computes the power of every bin in a window of complex frames, sums it into bands through the
 * filterbank and optionally compresses the result logarithmically. The loop also turns the [F, T]
 * order of the spectrum into the [T, F] order the matrix product needs.
 */
#include "murel/custom_layers/dfn/erb_features.h"

#include <cinttypes>
#include <cmath>

#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

Result<Tensor> erb_features(const Tensor& filterbank, bool apply_log, Arena& arena, Tensor spectrum) {
  if (spectrum.ndim() != 4 || spectrum.dim(1) < 2) {
    return Error::make(ErrorKind::Shape, "index out of bounds: ERB features need a [1, 2, F, T] spectrum");
  }
  const uint64_t F = spectrum.dim(2), T = spectrum.dim(3);
  if (filterbank.ndim() != 2 || filterbank.dim(0) != F) {
    return Error::make(ErrorKind::Shape, "ERB filterbank of %" PRIu64 " rows for a spectrum of %" PRIu64 " bins",
                       filterbank.ndim() == 2 ? filterbank.dim(0) : 0, F);
  }
  const uint64_t E = filterbank.dim(1);
  MUREL_TRY(check_span(spectrum, "ERB spectrum"));
  MUREL_ASSIGN(Tensor power, arena.stack.alloc_2d(T, F));
  const uint64_t* st = spectrum.strides4();
  const float* re = spectrum.data();
  // The imaginary part lies one channel stride after the real one, which is why fewer than two
  // channels are refused.
  const float* im = re + st[1];
  float* p = power.data();
  for (uint64_t t = 0; t < T; ++t) {
    for (uint64_t f = 0; f < F; ++f) {
      const uint64_t at = f * st[2] + t * st[3];
      p[t * F + f] = im[at] * im[at] + re[at] * re[at];
    }
  }
  spectrum.release();
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({T, E}));
  MUREL_TRY(matmul(arena, power, filterbank, out));
  if (apply_log) {
    float* o = out.data();
    // The small offset keeps the logarithm finite: a silent band gives log10(1e-10) * 10 / 40 =
    // -2.5.
    for (uint64_t i = 0; i < T * E; ++i) o[i] = (std::log10(o[i] + 1e-10f) * 10.0f) / 40.0f;
  }
  MUREL_TRY(unsqueeze(out, 0));
  MUREL_TRY(unsqueeze(out, 0));
  power.release();
  return out;
}

}  // namespace murel
