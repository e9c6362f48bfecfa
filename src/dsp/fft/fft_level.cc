/*
 * Picks the FFT unit for a hardware description, checks that a unit can run, and names units.
 */
#include "dsp/fft/fft_level.h"

namespace dsp {

const char* fft_level_name(FftLevel level) {
  switch (level) {
    case FftLevel::Scalar: return "scalar";
    case FftLevel::Sse2: return "sse2";
    case FftLevel::Avx2: return "avx2";
  }
  return "unknown";
}

FftLevel fft_level(const veq::Hardware& hardware) {
  // Scalar is never picked here; a caller must request it explicitly.
  return hardware.fft() == veq::SimdLevel::Avx2Fma ? FftLevel::Avx2 : FftLevel::Sse2;
}

bool fft_level_runs(const veq::Hardware& hardware, FftLevel level) {
  // Scalar and Sse2 pass without querying the hardware.
  return level != FftLevel::Avx2 || hardware.runs(veq::SimdLevel::Avx2Fma);
}

}  // namespace dsp
