// Interface of the FFT kernels: radix passes and the loops around them, one set per
// instruction-set level (see fft_kernels_impl.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/fft/fft_level.h"

namespace dsp::fft_detail {

// Largest prime handled by the generic odd radix; lengths with a larger prime factor use Bluestein.
inline constexpr uint32_t kMaxGenericRadix = 61;
// Row stride of the generic radix's cos / sin matrix: (61 - 1) / 2 outputs padded to the widest vector.
inline constexpr uint32_t kMatStride = 32;

// One Stockham pass of radix p over n points in split (re, im) form, out of place.
// Input element j + r*q (j = b*ns + k, q = n/p) goes through twiddle w^(r*k) with w = exp(-2 pi i / (ns*p)),
// the p-point DFT, and lands at b*ns*p + k + r*ns.
struct StageArgs {
  const float* in_re;
  const float* in_im;
  float* out_re;
  float* out_im;
  const float* tw_re;   // (p-1) * ns values, row r-1 holds w^(r*k) for k < ns
  const float* tw_im;
  const float* gen_cos; // p values cos(2 pi t / p), generic radix only
  const float* gen_sin; // p values sin(2 pi t / p)
  const float* gen_mat; // h = (p-1)/2 rows cos(2 pi r u / p), then h rows sin, u = 1..h, kMatStride apart
  size_t q;
  size_t ns;
  uint32_t p;
};

using StageFn = void (*)(const StageArgs&);

// Loops around the complex passes, one set per level.
struct Kernels {
  StageFn stage;
  // Even real length n = 2m: x[2j], x[2j+1] into re[j], im[j] for j < m.
  void (*split)(const float* x, float* re, float* im, size_t m);
  // The reverse: x[2j] = re[j], x[2j+1] = im[j] for j < m.
  void (*merge)(const float* re, const float* im, float* x, size_t m);
  // Half spectrum of the real signal from the half-length transform z (see RealFft::forward).
  void (*real_post)(const float* zr, const float* zi, const float* wr, const float* wi, float* spec, size_t m);
  // Half-length transform input from the half spectrum (see RealFft::inverse).
  void (*real_pre)(const float* spec, const float* wr, const float* wi, float* zr, float* zi, size_t m);
  // Pointwise complex product (or, oi) = (ar, ai) * (br, bi); the output may be the first operand.
  void (*cmul)(const float* ar, const float* ai, const float* br, const float* bi, float* or_, float* oi, size_t n);
};

void run_stage_scalar(const StageArgs& a);
void run_stage_sse2(const StageArgs& a);
void run_stage_avx2(const StageArgs& a);

extern const Kernels kKernelsScalar;
extern const Kernels kKernelsSse2;
extern const Kernels kKernelsAvx2;

// Kernel set of a level the CPU supports.
const Kernels& kernels_for(FftLevel level);

}  // namespace dsp::fft_detail
