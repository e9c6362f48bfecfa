// The FFT units, and the one a hardware description picks for a plan.
#pragma once

#include <cstdint>

#include "common/hardware.h"

namespace dsp {

// A plain reference, the baseline 128-bit unit, and the unit built with the AVX2 flags.
enum class FftLevel : uint8_t {
  Scalar = 0,
  Sse2 = 1,
  Avx2 = 2,
};

const char* fft_level_name(FftLevel level);

// The unit of the build the description gives the FFT family.
FftLevel fft_level(const veq::Hardware& hardware);
// Whether the machine described runs the unit: the AVX2 unit is compiled with the flags of the
// Avx2Fma builds, the others with the baseline's.
bool fft_level_runs(const veq::Hardware& hardware, FftLevel level);

}  // namespace dsp
