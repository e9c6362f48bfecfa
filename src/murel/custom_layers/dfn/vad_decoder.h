// The VAD head of the DeepFilterNet family: convolution blocks over the embedding seen as a
// one-channel map, then two small linear layers reduce frequency and channels to a probability.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct VadDecoderConfig {
  UsizePair kernel;  // (time, frequency)
  uint64_t in_features = 0;
  uint64_t in_channels = 0;
  uint64_t channels = 0;
  uint64_t extra_blocks = 0;
  uint64_t lookahead = 0;
};

class VadDecoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(VadDecoder);
  // The blocks have no time padding, and the networks hand in one frame per call, so a time
  // kernel above 1 is refused, as are more further blocks than the record's slots hold.
  static Result<VadDecoder> create(const VadDecoderConfig& config, const VadDecoderParams& params);

  // [B, in_channels, T, in_features] (consumed) -> [B, T] speech probabilities in the heap arena:
  // run() frame by frame.
  Result<Tensor> forward(Arena& arena, Tensor input) const;

  // Fixes the head to one frame [in_channels, 1, in_features] and checks all that run() relies
  // on; create() has done it.
  Status plan();
  // The planned pass: x [in_channels, in_features] -> the speech probability, with
  // scratch_floats() of scratch; the same value forward() gives.
  float run(const Arena& arena, const float* x, float* scratch) const noexcept;
  uint64_t scratch_floats() const { return scratch_; }

 private:
  std::optional<Conv2dNormAct> first_block_;
  std::array<std::optional<Conv2dNormAct>, kVadDecoderBlockSlots> further_blocks_;
  std::optional<Linear> frequency_linear_;
  std::optional<Linear> channel_linear_;
  uint64_t extra_blocks_ = 0;
  uint64_t channels_ = 0;
  uint64_t in_channels_ = 0;
  uint64_t in_features_ = 0;
  uint64_t scratch_ = 0;  // planned: two maps, the per-channel values, then the blocks' own scratch
};

}  // namespace murel
