/*
 * Turns a [B, C, T] tensor into one row of 2C statistics per batch entry. The forward pass reads x
 * twice: once for plain per-channel statistics, which are stacked under the frames as extra
 * channels, and once for the weighted statistics. Between the two, a pair of pointwise
 * convolutions and a softmax turn the stack into one weight per channel and frame. x therefore
 * stays held until the end, while the stacked copy is given up to the first convolution.
 */
#include "murel/custom_layers/titanet/attentive_pool_layer.h"

#include <cmath>

#include "murel/activation.h"
#include "murel/checked.h"
#include "murel/layers/softmax.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(AttentivePoolLayer);

namespace {

using ull = unsigned long long;

Conv1dConfig pointwise(uint64_t in, uint64_t out) {
  Conv1dConfig c;
  c.in_channels = in;
  c.out_channels = out;
  return c;
}

// A NaN variance keeps the floor.
inline float floored_sqrt(float v, float floor) { return std::sqrt(v > floor ? v : floor); }

}  // namespace

Result<AttentivePoolLayer> AttentivePoolLayer::create(const Conv1dParams& pool_conv,
                                                      const BatchNorm2dParams& pool_conv_norm,
                                                      const Conv1dParams& attention_conv, uint64_t channels,
                                                      uint64_t hidden) {
  uint64_t stats = 0;
  // A wrapped product would hand the convolution a small, wrong input width, so 3C is checked
  // before any layer is built.
  if (!checked_mul(channels, 3, &stats)) return Error::make(ErrorKind::CapacityOverflow, "pooling width overflows");
  AttentivePoolLayer p;
  MUREL_BUILD(p.pool_conv_, Conv1d::create(pool_conv, pointwise(stats, hidden)));
  MUREL_BUILD(p.pool_conv_norm_, BatchNorm1d::create(pool_conv_norm, hidden));
  MUREL_BUILD(p.attention_conv_, Conv1d::create(attention_conv, pointwise(hidden, channels)));
  p.channels_ = channels;
  return p;
}

Result<Tensor> AttentivePoolLayer::forward(Arena& arena, Tensor x) const {
  // The loops below find a row by plain offsets from the data pointer, which holds only for a
  // contiguous layout.
  if (x.ndim() != 3 || x.dim(1) != channels_ || !x.is_contiguous()) {
    return Error::make(ErrorKind::Shape, "attentive pooling input of %llu dimensions with %llu channels, expected [B, %llu, T]",
                       ull(x.ndim()), ull(x.dim(-2)), ull(channels_));
  }
  const uint64_t B = x.dim(0), C = channels_, T = x.dim(2);
  const float tf = static_cast<float>(T);
  const float* xv = x.data();

  MUREL_ASSIGN(Tensor mean, arena.stack.alloc_2d(B, C));
  MUREL_ASSIGN(Tensor dev, arena.stack.alloc_2d(B, C));
  // Batch and channel are walked as one index, bc = b * C + c, since each such pair owns T
  // consecutive floats.
  for (uint64_t bc = 0; bc < B * C; ++bc) {
    const float* row = xv + bc * T;
    float s = 0.0f;
    for (uint64_t t = 0; t < T; ++t) s += row[t];
    const float mu = s / tf;
    float v = 0.0f;
    for (uint64_t t = 0; t < T; ++t) v += (row[t] - mu) * (row[t] - mu);
    mean.data()[bc] = mu;
    // The divisor is T, not T - 1, so a single frame is valid: its variance is 0 and the floor of
    // 1e-10 gives a deviation of about 1e-5.
    dev.data()[bc] = floored_sqrt(v / tf, variance_floor_);
  }
  MUREL_ASSIGN(Tensor cat, arena.stack.alloc({B, 3 * C, T}));
  for (uint64_t b = 0; b < B; ++b) {
    float* dst = cat.data() + b * 3 * C * T;
    const float* src = xv + b * C * T;
    for (uint64_t i = 0; i < C * T; ++i) dst[i] = src[i];
    for (uint64_t c = 0; c < C; ++c) {
      const float mu = mean.data()[b * C + c], sd = dev.data()[b * C + c];
      // Within a batch entry, rows 0 to C-1 hold the frames, the next C the means and the last C
      // the deviations. With C = 2 and T = 4, channel 1 has its mean row at offset 12 and its
      // deviation row at 20.
      float* mrow = dst + (C + c) * T;
      float* srow = dst + (2 * C + c) * T;
      for (uint64_t t = 0; t < T; ++t) {
        mrow[t] = mu;
        srow[t] = sd;
      }
    }
  }
  dev.release();
  mean.release();

  MUREL_ASSIGN(Tensor h, pool_conv_->forward(arena, std::move(cat)));
  // The norm here acts on rectified values; in JasperBlock the norm comes before the ReLU.
  relu_inplace(h);
  MUREL_ASSIGN(h, pool_conv_norm_->forward(arena, std::move(h)));
  tanh_inplace(h, arena.hardware());
  MUREL_ASSIGN(Tensor w, attention_conv_->forward(arena, std::move(h)));
  // The weighted sums below have no divisor, so they rely on each row of w summing to one over T.
  MUREL_TRY(softmax(w));

  MUREL_ASSIGN(Tensor wmean, arena.stack.alloc_2d(B, C));
  MUREL_ASSIGN(Tensor wdev, arena.stack.alloc_2d(B, C));
  const float* wv = w.data();
  for (uint64_t bc = 0; bc < B * C; ++bc) {
    const float* row = xv + bc * T;
    const float* wr = wv + bc * T;
    float mu = 0.0f;
    for (uint64_t t = 0; t < T; ++t) mu += row[t] * wr[t];
    float v = 0.0f;
    // Weighted variance around the weighted mean. Values 1 and 3 with weights 0.25 and 0.75 give
    // mu = 2.5 and v = 0.5625 + 0.1875 = 0.75.
    for (uint64_t t = 0; t < T; ++t) v += (wr[t] * (row[t] - mu)) * (row[t] - mu);
    wmean.data()[bc] = mu;
    wdev.data()[bc] = floored_sqrt(v, variance_floor_);
  }
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({B, 2 * C}));
  for (uint64_t b = 0; b < B; ++b) {
    float* o = out.data() + b * 2 * C;
    for (uint64_t c = 0; c < C; ++c) {
      // Means and deviations are not interleaved: for C = 2 a row reads mean 0, mean 1, deviation
      // 0, deviation 1.
      o[c] = wmean.data()[b * C + c];
      o[C + c] = wdev.data()[b * C + c];
    }
  }
  w.release();
  wdev.release();
  wmean.release();
  x.release();
  return out;
}

}  // namespace murel
