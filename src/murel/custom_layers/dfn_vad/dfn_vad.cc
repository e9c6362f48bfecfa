#include "murel/custom_layers/dfn_vad/dfn_vad.h"

#include <cinttypes>

#include "murel/custom_layers/dfn/erb_features.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(DfnVad);

Result<DfnVad> DfnVad::create(const DfnVadConfig& c, const DfnVadParams& p) {
  return built<DfnVad>(c, p);
}

Status DfnVad::build(DfnVad& n, const DfnVadConfig& c, const DfnVadParams& p) {
  DfnEncoderConfig ec{c.erb_bands, c.df_bins, c.channels, c.input_kernel, c.kernel, c.linear_groups,
                      c.embedding_size, c.encoder_gru_layers, c.conv_lookahead, c.separable};
  MUREL_TRY(build_in_place(n.encoder_, ec, p.encoder));
  VadDecoderConfig vc{c.vad.kernel, c.embedding_size, 1, c.vad.channels, c.vad.extra_blocks, c.vad.lookahead};
  Status v = build_into(n.vad_decoder_, [&] { return VadDecoder::create(vc, p.vad_decoder); });
  if (!v.ok()) return Error::make(v.error().kind(), "VAD decoder: %s", v.error().message());
  MUREL_ASSIGN(n.framing_, dfn_framing(c.fft_size, c.hop_size, c.df_order, c.df_lookahead, c.conv_lookahead,
                                       c.input_kernel));
  MUREL_ASSIGN(n.bins_, check_erb_filterbank(p.erb_filterbank, c.erb_bands));
  if (c.df_bins > n.bins_) {
    return Error::make(ErrorKind::Invalid, "DF bins %" PRIu64 " exceed the %" PRIu64 " bins", c.df_bins, n.bins_);
  }
  n.filterbank_ = p.erb_filterbank.borrow();
  n.df_bins_ = c.df_bins;
  n.df_order_ = c.df_order;
  return Status::Ok();
}

Result<Tensor> DfnVad::forward(Arena& arena, Tensor window) {
  if (window.ndim() != 4 || window.dim(0) != 1 || window.dim(1) != 2 || window.dim(2) != bins_ ||
      window.dim(3) != df_order_) {
    return Error::make(ErrorKind::Shape, "DfnVad window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", bins_, df_order_);
  }
  const int64_t ts = static_cast<int64_t>(framing_.time_start), te = static_cast<int64_t>(framing_.time_end);
  MUREL_ASSIGN(Tensor S, stack_copy(arena, window));
  for (uint64_t i = 0; i < S.len(); ++i) S.data()[i] *= framing_.spectrum_scale;
  MUREL_ASSIGN(Tensor s1_view, S.view({kAll, kAll, kAll, {ts, te}}));
  MUREL_ASSIGN(Tensor S1, stack_copy(arena, s1_view));
  MUREL_ASSIGN(Tensor erb, erb_features(filterbank_, true, arena, S1.borrow()));
  MUREL_ASSIGN(Tensor P, permute_in_stack(arena.stack, S1, {0, 1, 3, 2}));
  MUREL_ASSIGN(Tensor low_view, P.view({kAll, kAll, kAll, {0, static_cast<int64_t>(df_bins_)}}));
  MUREL_ASSIGN(Tensor S2, stack_copy(arena, low_view));
  MUREL_ASSIGN(DfnEncoderOutput o, encoder_->forward(arena, std::move(erb), std::move(S2)));
  MUREL_ASSIGN(Tensor x, stack_copy(arena, o.embedding));
  MUREL_TRY(unsqueeze(x, 1));
  MUREL_ASSIGN(Tensor v, vad_decoder_->forward(arena, std::move(x)));
  o.erb0.release();
  o.erb1.release();
  o.erb2.release();
  o.erb3.release();
  o.embedding.release();
  o.df0.release();
  P.release();
  S1.release();
  S.release();
  window.release();
  return v;
}

}  // namespace murel
