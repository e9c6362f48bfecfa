// The convolution block of the speech networks (zero padding, convolution, optional pointwise
// convolution, batch norm and activation), and its pixel-shuffle upsampling companion that
// trades channels for frequency bins. Activations are [N, C, T, F], frequency innermost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "murel/activation.h"
#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/batch_norm_2d.h"
#include "murel/layers/conv2d.h"
#include "murel/ops.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct Conv2dNormActConfig {
  uint64_t kernel_t = 1;
  uint64_t kernel_f = 1;
  uint64_t in_channels = 0;
  uint64_t out_channels = 0;
  uint64_t lookahead = 0;  // future frames; at most kernel_t - 1 with tpad
  uint64_t fstride = 1;
  uint64_t dilation = 1;
  std::optional<Activation> activation;
  bool fpad = false;  // keep the frequency width at stride 1
  bool tpad = false;  // kernel_t - 1 - lookahead frames before, lookahead after
  bool separable = false;
  bool norm = false;
};

// The blocks of the DeepFilterNet family's paths: ReLU unless told, frequency zero-padded to keep
// the width at stride 1, time padding (kernel_t - 1 - lookahead before) when asked.
Conv2dNormActConfig dfn_block_config(UsizePair kernel, uint64_t in, uint64_t out, uint64_t fstride, bool tpad,
                                     bool separable, bool norm, std::optional<Activation> activation = Activation::ReLU,
                                     uint64_t lookahead = 0);

// Output time and frequency extents of a block for a given input.
struct TimeFreq {
  uint64_t t;
  uint64_t f;
};

// A block's work for one input extent, fixed when its network is built, so that the per-hop pass
// needs no checks: every extent and the scratch it takes are known.
struct ConvBlockPlan {
  uint64_t in_t = 0, in_f = 0;    // input frames and bins
  uint64_t top = 0, left = 0;     // zero frames and bins before the input, the block's and the convolution's
  uint64_t out_t = 0, out_f = 0;  // frames and bins out of the convolutions
  uint64_t conv_channels = 0;     // channels out of the convolutions, before any pixel shuffle
  uint64_t cols_at = 0, conv_at = 0, narrow_at = 0, wide_at = 0;  // scratch offsets, in floats
  uint64_t scratch = 0;           // floats of scratch the pass takes
  bool ready = false;
  bool frame_rows = false;  // run_frames may take the input one frame row at a time
};

// What every block runs after its own first step (pointwise product, norm, activation), and its
// plan for the extent its network gives it.
class ConvBlockStages {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(ConvBlockStages);
  const ConvBlockPlan& planned() const { return plan_; }
  const std::optional<Conv2d>& pointwise() const { return pointwise_; }
  const std::optional<BatchNorm2d>& norm() const { return norm_; }

 protected:
  std::optional<Conv2d> pointwise_;
  std::optional<BatchNorm2d> norm_;
  std::optional<Activation> activation_;
  ConvBlockPlan plan_;
};

class Conv2dNormAct : public ConvBlockStages {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(Conv2dNormAct);
  static Result<Conv2dNormAct> create(const Conv2dNormActConfig& config, const Conv2dNormActParams& params);

  // [N, C, T, F] -> [N, out_channels, T', F'] in the heap arena; consumes the input. The planned
  // pass, sample by sample, under a plan made for the call when T and F are not the planned ones.
  Result<Tensor> forward(Arena& arena, Tensor input) const;

  // Extents of the output for an input of t frames and f bins; fails when the input is too small.
  Result<TimeFreq> output_extents(uint64_t t, uint64_t f) const;

  // Fixes the block to inputs [1, in_channels, t, f] and checks all that run() relies on; returns
  // the output extents.
  Result<TimeFreq> plan(uint64_t t, uint64_t f);
  // The planned pass in one sweep per stage (padding, convolution, pointwise product, then bias,
  // norm and activation together): in [in_channels, t, f] -> out [out_channels, t', f'], both
  // contiguous and apart; scratch holds planned().scratch floats. plan() checked every shape.
  void run(const Arena& arena, const float* in, float* out, float* scratch) const noexcept;
  // As run, for blocks whose plan reads whole input frames (a kernel as tall as the input, one bin
  // wide, one output frame: the DF pathway; planned().frame_rows): frame t of input channel c is
  // read from rows[c * t_in + t] (in_f values each), so a caller may keep its frames in a ring.
  // The same values as run over those frames laid out in order.
  void run_frames(const Arena& arena, const float* const* rows, float* out, float* scratch) const noexcept;

