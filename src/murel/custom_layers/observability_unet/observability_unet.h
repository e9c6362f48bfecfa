// Encoder half of a UNet over a magnitude spectrogram, collapsed over frequency and pooled over
// time by two attention heads: the first analysis network of the audio-quality analysis.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/attention_pool.h"
#include "murel/layers/batch_norm_2d.h"
#include "murel/layers/conv2d.h"
#include "murel/layers/linear.h"
#include "murel/layers/max_pool_2d.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr uint64_t kUnetMaxStages = 3;

// Two same-padded convolutions, each followed by batch normalisation and leaky ReLU, then a
// 2×2 max pooling (the bottleneck block has no pooling).
class UnetEncoderStage {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(UnetEncoderStage);
  // kernel (height, width) must be odd in both extents so that the convolutions keep the extents.
  static Result<UnetEncoderStage> create(const UnetEncoderStageParams& params, uint64_t in_channels,
                                         uint64_t out_channels, UsizePair kernel, bool with_pool);

  struct Output {
    Tensor skip;
    Tensor pooled;
  };
  // x [1, C_in, H, W] -> skip [1, C_out, H, W] and pooled [1, C_out, H/2, W/2]; consumes x. The
  // caller releases skip.
  Result<Output> forward(Arena& arena, Tensor x) const;
  // conv1, bn1, leaky ReLU, conv2, bn2, leaky ReLU; consumes x.
  Result<Tensor> double_conv(Arena& arena, Tensor x) const;

 private:
  std::optional<Conv2d> conv1_;
  std::optional<BatchNorm2d> bn1_;
  std::optional<Conv2d> conv2_;
  std::optional<BatchNorm2d> bn2_;
  std::optional<MaxPool2d> pool_;
};

class ObservabilityUnet {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(ObservabilityUnet);
  // Fails with "Expected encoder stage params" when a used stage lacks its record, and refuses
  // more than three stages, even or zero kernel extents and weights that do not fit.
  static Result<ObservabilityUnet> create(const ObservabilityUnetConfig& config, const ObservabilityUnetParams& params);
  // The same into a default-constructed network: a network is a large value, built in place.
  static Status build(ObservabilityUnet& net, const ObservabilityUnetConfig& config,
                      const ObservabilityUnetParams& params);

  struct Heads {
    Tensor head1;  // [1, head1_size]
    Tensor head2;  // [1, head2_size]
  };
  // input [1, 1, T, F] spectral magnitudes (contiguous; borrowed is fine), T at least 2^stages;
  // both head outputs come from the HeapArena and belong to the caller. No state is kept.
  Result<Heads> forward(Arena& arena, Tensor input) const;

  uint64_t stage_count() const { return stage_count_; }
  uint64_t bins() const { return bins_; }
  uint64_t bottleneck_channels() const { return bottleneck_channels_; }

 private:
  std::optional<AttentionPool> head1_;
  std::optional<AttentionPool> head2_;
  std::optional<Linear> projection_;
  uint64_t stage_count_ = 0;
  std::array<std::optional<UnetEncoderStage>, kUnetMaxStages> stages_;
  std::optional<UnetEncoderStage> bottleneck_;
  uint64_t bins_ = 0;
  uint64_t bottleneck_channels_ = 0;
};

}  // namespace murel
