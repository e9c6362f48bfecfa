// DeepFilterNet3 as published: running-normalised ERB and complex features, an encoder whose two
// paths add into one embedding widened by the GRU's output layer, an ERB decoder with transposed
// upsampling, and a DF decoder with a skip layer and a pathway convolution over the last frames of
// the encoder's complex map. The deep filter's band replaces the spectrum; the band gains act on
// the bins above it. Optional heads: local SNR and voice activity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "murel/custom_layers/dfn/grouped_linear.h"
#include "murel/custom_layers/dfn/squeezed_gru.h"
#include "murel/custom_layers/dfn/vad_decoder.h"
#include "murel/kernels/column_runs.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class DeepFilterNet3 {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(DeepFilterNet3);
  // Builds every block, checks every width against the configuration and allocates the carried
  // state (normalisations, feature and pathway histories) at its start values.
  static Result<DeepFilterNet3> create(const DeepFilterNet3Config& config, const DeepFilterNet3Params& params);
  // The same into a network that already has its place (the blocks are on the heap either way, so
  // the value moved in is small).
  static Status build(DeepFilterNet3& net, const DeepFilterNet3Config& config, const DeepFilterNet3Params& params) {
    MUREL_ASSIGN(net, create(config, params));
    return Status::Ok();
  }

  // window [1, 2, F, df_order] of unscaled spectrum frames, oldest first (read only; consumed) ->
  // the enhanced frame df_lookahead frames behind the newest. Takes the newest frame into the
  // carried state.
  Result<DeepFilterNetOutput> forward(Arena& arena, Tensor window);
  // The front end, encoder and VAD head only -> [1, 1] speech probability; the decoders' states
  // stay as they were. Refused without a VAD head.
  Result<Tensor> forward_vad(Arena& arena, Tensor window);

  // Takes the three GRU states from the bump region once, before the first hop.
  // The hop is planned when the network is built.
  bool planned() const { return true; }
  Status prepare(Arena& arena);
  // What prepare() takes from a fresh bump region, in its order.
  void state_use(StateUse& use) const {
    b_->embedding_gru->state_use(use);
    b_->erb_gru->state_use(use);
    b_->df_gru->state_use(use);
  }
  // The planned hop of a caller that fitted the window to the network and called prepare(): the
  // enhanced frame [2, F] (real parts, then imaginary parts), in the network's scratch until the
  // next hop, with the VAD head's probability and the LSNR estimate when it has those heads.
  struct Hop {
    const float* frame;
    std::optional<float> vad;
    std::optional<float> lsnr;
  };
  Hop run(const Arena& arena, const Tensor& window) noexcept;
  // The same caller's front end, encoder and VAD head only (a network with a VAD head).
  float run_vad(const Arena& arena, const Tensor& window) noexcept;

  // Back to the start state: normalisations at their start values, histories and GRU states zero.
  void reset();

  uint64_t window_frames() const { return df_order_; }
  uint64_t bins() const { return bins_; }
  float spectrum_scale() const { return spectrum_scale_; }
  bool has_vad() const { return b_->vad_decoder.has_value(); }
  bool has_lsnr() const { return b_->lsnr.has_value(); }

 private:
  // Offsets, in floats, of the planned hop's buffers in hop_scratch_.
  struct HopLayout {
    uint64_t power, bands, maps[4], c0, c1, flat, x, embedding, lsnr, y, yp, p, t, gains, c, skip, path, z, g,
        output, blocks, total;
  };
  Status plan_hop();
  // The planned hop, every extent checked at build, in two halves. hop_encode: the window
  // (checked by forward) -> the encoder's maps and embedding in hop_scratch_, and the LSNR
  // estimate when the network has that head. hop_decode: those -> out [2, F].
  void hop_encode(const Arena& arena, const Tensor& window, std::optional<float>& lsnr) noexcept;
  void hop_decode(const Arena& arena, const Tensor& window, float* out) noexcept;
  // The VAD head over the embedding hop_encode left.
  float vad_head(const Arena& arena) noexcept;

  Status check_window(const Tensor& window) const;
  // The scaled power of the newest frame's bins (re, im: bin_stride apart).
  void frame_power(const float* re, const float* im, uint64_t bin_stride, float* power) const noexcept;
  // The histories' newest rows from the newest frame (re, im: bins bin_stride apart) and its
  // ERB band powers.
  void update_features(const float* re, const float* im, uint64_t bin_stride, const float* bands) noexcept;
  // The complex map c0 [C, F_df] into the pathway's history.
  void push_pathway(const float* c0) noexcept;

  float* erb_mean() const { return state_.floats(); }
  float* df_mean() const { return erb_mean() + erb_bands_; }
  float* erb_history() const { return df_mean() + df_bins_; }                 // [T_in, E]
  float* spec_history() const { return erb_history() + input_frames_ * erb_bands_; }  // [2, T_in, F_df]
  // [C, K, F_df] shifted per hop, or with pathway_rows_ a ring [K, C, F_df] of whole maps.
  float* pathway_history() const { return spec_history() + 2 * input_frames_ * df_bins_; }

  // The blocks live in one heap object, built in place, so that neither building nor moving the
  // network takes a large stack frame.
  struct Blocks {
    std::optional<Conv2dNormAct> erb_conv[4], df_conv0, df_conv1;
    std::optional<GroupedLinear> df_embedding;
    std::optional<SqueezedGru> embedding_gru;
    std::optional<Linear> lsnr;
    std::optional<SqueezedGru> erb_gru;
    std::optional<Conv2dNormAct> skip_conv[4], level_conv3, mask_conv;
    std::optional<Conv2dNormActTransposed> upsample2, upsample1;
    std::optional<SqueezedGru> df_gru;
    std::optional<GroupedLinear> df_skip, df_output;
    std::optional<Conv2dNormAct> df_pathway;
    std::optional<VadDecoder> vad_decoder;
  };
  static Status build_encoder(Blocks& b, const DeepFilterNet3Config& config, const Dfn3EncoderParams& params);
  static Status build_decoders(Blocks& b, const DeepFilterNet3Config& config, const DeepFilterNet3Params& params);

  std::unique_ptr<Blocks> b_;
  Tensor filterbank_;   // [F, E], borrowed
  Tensor erb_inverse_;  // [E, F], borrowed
  Tensor erb_start_;    // [E], borrowed
  // The two ERB matrices as their columns' runs (f32 matrices of contiguous columns): the bands
  // and the gains of a hop sum only the bins each band spans.
  std::optional<ColumnRuns> filterbank_runs_, erb_inverse_runs_;
  Tensor df_start_;     // [F_df], borrowed
  AlignedBlock state_;
  uint64_t state_len_ = 0;
  LsnrRange lsnr_range_;
  float alpha_ = 0.0f;
  float spectrum_scale_ = 0.0f;
  uint64_t bins_ = 0;
  uint64_t erb_bands_ = 0;
  uint64_t df_bins_ = 0;
  uint64_t df_order_ = 0;
  uint64_t current_frame_ = 0;
  uint64_t channels_ = 0;
  uint64_t input_frames_ = 0;
  uint64_t pathway_frames_ = 0;
  uint64_t erb_width_ = 0;  // F3: bins of the deepest ERB map
  uint64_t erb_widths_[4] = {};
  uint64_t df1_width_ = 0;
  HopLayout layout_{};
  AlignedBlock hop_scratch_;
  // The pathway's history as a ring of whole complex maps when its block reads frame rows (no
  // shifting or copying per hop: the complex block writes into the ring): slot pathway_head_ holds
  // the oldest map, and pathway_rows_ [K][C * K] for each head position each channel's frames in
  // time order for the block.
  std::unique_ptr<const float*[]> pathway_rows_;
  uint64_t pathway_head_ = 0;
};

}  // namespace murel
