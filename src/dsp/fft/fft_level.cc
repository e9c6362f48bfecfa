#include "dsp/fft/fft_level.h"

namespace dsp {

bool fft_level_supported(FftLevel level) {
  switch (level) {
    case FftLevel::Scalar:
    case FftLevel::Sse2:
      return true;
    case FftLevel::Avx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

FftLevel fft_best_level() {
  static const FftLevel best = fft_level_supported(FftLevel::Avx2) ? FftLevel::Avx2 : FftLevel::Sse2;
  return best;
}

const char* fft_level_name(FftLevel level) {
  switch (level) {
    case FftLevel::Scalar: return "scalar";
    case FftLevel::Sse2: return "sse2";
    case FftLevel::Avx2: return "avx2";
  }
  return "unknown";
}

}  // namespace dsp
