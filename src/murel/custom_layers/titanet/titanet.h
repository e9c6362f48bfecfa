// Speaker-embedding network: log-mel features, five Jasper blocks, attentive statistics pooling
// and a projection to a 192-value embedding. The layer sizes are fixed here; the model file
// carries only the weights.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/titanet/attentive_pool_layer.h"
#include "murel/custom_layers/titanet/conv_asr_encoder.h"
#include "murel/custom_layers/titanet/jasper_block.h"
#include "murel/layers/batch_norm_1d.h"
#include "murel/layers/conv1d.h"
#include "murel/records.h"
#include "murel/state_use.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr uint64_t kTitaNetMelBands = 80;
inline constexpr uint64_t kTitaNetChannels = 1024;
inline constexpr uint64_t kTitaNetEncoderOutput = 3072;
inline constexpr uint64_t kTitaNetAttentionHidden = 128;
inline constexpr uint64_t kTitaNetEmbedding = 192;

inline constexpr std::array<JasperBlockShape, kTitaNetBlockSlots> kTitaNetBlocks = {{
    {kTitaNetMelBands, kTitaNetChannels, 1, 3, 1, 8, false},
    {kTitaNetChannels, kTitaNetChannels, 3, 7, 1, 8, true},
    {kTitaNetChannels, kTitaNetChannels, 3, 11, 1, 8, true},
    {kTitaNetChannels, kTitaNetChannels, 3, 15, 1, 8, true},
    {kTitaNetChannels, kTitaNetEncoderOutput, 1, 1, 1, 8, false},
}};

class TitaNet {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(TitaNet);
  // Fails with "Params should exist" or "JasperBlock residual params should exist" for missing
  // records, and refuses a filterbank other than [1, 80, F] and weights that do not fit.
  static Result<TitaNet> create(const TitaNetParams& params);
  // The same into a default-constructed network: a network is a large value, built in place.
  static Status build(TitaNet& net, const TitaNetParams& params);

  // re and im [F, T] (bin-major, time last, read through their strides), F the filterbank's
  // bins and T ≥ 1 -> HeapArena [1, 192]. No state is kept.
  Result<Tensor> forward(Arena& arena, const Tensor& re, const Tensor& im) const;

  uint64_t bins() const { return mel_filterbank_.dim(2); }

  // No planned pass yet: forward takes its buffers from the arenas, which the runner sizes by a
  // trial step. Nothing is carried from call to call.
  bool planned() const { return false; }
  Status prepare(Arena&) { return Status::Ok(); }
  void state_use(StateUse&) const {}
  void reset() {}

 private:
  Tensor mel_filterbank_;  // [1, 80, F], borrowed
  std::optional<ConvAsrEncoder> encoder_;
  std::optional<AttentivePoolLayer> pool_;
  std::optional<BatchNorm1d> pool_norm_;
  std::optional<Conv1d> projection_;
};

}  // namespace murel
