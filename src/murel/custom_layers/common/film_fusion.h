// Speaker conditioning by feature-wise linear modulation: a speaker embedding predicts a scale
// and a shift per embedding feature, y = (gamma + 1) * x + beta.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class FilmFusion {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(FilmFusion);
  // linear1: speaker_size -> hidden_size (speaker_size when absent); linear2: -> 2 * feature_size.
  static Result<FilmFusion> create(const SpeakerFusionConfig& config, const FilmFusionParams& params);

  // embedding [B, T, D] (read only, contiguous rows of D), speaker [B_s, S] (consumed; its last
  // extent must be S) -> a new heap tensor [B, T, D].
  Result<Tensor> forward(Arena& arena, const Tensor& embedding, Tensor speaker) const;

  // The same on checked extents: rows rows of D features at x, conditioned on the S values of
  // one speaker, into y (apart), with scratch_floats() of scratch.
  uint64_t scratch_floats() const { return linear1_->out_features() + 2 * feature_size_; }
  void run(const Arena& arena, const float* x, uint64_t rows, const float* speaker, float* y,
           float* scratch) const noexcept;

  uint64_t feature_size() const { return feature_size_; }
  uint64_t speaker_size() const { return speaker_size_; }

 private:
  std::optional<Linear> linear1_;
  std::optional<Linear> linear2_;
  uint64_t feature_size_ = 0;
  uint64_t speaker_size_ = 0;
};

}  // namespace murel
