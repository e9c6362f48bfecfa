/*
 * Instantiates the shared kernel templates at one lane and at four, and gathers each set into a
 * table of function pointers.
 */
#include "dsp/fft/fft_kernels_impl.h"

namespace dsp::fft_detail {

using F4 = float __attribute__((vector_size(16)));

void run_stage_scalar(const StageArgs& a) { run_stage<float, 1>(a); }
void run_stage_sse2(const StageArgs& a) { run_stage<F4, 4>(a); }

const Kernels kKernelsScalar = make_kernels<float, 1>(run_stage_scalar);
const Kernels kKernelsSse2 = make_kernels<F4, 4>(run_stage_sse2);

}  // namespace dsp::fft_detail
