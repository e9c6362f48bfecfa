/*
 * Scales each channel by a gate computed from the time averages of all channels in the same batch
 * entry. The averages pass through two linear layers, and the sigmoid bounds each gate between 0
 * and 1, so a channel can be damped but not amplified. y is read twice, for the averages and for
 * the scaling, and is released only after the second pass.
 */
#include "murel/custom_layers/titanet/squeeze_excite.h"

#include "murel/activation.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(SqueezeExcite);

namespace {
using ull = unsigned long long;
}

Result<SqueezeExcite> SqueezeExcite::create(const LinearParams& linear1, const LinearParams& linear2,
                                            uint64_t channels, uint64_t reduced) {
  SqueezeExcite se;
  MUREL_ASSIGN(se.linear1_, Linear::create(linear1, channels, reduced));
  MUREL_ASSIGN(se.linear2_, Linear::create(linear2, reduced, channels));
  se.channels_ = channels;
  return se;
}

Result<Tensor> SqueezeExcite::forward(Arena& arena, Tensor y) const {
  // Both passes index rows by raw offsets, which needs a contiguous tensor.
  if (y.ndim() != 3 || y.dim(1) != channels_ || !y.is_contiguous()) {
    return Error::make(ErrorKind::Shape, "squeeze-excite input of %llu dimensions with %llu channels, expected [B, %llu, T]",
                       ull(y.ndim()), ull(y.dim(-2)), ull(channels_));
  }
  const uint64_t B = y.dim(0), C = channels_, T = y.dim(2);
  // The channels sit in the last dimension, the one the linear layers map from C to the reduced
  // width and back.
  MUREL_ASSIGN(Tensor s, arena.stack.alloc({B, 1, C}));
  const float* yv = y.data();
  float* sv = s.data();
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t c = 0; c < C; ++c) {
      const float* row = yv + (b * C + c) * T;
      float acc = 0.0f;
      for (uint64_t t = 0; t < T; ++t) acc += row[t];
      sv[b * C + c] = acc / static_cast<float>(T);
    }
  MUREL_ASSIGN(s, linear1_->forward(arena, std::move(s)));
  relu_inplace(s);
  MUREL_ASSIGN(s, linear2_->forward(arena, std::move(s)));
  sigmoid_inplace(s, arena.hardware());

  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({B, C, T}));
  const float* g = s.data();
  float* o = out.data();
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t c = 0; c < C; ++c) {
      // One gate covers all T frames of its channel: a gate of 0.5 halves the whole row.
      const float scale = g[b * C + c];
      const float* row = yv + (b * C + c) * T;
      float* orow = o + (b * C + c) * T;
      for (uint64_t t = 0; t < T; ++t) orow[t] = row[t] * scale;
    }
  s.release();
  y.release();
  return out;
}

}  // namespace murel
