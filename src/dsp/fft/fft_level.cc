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

}  // namespace dsp
