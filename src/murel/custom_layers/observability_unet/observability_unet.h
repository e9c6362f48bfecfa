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
#include "murel/state_use.h"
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

  // The stage's extents for a [C_in, h, w] map, checked: each convolution's output (the input's
  // extents) and the pooled map's. cols: the floats of column matrix the convolutions take.
  struct Extents {
    Hw conv, pooled;
    uint64_t cols;
  };
  Result<Extents> plan(uint64_t h, uint64_t w) const;
  // The planned stage over a map a [C_in, h, w] no larger than plan() was given: the result is
  // a [C_out, h / 2, w / 2] with pooling, b [C_out, h, w] without; t and b hold C_out * h * w
  // floats, cols the column matrix.
  void run(const Arena& arena, float* a, uint64_t h, uint64_t w, float* t, float* b, float* cols) const noexcept;
  uint64_t out_channels() const { return conv1_->out_channels(); }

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
  // input [1, 1, T, F] spectral magnitudes (read through its strides), T at least 2^stages;
  // both head outputs come from the HeapArena and belong to the caller. No state is kept. The
  // planned pass, under a plan made for the call (its scratch from the stack) when the input does
  // not fit the network's own.
  Result<Heads> forward(Arena& arena, Tensor input) const;

  // Fixes the network to inputs of at most max_frames frames of `bins` bins (which must be bins())
  // and checks, once, all that run() relies on but the frame count, its buffers allocated here.
  Status plan(uint64_t max_frames, uint64_t bins);
  bool planned() const { return plan_.ready; }
  // Nothing is carried from call to call, nothing taken from the arenas by the planned pass.
  Status prepare(Arena&) { return Status::Ok(); }
  void state_use(StateUse&) const {}
  void reset() {}
  uint64_t planned_frames() const { return plan_.max_frames; }
  // The least frame count the stages' pooling takes.
  uint64_t min_frames() const { return uint64_t{1} << stage_count_; }
  struct PlannedHeads {
    const float* head1;  // head1_size values
    uint64_t head1_size;
    const float* head2;
    uint64_t head2_size;
  };
  // The planned pass over `frames` (from min_frames() to planned_frames()) contiguous rows of bins()
  // magnitudes; the scores live in the network's scratch until the next call.
  PlannedHeads run(const Arena& arena, const float* mags, uint64_t frames) noexcept;

  uint64_t stage_count() const { return stage_count_; }
  uint64_t bins() const { return bins_; }
  uint64_t bottleneck_channels() const { return bottleneck_channels_; }

 private:
  // Extents and scratch offsets (in floats) of the planned pass.
  struct Plan {
    uint64_t max_frames = 0;
    uint64_t map_a = 0, map_b = 0, map_t = 0, cols_at = 0, seq_at = 0, proj_at = 0, head_scratch_at = 0, head1_at = 0,
             head2_at = 0, total = 0;
    bool ready = false;
  };
  Result<Plan> make_plan(uint64_t max_frames) const;
  PlannedHeads run_with(const Plan& p, float* base, const Arena& arena, const float* mags, uint64_t frames,
                        uint64_t st, uint64_t sf) const noexcept;

  Plan plan_;
  AlignedBlock scratch_;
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
