// Convolutional-recurrent analysis network: a convolution stack turns each spectrogram segment
// into one feature vector, a GRU runs over the segments and two attention heads pool the result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/audio_insight_crnn/spectrogram_segmenter.h"
#include "murel/custom_layers/common/attention_pool.h"
#include "murel/layers/adaptive_max_pool_2d.h"
#include "murel/layers/batch_norm_2d.h"
#include "murel/layers/conv2d.h"
#include "murel/layers/gru.h"
#include "murel/records.h"
#include "murel/state_use.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr size_t kCrnnConvCount = 6;

class AudioInsightCrnn {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(AudioInsightCrnn);
  // Refuses a zero segment_hop, even or zero kernel extents (the segment vector would not match
  // the GRU's input width), and weights that do not fit; the GRU and heads fail as their layers do.
  static Result<AudioInsightCrnn> create(const AudioInsightCrnnConfig& config, const AudioInsightCrnnParams& params);
  // The same into a default-constructed network: a network is a large value, built in place.
  static Status build(AudioInsightCrnn& net, const AudioInsightCrnnConfig& config,
                      const AudioInsightCrnnParams& params);

  struct Heads {
    Tensor head1;  // [1, head1_size]
    Tensor head2;  // [1, head2_size]
  };
  // input [1, 1, T, F] spectral magnitudes, read through its strides; both head outputs come from
  // the HeapArena and belong to the caller. Each call starts from a zero GRU state. The planned
  // pass, under a plan made for the call (its scratch from the stack) when the input does not fit
  // the network's.
  Result<Heads> forward(Arena& arena, Tensor input);

  // Zero-fills the kept GRU state, if there is one.
  void reset();

  // Fixes the network to inputs of at most max_frames frames of `bins` bins and checks, once, all
  // that run() relies on: every stage's extents and the scratch the pass takes, allocated here.
  Status plan(uint64_t max_frames, uint64_t bins);
  bool planned() const { return plan_.ready; }
  // The planned pass keeps its recurrent state in the plan's own block, started afresh each call:
  // nothing is taken from the arenas.
  Status prepare(Arena&) { return Status::Ok(); }
  void state_use(StateUse&) const {}
  uint64_t planned_frames() const { return plan_.max_frames; }
  uint64_t planned_bins() const { return plan_.bins; }
  // No bin count of its own: plan() fixes the network to the model's at build.
  static constexpr uint64_t bins() { return 0; }

  struct PlannedHeads {
    const float* head1;  // head1_size values
    uint64_t head1_size;
    const float* head2;  // head2_size values
    uint64_t head2_size;
  };
  // The planned pass over `frames` (at most planned_frames()) contiguous rows of planned_bins()
  // magnitudes: the heads forward gives for that input, bit for bit, each call from a zero GRU
  // state. The scores live in the network's scratch until the next call. The arena lends only its
  // hardware and matrix-product scratch.
  PlannedHeads run(const Arena& arena, const float* mags, uint64_t frames) noexcept;

  const SpectrogramSegmenter& segmenter() const { return segmenter_; }
  const std::optional<Tensor>& state() const { return state_; }

 private:
  // Extents and scratch offsets (in floats) of the planned pass.
  struct Plan {
    uint64_t max_frames = 0, bins = 0, max_segments = 0;
    std::array<uint64_t, kCrnnConvCount> out_channels{};
    std::array<Hw, kCrnnConvCount> conv_in{}, conv_out{};
    uint64_t map_a = 0, map_b = 0, cols_at = 0, seq_at = 0, gru_out_at = 0, state_at = 0, gru_scratch_at = 0;
    uint64_t head_scratch_at = 0, head1_at = 0, head2_at = 0, total = 0;
    // Convolutions that read shifted rows of a zero-bordered copy of their map (at bordered_at)
    // instead of a column matrix; a pooled one hands its output to the pool band by band
    // (band_bins row bins at a time, in the band at band_at) while the band is still in cache.
    // From batch_from on, the convolutions run over every segment's map at once, in the maps at
    // batch_a and batch_b.
    std::array<bool, kCrnnConvCount> by_rows{};
    // Other convolutions before batch_from with a transposed weight: the product reads the shifted
    // rows of the bordered map through a table (at table_at, two floats a pointer) into a wide
    // output (at wide_at) that keeps the border's columns, which the finishing pass drops.
    std::array<bool, kCrnnConvCount> by_product{};
    uint64_t table_at = 0, wide_at = 0;
    std::array<uint64_t, kCrnnConvCount> band_bins{};
    size_t batch_from = kCrnnConvCount;
    uint64_t bordered_at = 0, band_at = 0, batch_a = 0, batch_b = 0;
    bool ready = false;
  };
  // The plan for inputs of at most max_frames frames of `bins` bins, every extent checked.
  Result<Plan> make_plan(uint64_t max_frames, uint64_t bins) const;
  // The pass under plan p in the scratch at base, the GRU state at `state`; frame t's bin f is
  // mags[t * st + f * sf].
  PlannedHeads run_with(const Plan& p, float* base, float* state, const Arena& arena, const float* mags,
                        uint64_t frames, uint64_t st, uint64_t sf) const noexcept;
  // The zero-bordered copy convolution i (by_rows) reads of its [in_channels, in.h, in.w] map x.
  void border(size_t i, const float* x, Hw in, float* bordered) const noexcept;
  // Output rows [r0, r1) of convolution i (by_rows) from the bordered map, batch norm and ReLU
  // applied: row r of channel c at y + c * channel_floats + (r - r0) * out.w.
  void convolve_rows(size_t i, const Arena& arena, Hw in, Hw out, const float* bordered, uint64_t r0, uint64_t r1,
                     float* y, uint64_t channel_floats) const noexcept;
  // Convolution i (by_product) of the bordered map into y, batch norm and ReLU applied.
  void convolve_wide(size_t i, const Arena& arena, Hw in, Hw out, const float* bordered, const float** table,
                     float* wide, float* y) const noexcept;
  // Bias, batch norm and ReLU of convolution i's channel o over n sums at src, into dst (may be src).
  void finish_run(size_t i, uint64_t o, const float* src, float* dst, uint64_t n) const noexcept;
  // Convolution i's product with the column matrix `cols` of n columns into y [out_channels, n],
  // bias, batch norm and ReLU applied.
  void product_finished(size_t i, const Arena& arena, const float* cols, uint64_t n, float* y) const noexcept;
  // Convolutions batch_from on over the n segments' maps at `maps[0]` (channel c of segment s at
  // (c * n + s) * plane), each segment's vector into its row of seq.
  void run_batched(const Plan& p, const Arena& arena, uint64_t n, float* const maps[2], float* cols,
                   float* seq) const noexcept;

  Plan plan_;
  AlignedBlock scratch_;
  std::optional<Tensor> state_;
  std::optional<Gru> gru_;
  std::array<std::optional<AdaptiveMaxPool2d>, 3> pools_;
  std::array<std::optional<BatchNorm2d>, kCrnnConvCount> norms_;
  std::array<std::optional<Conv2d>, kCrnnConvCount> convs_;
  // Each float32 dense weight transposed, [depth, out_channels] (empty for others): the product
  // then packs its weight panels by copying whole rows instead of gathering one value at a time.
  std::array<AlignedBlock, kCrnnConvCount> transposed_;
  std::optional<AttentionPool> head1_;
  std::optional<AttentionPool> head2_;
  SpectrogramSegmenter segmenter_;
  uint64_t hidden_size_ = 0;
};

}  // namespace murel
