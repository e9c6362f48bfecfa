#include "dsp/fft/fft_kernels.h"

namespace dsp::fft_detail {

using F4 = float __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));

// Passes whose twiddle rows are shorter than 8 points run 4 lanes wide instead of scalar.
void run_stage_avx2(const StageArgs& a) {
  if (a.ns > 1 && a.ns < 8) {
    run_stage<F4, 4>(a);
  } else {
    run_stage<F8, 8>(a);
  }
}

}  // namespace dsp::fft_detail
