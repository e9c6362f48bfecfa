/*
 * Applies each channel's scale and shift to four-dimensional maps, either into a fresh tensor or
 * over the input itself. The checked entry points verify rank, channel count and span, then hand
 * contiguous data to one shared loop; a strided input to forward takes its own loop instead.
 * normalise_unchecked goes straight to the shared loop, so its caller must already know that the
 * channel count fits the table.
 */
#include "murel/layers/batch_norm_2d.h"

#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(BatchNorm2d);

namespace {

// y = x * scale + shift over N * C contiguous planes of its channel, then ReLU when asked; x may be y.
void normalise_planes(const BatchNormChannels& channels, const float* x, float* y, uint64_t N, uint64_t C,
                      uint64_t plane, bool relu) {
  for (uint64_t n = 0; n < N; ++n) {
    for (uint64_t c = 0; c < C; ++c) {
      const auto [scale, shift] = channels.at(c);
      // An output element depends only on the input element at the same index, which is why x and
      // y may coincide.
      const float* xp = x + (n * C + c) * plane;
      float* yp = y + (n * C + c) * plane;
      if (relu) {
        for (uint64_t i = 0; i < plane; ++i) {
          const float v = xp[i] * scale + shift;
          // The comparison is false for NaN and for −0, so both are stored as +0. With scale 2 and
          // shift −1, an input of 0.25 gives −0.5 and becomes 0, while an input of 1 stays 1.
          yp[i] = v > 0.0f ? v : 0.0f;
        }
      } else {
        for (uint64_t i = 0; i < plane; ++i) yp[i] = xp[i] * scale + shift;
      }
    }
  }
}

}  // namespace

Result<BatchNorm2d> BatchNorm2d::create(const BatchNorm2dParams& params, uint64_t num_features, float eps) {
  BatchNorm2d bn;
  MUREL_ASSIGN(bn.channels_, BatchNormChannels::create(params, num_features, eps));
  return bn;
}

Result<Tensor> BatchNorm2d::forward(Arena& arena, Tensor input) const {
  if (input.ndim() != 4) {
    return Error::make(ErrorKind::Shape, "BatchNorm2d input has %llu dimensions, expected 4",
                       static_cast<unsigned long long>(input.ndim()));
  }
  const auto s = input.shape();
  const uint64_t N = s[0], C = s[1], H = s[2], W = s[3];
  MUREL_TRY(check_batch_norm_channels(channels_, C, "BatchNorm2d"));
  MUREL_TRY(check_span(input, "BatchNorm2d input"));
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor(s));

  const uint64_t* st = input.strides4();
  const uint64_t plane = H * W;
  const float* x = input.data();
  float* y = out.data();
  if (input.is_contiguous()) {
    normalise_planes(channels_, x, y, N, C, plane, false);
    return out;
  }
  for (uint64_t n = 0; n < N; ++n) {
    for (uint64_t c = 0; c < C; ++c) {
      const auto [scale, shift] = channels_.at(c);
      float* yp = y + (n * C + c) * plane;
      const float* xp = x + n * st[0] + c * st[1];
      for (uint64_t h = 0; h < H; ++h)
        for (uint64_t w = 0; w < W; ++w) yp[h * W + w] = xp[h * st[2] + w * st[3]] * scale + shift;
    }
  }
  return out;
}

void BatchNorm2d::normalise_unchecked(float* y, uint64_t channels, uint64_t plane, bool relu) const noexcept {
  normalise_planes(channels_, y, y, 1, channels, plane, relu);
}

Status BatchNorm2d::forward_inplace(Tensor& t, bool relu) const {
  // The shared loop finds a plane at (n * C + c) * plane, which holds only for gapless row-major
  // data, so a strided map is refused here.
  if (t.ndim() != 4 || !t.is_contiguous()) {
    return Error::make(ErrorKind::Shape, "BatchNorm2d in place needs a contiguous 4-dimensional map");
  }
  const auto s = t.shape();
  const uint64_t C = s[1];
  MUREL_TRY(check_batch_norm_channels(channels_, C, "BatchNorm2d"));
  MUREL_TRY(check_span(t, "BatchNorm2d input"));
  normalise_planes(channels_, t.data(), t.data(), s[0], C, s[2] * s[3], relu);
  return Status::Ok();
}

}  // namespace murel
