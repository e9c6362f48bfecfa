/*
 * Chains the Jasper blocks in slot order, each one consuming the tensor the previous one returned.
 * Neighbouring shapes must therefore agree on their channel counts.
 */
#include "murel/custom_layers/titanet/conv_asr_encoder.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(ConvAsrEncoder);

Result<ConvAsrEncoder> ConvAsrEncoder::create(const SlotList<JasperBlockParams, kTitaNetBlockSlots>& blocks,
                                              const std::array<JasperBlockShape, kTitaNetBlockSlots>& shapes) {
  // Every record is checked before the first block is built, so a missing one is reported without
  // building any layers. The second loop relies on this when it dereferences the entries.
  for (size_t i = 0; i < kTitaNetBlockSlots; ++i) {
    if (!blocks[i]) return Error::make(ErrorKind::Invalid, "Params should exist");
    MUREL_TRY(JasperBlock::check_records(*blocks[i], shapes[i]));
  }
  ConvAsrEncoder enc;
  for (size_t i = 0; i < kTitaNetBlockSlots; ++i) {
    MUREL_BUILD(enc.blocks_[i], JasperBlock::create(*blocks[i], shapes[i]));
  }
  return enc;
}

Result<Tensor> ConvAsrEncoder::forward(Arena& arena, Tensor x) const {
  for (uint64_t i = 0; i < block_count_; ++i) {
    if (!blocks_[i]) return Error::make(ErrorKind::Internal, "Block should exist");
    MUREL_ASSIGN(x, blocks_[i]->forward(arena, std::move(x)));
  }
  return x;
}

}  // namespace murel
