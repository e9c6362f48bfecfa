/*
 * Applies y = x * scale + shift per channel to tensors of rank 2 or 3, with the constants worked
 * out once at creation. A forward pass checks rank, channel count and span before it allocates the
 * output, then picks one of three loops by rank and memory layout. The result is written row-major
 * whatever the input's strides are.
 */
#include "murel/layers/batch_norm_1d.h"

#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(BatchNorm1d);

Result<BatchNorm1d> BatchNorm1d::create(const BatchNorm2dParams& params, uint64_t num_features, float eps) {
  BatchNorm1d bn;
  MUREL_ASSIGN(bn.channels_, BatchNormChannels::create(params, num_features, eps));
  return bn;
}

Result<Tensor> BatchNorm1d::forward(Arena& arena, Tensor input) const {
  const uint64_t nd = input.ndim();
  if (nd != 2 && nd != 3) {
    return Error::make(ErrorKind::Internal, "internal error: entered unreachable code: input rank is checked above");
  }
  const auto s = input.shape();
  MUREL_TRY(check_batch_norm_channels(channels_, s[1], "BatchNorm1d"));
  MUREL_TRY(check_span(input, "BatchNorm1d input"));
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor(s));

  const uint64_t* st = input.strides4();
  const float* x = input.data();
  float* y = out.data();
  // Shapes are right-aligned in the four stride slots, so an [N, C] input has its row step in
  // st[2] and its channel step in st[3].
  if (nd == 2) {
    const uint64_t N = s[0], C = s[1];
    for (uint64_t n = 0; n < N; ++n)
      for (uint64_t c = 0; c < C; ++c) {
        const auto [scale, shift] = channels_.at(c);
        y[n * C + c] = x[n * st[2] + c * st[3]] * scale + shift;
      }
    return out;
  }
  const uint64_t N = s[0], C = s[1], L = s[2];
  const bool flat = input.is_contiguous();
  for (uint64_t n = 0; n < N; ++n)
    for (uint64_t c = 0; c < C; ++c) {
      const auto [scale, shift] = channels_.at(c);
      float* yr = y + (n * C + c) * L;
      if (flat) {
        const float* xr = x + (n * C + c) * L;
        for (uint64_t t = 0; t < L; ++t) yr[t] = xr[t] * scale + shift;
      } else {
        const float* xr = x + n * st[1] + c * st[2];
        for (uint64_t t = 0; t < L; ++t) yr[t] = xr[t * st[3]] * scale + shift;
      }
    }
  return out;
}

}  // namespace murel
