// Convolutional-recurrent analysis network: a convolution stack turns each spectrogram segment
// into one feature vector, a GRU runs over the segments and two attention heads pool the result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/custom_layers/audio_insight_crnn/spectrogram_segmenter.h"
#include "murel/custom_layers/common/attention_pool.h"
#include "murel/layers/adaptive_max_pool_2d.h"
#include "murel/layers/batch_norm_2d.h"
#include "murel/layers/conv2d.h"
#include "murel/layers/gru.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr size_t kCrnnConvCount = 6;

class AudioInsightCrnn {
 public:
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
  // the HeapArena and belong to the caller. Each call starts from a zero GRU state.
  Result<Heads> forward(Arena& arena, Tensor input);

  // Zero-fills the kept GRU state, if there is one.
  void reset();

  const SpectrogramSegmenter& segmenter() const { return segmenter_; }
  const std::optional<Tensor>& state() const { return state_; }

 private:
  Result<Tensor> segment_vector(Arena& arena, Tensor seg) const;

  std::optional<Tensor> state_;
  std::optional<Gru> gru_;
  std::array<std::optional<AdaptiveMaxPool2d>, 3> pools_;
  std::array<std::optional<BatchNorm2d>, kCrnnConvCount> norms_;
  std::array<std::optional<Conv2d>, kCrnnConvCount> convs_;
  std::optional<AttentionPool> head1_;
  std::optional<AttentionPool> head2_;
  SpectrogramSegmenter segmenter_;
  uint64_t hidden_size_ = 0;
};

}  // namespace murel
