// The per-channel constants shared by BatchNorm1d and BatchNorm2d.
#pragma once

#include <cstdint>
#include <memory>

#include "murel/block.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr float kBatchNormEps = 1e-5f;

// The per-channel scale and shift of one batch normalisation, from γ, β, μ and σ² each checked to
// hold num_features values. Fails for an eps that is negative or not a number, a channel whose
// σ² + eps is not positive, and one whose scale or shift overflows.
class BatchNormChannels {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(BatchNormChannels);
  static Result<BatchNormChannels> create(const BatchNorm2dParams& params, uint64_t num_features, float eps);

  struct ScaleShift {
    float scale, shift;
  };
  // scale = (1 / sqrt(σ² + eps)) · γ, shift = β − μ · scale; c must be below num_features.
  // Computed once at construction, so a forward pass only reads them.
  ScaleShift at(uint64_t c) const { return scale_shift_[c]; }
  // All num_features pairs, for kernels that apply them as they store.
  const ScaleShift* pairs() const { return scale_shift_.get(); }

  uint64_t num_features() const { return num_features_; }
  float eps() const { return eps_; }

 private:
  std::shared_ptr<const ScaleShift[]> scale_shift_;
  uint64_t num_features_ = 0;
  float eps_ = kBatchNormEps;
};

// Fails unless the input's channel extent is covered by the parameters.
Status check_batch_norm_channels(const BatchNormChannels& p, uint64_t channels, const char* layer);

}  // namespace murel