  uint64_t in_channels() const { return conv_->in_channels(); }
  uint64_t out_channels() const { return out_channels_; }
  const std::optional<Padding>& padding() const { return padding_; }
  const Conv2d& conv() const { return *conv_; }

 private:
  Result<ConvBlockPlan> plan_for(uint64_t t, uint64_t f) const;
  void run_with(const ConvBlockPlan& p, const Arena& arena, const float* in, float* out,
                float* scratch) const noexcept;

  std::optional<Padding> padding_;
  std::optional<Conv2d> conv_;
  uint64_t out_channels_ = 0;
  std::unique_ptr<float[]> pointwise_t_;  // [in, out]: the pointwise weights of a plan over a few bins
};

class Conv2dNormActPixelShuffle : public ConvBlockStages {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(Conv2dNormActPixelShuffle);
  // kernel is (time, frequency). The convolutions produce factor * out_channels channels.
  static Result<Conv2dNormActPixelShuffle> create(uint64_t in_channels, uint64_t out_channels, uint64_t factor,
                                                  UsizePair kernel, bool separable, bool norm,
                                                  std::optional<Activation> activation,
                                                  const Conv2dNormActParams& params);

  // [B, C, T, F] -> [B, out_channels, T', factor * F'] in the heap arena; consumes the input.
  // Output (b, k, t, f * factor + j) is convolution channel j * out_channels + k at (t, f).
  Result<Tensor> forward(Arena& arena, Tensor input) const;

  Result<TimeFreq> output_extents(uint64_t t, uint64_t f) const;

  // As Conv2dNormAct::plan and run; the pass writes the shuffled [out_channels, t', factor * f'].
  Result<TimeFreq> plan(uint64_t t, uint64_t f);
  void run(const Arena& arena, const float* in, float* out, float* scratch) const noexcept;

  uint64_t out_channels() const { return out_channels_; }
  uint64_t factor() const { return factor_; }

 private:
  Result<ConvBlockPlan> plan_for(uint64_t t, uint64_t f) const;
  void run_with(const ConvBlockPlan& p, const Arena& arena, const float* in, float* out,
                float* scratch) const noexcept;

  Padding padding_{};
  std::optional<Conv2d> conv_;
  uint64_t factor_ = 0;
  uint64_t out_channels_ = 0;
};

// Upsampling along frequency by a depthwise transposed convolution, then the dense pointwise
// convolution, optional norm and activation. Output bin j sums x[i] * w[k] over i * factor + k -
// kernel_f / 2 = j, over (F - 1) * factor + kernel_f - kernel_f / 2 bins: the transposed form with
// padding and output padding kernel_f / 2, run on its own taps (no zero-stuffing, no doubled weights).
class Conv2dNormActTransposed : public ConvBlockStages {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(Conv2dNormActTransposed);
  // params.conv.weight [channels, kernel_f] (optional bias [channels]); params.pointwise
  // [channels, channels] is required; a norm is used when present.
  static Result<Conv2dNormActTransposed> create(uint64_t channels, uint64_t factor, uint64_t kernel_f,
                                                std::optional<Activation> activation,
                                                const Conv2dNormActParams& params);

  // [B, C, T, F] (consumed) -> [B, C, T, F'] in the heap arena.
  Result<Tensor> forward(Arena& arena, Tensor input) const;

  Result<TimeFreq> output_extents(uint64_t t, uint64_t f) const;

  // As Conv2dNormAct::plan and run, for inputs [1, C, t, f].
  Result<TimeFreq> plan(uint64_t t, uint64_t f);
  void run(const Arena& arena, const float* in, float* out, float* scratch) const noexcept;

 private:
  // The plan of the pointwise stages over the widened rows; in_f is the input's bins.
  Result<ConvBlockPlan> plan_for(uint64_t t, uint64_t f) const;
  void run_with(const ConvBlockPlan& p, uint64_t in_f, const Arena& arena, const float* in, float* out,
                float* scratch) const noexcept;

  Tensor taps_;  // [C, kernel_f], borrowed
  std::optional<Tensor> bias_;
  uint64_t channels_ = 0;
  uint64_t factor_ = 0;
  uint64_t kernel_f_ = 0;
  uint64_t in_f_ = 0;  // planned input bins
};

}  // namespace murel
