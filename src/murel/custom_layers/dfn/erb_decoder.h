// Turns the embedding and the encoder's ERB skips into one gain per ERB band: a SqueezedGru
// widens the embedding back to the deepest feature map, and three levels of skip addition and
// pixel-shuffle upsampling return to the full band count.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/custom_layers/dfn/squeezed_gru.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class ErbDecoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(ErbDecoder);
  // Checks every level's width against the encoder's feature maps.
  static Result<ErbDecoder> create(const DeepFilterNetConfig& config, const ErbDecoderParams& params,
                      const DfnEncoderGeometry& encoder);
  // The same into a default-constructed block, in place: the block is a large value.
  static Status build(ErbDecoder& block, const DeepFilterNetConfig& config, const ErbDecoderParams& params,
                      const DfnEncoderGeometry& encoder);

  void reset() { embedding_gru_->reset(); }
  const SqueezedGru& embedding_gru() const { return *embedding_gru_; }

  // The planned pass over one frame: embedding [H] and the encoder's ERB maps -> gains [E], with
  // run_scratch() floats of scratch; prepare() takes the GRU state before the first pass.
  Status prepare(Arena& arena) { return embedding_gru_->prepare(arena); }
  void state_use(StateUse& use) const { embedding_gru_->state_use(use); }
  uint64_t run_scratch() const { return run_scratch_; }
  void run(const Arena& arena, const float* embedding, const float* const maps[4], float* gains,
           float* scratch) noexcept;

 private:
  std::optional<SqueezedGru> embedding_gru_;
  std::optional<Conv2dNormAct> skip_conv0_, skip_conv1_, skip_conv2_, skip_conv3_, level_conv3_, mask_conv_;
  std::optional<Conv2dNormActPixelShuffle> upsample1_, upsample2_;
  uint64_t channels_ = 0;
  uint64_t widths_[4] = {};  // bins of the encoder's maps erb0 .. erb3
  uint64_t run_scratch_ = 0;
};

}  // namespace murel
