// Voice-activity detection of the DeepFilterNet family: the DFN encoder over a short window of
// complex spectrum frames, followed by the VAD decoder. One speech probability per hop.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/custom_layers/dfn/vad_decoder.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class DfnVad {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(DfnVad);
  static Result<DfnVad> create(const DfnVadConfig& config, const DfnVadParams& params);
  // The same into a default-constructed network: a network is a large value, built in place.
  static Status build(DfnVad& net, const DfnVadConfig& config, const DfnVadParams& params);

  // window [1, 2, F, df_order] (read only; consumed) -> [1, 1] speech probability of the hop in
  // the heap arena. Carries the encoder's GRU state. The checks, then run().
  Result<Tensor> forward(Arena& arena, Tensor window);

  // The planned hop: every extent was checked and every buffer taken at build; prepare() takes the
  // encoder's GRU state once, before the first hop. window [1, 2, F, df_order], read through its
  // strides within its span (the caller's to check) -> the hop's speech probability.
  // The hop is planned when the network is built.
  bool planned() const { return true; }
  Status prepare(Arena& arena) { return encoder_->prepare(arena); }
  void state_use(StateUse& use) const { encoder_->state_use(use); }
  float run(const Arena& arena, const Tensor& window) noexcept;

  // Zero-fills the encoder's GRU state in place.
  void reset() { encoder_->reset(); }

  uint64_t window_frames() const { return df_order_; }
  uint64_t bins() const { return bins_; }
  // A VAD network always has its head (the runner asks every network it runs as a VAD).
  bool has_vad() const { return true; }
  float spectrum_scale() const { return framing_.spectrum_scale; }
  const DfnEncoder& encoder() const { return *encoder_; }

 private:
  // Offsets, in floats, of the planned hop's buffers in its one scratch block.
  struct HopLayout {
    DfnHopInputs inputs;
    uint64_t maps[4], df0, embedding, blocks;
  };

  std::optional<DfnEncoder> encoder_;
  std::optional<VadDecoder> vad_decoder_;
  Tensor filterbank_;  // [F, E], borrowed
  DfnFraming framing_;
  uint64_t df_bins_ = 0;
  uint64_t df_order_ = 0;
  uint64_t bins_ = 0;
  HopLayout layout_{};
  AlignedBlock hop_scratch_;
};

}  // namespace murel
