// Instruction-set level of the FFT kernels, chosen once per plan from the hardware description.
#pragma once

#include "murel/hardware.h"

namespace dsp {

using FftLevel = murel::FftLevel;

const char* fft_level_name(FftLevel level);

}  // namespace dsp
