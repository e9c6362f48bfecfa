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

// The three levels of skip addition and upsampling shared by the family's ERB decoders: y is the
// widened embedding [B, C, T, F3] in the stack arena; every input is consumed -> gains [B, 1, T, E].
// skips[i] is the 1x1 block over the encoder's map ei.
template <class Upsample>
Result<Tensor> decode_erb_levels(Arena& arena, Tensor y, const Conv2dNormAct* const skips[4],
                                 const Conv2dNormAct& level3, const Upsample& upsample2, const Upsample& upsample1,
                                 const Conv2dNormAct& mask, Tensor e0, Tensor e1, Tensor e2, Tensor e3) {
  MUREL_ASSIGN(Tensor p, skips[3]->forward(arena, std::move(e3)));
  MUREL_TRY(add_inplace(p, y));
  y.release();
  MUREL_ASSIGN(Tensor t, level3.forward(arena, std::move(p)));

  MUREL_ASSIGN(p, skips[2]->forward(arena, std::move(e2)));
  MUREL_TRY(add_inplace(p, t));
  t.release();
  MUREL_ASSIGN(t, upsample2.forward(arena, std::move(p)));

  MUREL_ASSIGN(p, skips[1]->forward(arena, std::move(e1)));
  MUREL_TRY(add_inplace(p, t));
  t.release();
  MUREL_ASSIGN(t, upsample1.forward(arena, std::move(p)));

  MUREL_ASSIGN(p, skips[0]->forward(arena, std::move(e0)));
  MUREL_TRY(add_inplace(p, t));
  t.release();
  return mask.forward(arena, std::move(p));
}

// [B, T, F3 * C] (consumed) -> the stack tensor [B, C, T, F3] the levels start from.
Result<Tensor> widened_embedding_map(Arena& arena, Tensor y, uint64_t f3);

class ErbDecoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(ErbDecoder);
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
