/*
 * Computes normalised log-mel features from the real and imaginary planes of a spectrum. The
 * planes become a dense power matrix, the filterbank maps its F bins to N bands by a matrix
 * product, and the logarithm is taken in place. Each band is then normalised over its own T
 * frames, so the result depends on the whole input and cannot be computed frame by frame.
 */
#include "murel/custom_layers/titanet/mel_features.h"

#include <cmath>

#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(MelFeatures);

namespace {
using ull = unsigned long long;
}

Result<Tensor> MelFeatures::forward(Arena& arena, const Tensor& filterbank, const Tensor& re, const Tensor& im) {
  // An empty leading dimension is refused because the first bank is viewed below.
  if (filterbank.ndim() != 3 || filterbank.dim(0) == 0) {
    return Error::make(ErrorKind::Shape, "mel filterbank of %llu dimensions, expected [1, N, F]",
                       ull(filterbank.ndim()));
  }
  const uint64_t N = filterbank.dim(1), Fb = filterbank.dim(2);
  if (re.ndim() != 2 || im.ndim() != 2 || re.dim(0) != im.dim(0) || re.dim(1) != im.dim(1)) {
    return Error::make(ErrorKind::Shape, "spectrum planes must both be [F, T]");
  }
  const uint64_t F = re.dim(0), T = re.dim(1);
  if (F != Fb) {
    return Error::make(ErrorKind::Shape, "spectrum of %llu bins, mel filterbank expects %llu", ull(F), ull(Fb));
  }
  MUREL_TRY(check_span(re, "spectrum real plane"));
  MUREL_TRY(check_span(im, "spectrum imaginary plane"));

  MUREL_ASSIGN(Tensor power, arena.stack.alloc_2d(F, T));
  {
    // For a two-dimensional tensor the last two of the four strides belong to F and T. Each plane
    // uses its own pair, so the two may be laid out differently.
    const uint64_t rs0 = re.strides4()[2], rs1 = re.strides4()[3];
    const uint64_t is0 = im.strides4()[2], is1 = im.strides4()[3];
    float* p = power.data();
    for (uint64_t k = 0; k < F; ++k)
      for (uint64_t t = 0; t < T; ++t) {
        const float a = re.data()[k * rs0 + t * rs1], b = im.data()[k * is0 + t * is1];
        // Taking the root and squaring it again can differ from a * a + b * b in the last bits;
        // dropping the step would change the results slightly.
        const float mag = std::sqrt(a * a + b * b);
        p[k * T + t] = mag * mag;
      }
  }
  MUREL_ASSIGN(const Tensor bank, filterbank.view({{0, 1}, kAll, kAll}));
  const uint64_t shape[4] = {1, 1, N, F};
  const uint64_t strides[4] = {0, 0, bank.strides4()[2], bank.strides4()[3]};
  // A two-dimensional [N, F] header over the filterbank's own memory, with no copy; the leading
  // dimensions of size one need no stride.
  const Tensor matrix = Tensor::borrowed(bank.data(), bank.len(), 2, shape, strides);
  MUREL_ASSIGN(Tensor mel, arena.stack.alloc_2d(N, T));
  MUREL_TRY(matmul(arena, matrix, power, mel));
  power.release();

  float* m = mel.data();
  // The factor is ln 10, which turns log10 into the natural logarithm. The guard keeps a silent
  // band finite, at about -16.6.
  for (uint64_t i = 0; i < N * T; ++i) m[i] = std::log10(m[i] + kMelLogGuard) * 2.3025851f;

  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({1, N, T}));
  float* y = out.data();
  for (uint64_t b = 0; b < N; ++b) {
    const float* x = m + b * T;
    float* o = y + b * T;
    // With one frame the T - 1 divisor below would be zero. The subtraction gives 0 for a finite
    // value but still lets a NaN or infinity show as NaN.
    if (T == 1) {
      o[0] = (x[0] - x[0]) / kMelStdGuard;
      continue;
    }
    float sum = 0.0f;
    for (uint64_t t = 0; t < T; ++t) sum += x[t];
    const float mean = sum / static_cast<float>(T);
    float sq = 0.0f;
    for (uint64_t t = 0; t < T; ++t) sq += (x[t] - mean) * (x[t] - mean);
    // The guard is added to the deviation so that a constant band yields 0 rather than 0 / 0.
    // Values 1 and 3 give a deviation of about 1.414 and outputs near -0.707 and 0.707.
    const float std_dev = std::sqrt(sq / static_cast<float>(T - 1)) + kMelStdGuard;
    for (uint64_t t = 0; t < T; ++t) o[t] = (x[t] - mean) / std_dev;
  }
  mel.release();
  return out;
}

}  // namespace murel
