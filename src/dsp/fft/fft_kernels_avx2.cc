#include "dsp/fft/fft_kernels_impl.h"

namespace dsp::fft_detail {

using F4 = float __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));

// Passes whose twiddle rows are shorter than 8 points, and first passes over fewer than 8 groups,
// run 4 lanes wide instead of scalar.
void run_stage_avx2(const StageArgs& a) {
  if ((a.ns > 1 && a.ns < 8) || (a.ns == 1 && a.q < 8)) {
    run_stage<F4, 4>(a);
  } else {
    run_stage<F8, 8>(a);
  }
}

const Kernels kKernelsAvx2 = make_kernels<F8, 8>(run_stage_avx2);

}  // namespace dsp::fft_detail
