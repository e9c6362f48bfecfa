// Turns the embedding and the encoder's ERB skips into one gain per ERB band: a SqueezedGru
// widens the embedding back to the deepest feature map, and three levels of skip addition and
// pixel-shuffle upsampling return to the full band count.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/custom_layers/dfn/squeezed_gru.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class ErbDecoder {
 public:
  // Checks every level's width against the encoder's feature maps.
  static Result<ErbDecoder> create(const DeepFilterNetConfig& config, const ErbDecoderParams& params,
                      const DfnEncoderGeometry& encoder);
  // The same into a default-constructed block, in place: the block is a large value.
  static Status build(ErbDecoder& block, const DeepFilterNetConfig& config, const ErbDecoderParams& params,
                      const DfnEncoderGeometry& encoder);

  // embedding [B, T, H] and the skips erb0 .. erb3, all consumed -> gains [B, 1, T, E].
  Result<Tensor> forward(Arena& arena, Tensor embedding, Tensor e0, Tensor e1, Tensor e2, Tensor e3);

  void reset() { embedding_gru_->reset(); }
  const SqueezedGru& embedding_gru() const { return *embedding_gru_; }

 private:
  std::optional<SqueezedGru> embedding_gru_;
  std::optional<Conv2dNormAct> skip_conv0_, skip_conv1_, skip_conv2_, skip_conv3_, level_conv3_, mask_conv_;
  std::optional<Conv2dNormActPixelShuffle> upsample1_, upsample2_;
};

}  // namespace murel
