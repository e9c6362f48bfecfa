// Instruction-set level of the FFT kernels, chosen once per plan.
#pragma once

#include <cstdint>

namespace dsp {

enum class FftLevel : uint8_t {
  Scalar = 0,
  Sse2 = 1,
  Avx2 = 2,
};

// Widest level this CPU and OS can run.
FftLevel fft_best_level();
bool fft_level_supported(FftLevel level);
const char* fft_level_name(FftLevel level);

}  // namespace dsp
