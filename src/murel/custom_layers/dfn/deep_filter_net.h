// The speech-enhancement network of the DeepFilterNet family. Per STFT hop it predicts one gain
// per ERB band for the whole spectrum and a complex multi-frame filter for the lowest bins, and
// optionally a speech probability (VAD head) and a speaker-conditioned embedding (FiLM).
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/film_fusion.h"
#include "murel/custom_layers/dfn/df_decoder.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/custom_layers/dfn/erb_decoder.h"
#include "murel/custom_layers/dfn/vad_decoder.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct DeepFilterNetOutput {
  Tensor spectrum;             // [1, 2, F, 1]: the enhanced frame, real parts then imaginary parts
  std::optional<Tensor> vad;   // [1, 1] speech probability when the network has a VAD head
  std::optional<float> lsnr;   // local SNR estimate in dB when the network has that head
};

// Window frames and the spectrum scale shared by the two networks of the family.
struct DfnFraming {
  uint64_t time_start = 0;  // first window frame the encoder sees
  uint64_t time_end = 0;    // one past the last
  float spectrum_scale = 0.0f;
};
// Refuses lookaheads and kernels that do not fit a window of df_order frames, and sizes that
// give no finite, non-zero scale.
Result<DfnFraming> dfn_framing(uint64_t fft_size, uint64_t hop_size, uint64_t df_order, uint64_t df_lookahead,
                               uint64_t conv_lookahead, UsizePair input_kernel);
// Where a planned hop keeps the encoder's inputs, in floats from the start of its scratch: the
// window's scaled copy [2, F, W], the power [nt, F] and ERB features [nt, E] of the nt analysis
// frames, and their low band [2, nt, df_bins], frames before bins.
struct DfnHopInputs {
  uint64_t spectrum, power, erb, low_frames;
};
// Fills them from window [1, 2, F, W] (read through its strides) with filterbank [F, E]; the
// extents were checked when the network was built.
void dfn_hop_inputs(const Arena& arena, const Tensor& window, const DfnFraming& framing, const Tensor& filterbank,
                    uint64_t df_bins, const DfnHopInputs& at, float* scratch) noexcept;
// The filterbank must be a [F, E] matrix; returns F.
Result<uint64_t> check_erb_filterbank(const Tensor& filterbank, uint64_t erb_bands);
// The filterbank [F, E], its inverse [E, F] and a DF band that leaves bins above it; returns F.
Result<uint64_t> check_erb_matrices(const Tensor& filterbank, const Tensor& inverse, uint64_t erb_bands,
                                    uint64_t df_bins);

class DeepFilterNet {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(DeepFilterNet);
  // Builds every block and refuses a configuration that does not fit the weights or the window.
  static Result<DeepFilterNet> create(const DeepFilterNetConfig& config, const DeepFilterNetParams& params);
  // The same into a default-constructed network: a network is a large value, built in place.
  static Status build(DeepFilterNet& net, const DeepFilterNetConfig& config, const DeepFilterNetParams& params);

  // window [1, 2, F, df_order] (read only; consumed), speaker [B, S] (consumed) -> the enhanced
  // frame of window frame df_order - df_lookahead - 1. Carries the three GRU states. The checks,
  // then the planned hop.
  Result<DeepFilterNetOutput> forward(Arena& arena, Tensor window, std::optional<Tensor> speaker = std::nullopt);

  // Takes the three GRU states from the bump region once, before the first hop.
  // The hop is planned when the network is built.
  bool planned() const { return true; }
  Status prepare(Arena& arena);
  // What prepare() takes from a fresh bump region, in its order.
  void state_use(StateUse& use) const {
    encoder_->state_use(use);
    erb_decoder_->state_use(use);
    df_decoder_->state_use(use);
  }
  // The planned hop of a caller that fitted the window to the network and called prepare(); with
  // FiLM, speaker holds its S values (or is null). The enhanced frame [2, F] (real parts, then
  // imaginary parts) stays in the network's scratch until the next hop.
  struct Hop {
    const float* frame;
    std::optional<float> vad;
  };
  Hop run(const Arena& arena, const Tensor& window, const float* speaker) noexcept;

  // Zero-fills the GRU states in place; with a cleared window the next call equals a fresh network's.
  void reset();

  uint64_t window_frames() const { return df_order_; }
  uint64_t bins() const { return bins_; }
  uint64_t current_frame() const { return current_frame_; }
  float spectrum_scale() const { return framing_.spectrum_scale; }
  bool has_vad() const { return vad_decoder_.has_value(); }
  bool has_film() const { return film_.has_value(); }
  const DfnEncoder& encoder() const { return *encoder_; }
  const ErbDecoder& erb_decoder() const { return *erb_decoder_; }
  const DfDecoder& df_decoder() const { return *df_decoder_; }

 private:
  // Offsets, in floats, of the planned hop's buffers in its one scratch block.
  struct HopLayout {
    uint64_t spectrum, power, erb, low_frames, maps[4], df0, embedding, conditioned, gains, coefficients, filtered,
        masked, band_gains, output, blocks, total;
  };
  // The hop, every extent checked at build: window (checked by forward) and, with FiLM, the S
  // values of the speaker (or null) -> out [2, F] and the VAD head's probability, if it has one;
  // scratch is hop_scratch_.
  std::optional<float> hop(const Arena& arena, const Tensor& window, const float* speaker, float* out,
                           float* scratch) noexcept;

  std::optional<DfnEncoder> encoder_;
  std::optional<ErbDecoder> erb_decoder_;
  std::optional<DfDecoder> df_decoder_;
  std::optional<VadDecoder> vad_decoder_;
  std::optional<FilmFusion> film_;
  Tensor filterbank_;   // [F, E], borrowed
  Tensor erb_inverse_;  // [E, F], borrowed
  DfnFraming framing_;
  uint64_t df_bins_ = 0;
  uint64_t df_order_ = 0;
  uint64_t bins_ = 0;
  uint64_t current_frame_ = 0;
  uint64_t erb_bands_ = 0;
  HopLayout layout_{};
  // The planned hop's buffers, taken once at build: the models' arena sizes predate the plan.
  AlignedBlock hop_scratch_;
};

}  // namespace murel
