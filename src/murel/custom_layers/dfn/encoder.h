// The shared front half of the DeepFilterNet family: a convolution path over the ERB features
// and one over the low-band complex spectrum, joined per frame into one embedding by a grouped
// linear layer and a SqueezedGru. The feature maps are handed on as skips for the decoders.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/grouped_linear.h"
#include "murel/custom_layers/dfn/squeezed_gru.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct DfnEncoderConfig {
  uint64_t erb_bands = 0;
  uint64_t df_bins = 0;
  uint64_t channels = 0;
  UsizePair input_kernel;  // (time, frequency)
  UsizePair kernel;        // (time, frequency)
  uint64_t linear_groups = 0;
  uint64_t embedding_size = 0;
  uint64_t gru_layers = 0;
  uint64_t conv_lookahead = 0;
  bool separable = false;
};

// Frequency extents of the encoder's feature maps for one frame of input.
struct DfnEncoderGeometry {
  uint64_t erb_widths[4];  // erb0 .. erb3
  uint64_t df_width;       // df0
  uint64_t erb_width;      // P, the width of each half of the GRU input
};

// Where the planned pass writes the encoder's maps for one frame: erb[i] [C, erb_widths[i]],
// df0 [C, df_width], embedding [H].
struct DfnEncoderMaps {
  float* erb[4];
  float* df0;
  float* embedding;
};

class DfnEncoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(DfnEncoder);
  // Builds the layers and checks that the feature maps of an input of input_kernel time frames
  // flatten to the widths the grouped layers were built for.
  static Result<DfnEncoder> create(const DfnEncoderConfig& config, const DfnEncoderParams& params);
  // The same into a default-constructed block, in place: the block is a large value.
  static Status build(DfnEncoder& block, const DfnEncoderConfig& config, const DfnEncoderParams& params);

  void reset() { embedding_gru_->reset(); }

  // The planned pass over one frame (all extents fixed and checked at build): erb [T_in, E] and
  // spec [2, T_in, df_bins] -> maps, with run_scratch() floats of scratch. prepare() takes the
  // GRU state before the first pass.
  Status prepare(Arena& arena) { return embedding_gru_->prepare(arena); }
  void state_use(StateUse& use) const { embedding_gru_->state_use(use); }
  uint64_t run_scratch() const { return run_scratch_; }
  uint64_t channels() const { return channels_; }
  uint64_t embedding_width() const { return embedding_gru_->output_width(); }
  void run(const Arena& arena, const float* erb, const float* spec, const DfnEncoderMaps& maps,
           float* scratch) noexcept;

  const DfnEncoderGeometry& geometry() const { return geometry_; }
  const SqueezedGru& embedding_gru() const { return *embedding_gru_; }

 private:
  std::optional<Conv2dNormAct> erb_conv0_, erb_conv1_, erb_conv2_, erb_conv3_, df_conv0_, df_conv1_;
  std::optional<SqueezedGru> embedding_gru_;
  std::optional<GroupedLinear> df_embedding_;
  DfnEncoderGeometry geometry_{};
  uint64_t channels_ = 0;
  uint64_t df1_width_ = 0;  // bins of the second complex map
  uint64_t run_scratch_ = 0;
};

// The scratch a planned pass takes for its blocks, each run in turn: the largest of theirs.
uint64_t largest_block_scratch(std::initializer_list<uint64_t> needs);

// x [C, F] (one frame) -> y [F * C], the channel index running fastest.
void channels_last(const float* x, uint64_t C, uint64_t F, float* y) noexcept;

}  // namespace murel
