// Turns the embedding and the encoder's first complex-path map into the deep filter's complex
// taps: O (real, imaginary) pairs for each of the df_bins lowest bins.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/activation.h"
#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/custom_layers/dfn/grouped_linear.h"
#include "murel/custom_layers/dfn/squeezed_gru.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class DfDecoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(DfDecoder);
  // The output activation (Tanh or Linear) is checked here rather than at the first call.
  static Result<DfDecoder> create(const DeepFilterNetConfig& config, const DfDecoderParams& params,
                      const DfnEncoderGeometry& encoder);
  // The same into a default-constructed block, in place: the block is a large value.
  static Status build(DfDecoder& block, const DeepFilterNetConfig& config, const DfDecoderParams& params,
                      const DfnEncoderGeometry& encoder);

  // embedding [B, T, H] and df0 [B, C, T, df_bins], both consumed -> [B, T, df_bins, 2*O];
  // the 2*O values of a bin are O (real, imaginary) pairs, tap by tap.
  // The planned pass over one frame: embedding [H] and the encoder's df0 map -> coefficients
  // [df_bins, 2 * df_order], with run_scratch() floats of scratch; prepare() takes the GRU state.
  Status prepare(Arena& arena) { return df_gru_->prepare(arena); }
  void state_use(StateUse& use) const { df_gru_->state_use(use); }
  uint64_t run_scratch() const { return run_scratch_; }
  void run(const Arena& arena, const float* embedding, const float* df0, float* z, float* scratch) noexcept;

  void reset() { df_gru_->reset(); }
  const SqueezedGru& df_gru() const { return *df_gru_; }

 private:
  // The output layer's coefficients of the GRU's row y plus the skip's map c [W, df_bins], whose
  // rows lie c_stride apart, into z [df_bins, W].
  void finish(const Arena& arena, const float* y, const float* c, uint64_t c_stride, float* z) const noexcept;

  std::optional<Conv2dNormAct> df_skip_conv_;
  std::optional<SqueezedGru> df_gru_;
  std::optional<GroupedLinear> df_output_;
  uint64_t df_bins_ = 0;
  uint64_t coefficient_width_ = 0;
  Activation activation_ = Activation::Tanh;
  uint64_t run_scratch_ = 0;
};

}  // namespace murel
