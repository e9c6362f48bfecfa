#include "murel/custom_layers/dfn/deep_filter_net.h"

#include <cinttypes>
#include <cmath>

#include "murel/custom_layers/common/complex_spectrogram_filter.h"
#include "murel/custom_layers/dfn/dfn_hop.h"
#include "murel/custom_layers/dfn/erb_features.h"
#include "murel/custom_layers/dfn/erb_mask.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(DeepFilterNet);

Result<DfnFraming> dfn_framing(uint64_t fft_size, uint64_t hop_size, uint64_t df_order, uint64_t df_lookahead,
                               uint64_t conv_lookahead, UsizePair input_kernel) {
  if (df_order == 0 || df_lookahead >= df_order) {
    return Error::make(ErrorKind::Invalid, "DF lookahead %" PRIu64 " does not fit a window of %" PRIu64 " frames",
                       df_lookahead, df_order);
  }
  if (conv_lookahead > df_lookahead || input_kernel.first > df_order - df_lookahead + conv_lookahead) {
    return Error::make(ErrorKind::Invalid, "encoder frames (lookahead %" PRIu64 ", time kernel %" PRIu64
                       ") do not fit a window of %" PRIu64 " frames with DF lookahead %" PRIu64,
                       conv_lookahead, input_kernel.first, df_order, df_lookahead);
  }
  DfnFraming f;
  f.time_end = df_order - df_lookahead + conv_lookahead;
  f.time_start = f.time_end - input_kernel.first;
  const float hop = static_cast<float>(hop_size), fft = static_cast<float>(fft_size);
  f.spectrum_scale = (2.0f * hop) / (fft * fft);
  if (!(std::isfinite(f.spectrum_scale) && f.spectrum_scale > 0.0f)) {
    return Error::make(ErrorKind::Invalid, "FFT size %" PRIu64 " and hop %" PRIu64 " give no usable spectrum scale",
                       fft_size, hop_size);
  }
  return f;
}

Result<uint64_t> check_erb_filterbank(const Tensor& fb, uint64_t erb_bands) {
  if (fb.ndim() != 2 || fb.dim(1) != erb_bands || fb.dim(0) == 0) {
    return Error::make(ErrorKind::Invalid, "ERB filterbank must be [F, %" PRIu64 "], got %" PRIu64 " dimensions "
                       "ending in %" PRIu64, erb_bands, fb.ndim(), fb.dim(-1));
  }
  MUREL_TRY(check_span(fb, "ERB filterbank"));
  return fb.dim(0);
}

Result<uint64_t> check_erb_matrices(const Tensor& filterbank, const Tensor& inv, uint64_t erb_bands,
                                    uint64_t df_bins) {
  MUREL_ASSIGN(const uint64_t bins, check_erb_filterbank(filterbank, erb_bands));
  if (inv.ndim() != 2 || inv.dim(0) != erb_bands || inv.dim(1) != bins) {
    return Error::make(ErrorKind::Invalid, "ERB inverse must be [%" PRIu64 ", %" PRIu64 "]", erb_bands, bins);
  }
  MUREL_TRY(check_span(inv, "ERB inverse"));
  if (df_bins >= bins) {
    return Error::make(ErrorKind::Invalid, "DF bins %" PRIu64 " leave no pass-through band of the %" PRIu64 " bins",
                       df_bins, bins);
  }
  return bins;
}

void dfn_hop_inputs(const Arena& arena, const Tensor& window, const DfnFraming& framing, const Tensor& filterbank,
                    uint64_t df_bins, const DfnHopInputs& at, float* scratch) noexcept {
  const uint64_t F = filterbank.dim(0), E = filterbank.dim(1), W = window.dim(3), Fdf = df_bins;
  const uint64_t ts = framing.time_start, nt = framing.time_end - framing.time_start;
  const float scale = framing.spectrum_scale;
  // The caller's window is reused for the next hop, so the scaling works on a copy.
  float* S = scratch + at.spectrum;
  const uint64_t* st = window.strides4();
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t f = 0; f < F; ++f) {
      const float* w = window.data() + c * st[1] + f * st[2];
      float* d = S + (c * F + f) * W;
      for (uint64_t t = 0; t < W; ++t) d[t] = w[t * st[3]] * scale;
    }
  // ERB features of the analysis frames, as erb_features computes them.
  float* power = scratch + at.power;
  for (uint64_t t = 0; t < nt; ++t)
    for (uint64_t f = 0; f < F; ++f) {
      const float re = S[f * W + ts + t], im = S[(F + f) * W + ts + t];
      power[t * F + f] = im * im + re * re;
    }
  float* erb = scratch + at.erb;
  matmul_unchecked(arena, nt, power, static_cast<int64_t>(F), filterbank, erb, static_cast<int64_t>(E));
  for (uint64_t i = 0; i < nt * E; ++i) erb[i] = (std::log10(erb[i] + 1e-10f) * 10.0f) / 40.0f;
  // The low band of the analysis frames, frames before bins.
  float* low = scratch + at.low_frames;
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t t = 0; t < nt; ++t)
      for (uint64_t f = 0; f < Fdf; ++f) low[(c * nt + t) * Fdf + f] = S[(c * F + f) * W + ts + t];
}

Result<DeepFilterNet> DeepFilterNet::create(const DeepFilterNetConfig& c, const DeepFilterNetParams& p) {
  return built<DeepFilterNet>(c, p);
}

Status DeepFilterNet::build(DeepFilterNet& n, const DeepFilterNetConfig& c, const DeepFilterNetParams& p) {
  DfnEncoderConfig ec{c.erb_bands, c.df_bins, c.channels, c.input_kernel, c.kernel, c.linear_groups,
                      c.embedding_size, c.encoder_gru_layers, c.conv_lookahead, c.separable};
  MUREL_TRY(build_in_place(n.encoder_, ec, p.encoder));
  if (c.upsample == UpsampleConv::Transposed) {
    return Error::make(ErrorKind::Unsupported, "not implemented: Transposed upsampling convolution not supported yet");
  }
  if (c.upsample != UpsampleConv::PixelShuffle) {
    return Error::make(ErrorKind::Invalid, "unknown upsampling convolution %u", static_cast<unsigned>(c.upsample));
  }
  MUREL_TRY(build_in_place(n.erb_decoder_, c, p.erb_decoder, n.encoder_->geometry()));
  MUREL_TRY(build_in_place(n.df_decoder_, c, p.df_decoder, n.encoder_->geometry()));
  if (c.vad) {
    if (!p.vad_decoder) return Error::make(ErrorKind::Invalid, "Expected VAD decoder params");
    VadDecoderConfig vc{c.vad->kernel, c.embedding_size, 1, c.vad->channels, c.vad->extra_blocks, c.vad->lookahead};
    Status v = build_into(n.vad_decoder_, [&] { return VadDecoder::create(vc, *p.vad_decoder); });
    if (!v.ok()) return Error::make(v.error().kind(), "VAD decoder: %s", v.error().message());
  }
  if (c.speaker_fusion) {
    if (!p.film) return Error::make(ErrorKind::Invalid, "Expected conditioner params");
    if (c.speaker_fusion->feature_size != c.embedding_size) {
      return Error::make(ErrorKind::Invalid, "FiLM modulates %" PRIu64 " features, the embedding has %" PRIu64,
                         c.speaker_fusion->feature_size, c.embedding_size);
    }
    Status f = build_into(n.film_, [&] { return FilmFusion::create(*c.speaker_fusion, *p.film); });
    if (!f.ok()) return Error::make(f.error().kind(), "FiLM: %s", f.error().message());
  }
  MUREL_ASSIGN(n.framing_, dfn_framing(c.fft_size, c.hop_size, c.df_order, c.df_lookahead, c.conv_lookahead,
                                       c.input_kernel));
  MUREL_ASSIGN(n.bins_, check_erb_matrices(p.erb_filterbank, p.erb_inverse, c.erb_bands, c.df_bins));
  n.filterbank_ = p.erb_filterbank.borrow();
  n.erb_inverse_ = p.erb_inverse.borrow();
  n.df_bins_ = c.df_bins;
  n.df_order_ = c.df_order;
  n.current_frame_ = c.df_order - c.df_lookahead - 1;
  n.erb_bands_ = c.erb_bands;

  // Every buffer of the planned hop, cut from one block in this order.
  const DfnEncoderGeometry& g = n.encoder_->geometry();
  const uint64_t F = n.bins_, E = c.erb_bands, C = n.encoder_->channels();
  const uint64_t nt = n.framing_.time_end - n.framing_.time_start;
  HopLayout& l = n.layout_;
  HopLayoutCutter cut;
  l.spectrum = cut.take(2 * F * c.df_order);
  l.power = cut.take(nt * F);
  l.erb = cut.take(nt * E);
  l.low_frames = cut.take(2 * nt * c.df_bins);
  for (int i = 0; i < 4; ++i) l.maps[i] = cut.take(C * g.erb_widths[i]);
  l.df0 = cut.take(C * g.df_width);
  l.embedding = cut.take(n.encoder_->embedding_width());
  l.gains = cut.take(E);
  l.coefficients = cut.take(c.df_bins * 2 * c.df_order);
  l.filtered = cut.take(2 * c.df_bins);
  l.masked = cut.take(2 * F);
  l.band_gains = cut.take(F);
  l.blocks = cut.take(largest_block_scratch(
      {n.encoder_->run_scratch(), n.erb_decoder_->run_scratch(), n.df_decoder_->run_scratch()}));
  l.total = cut.total();
  MUREL_ASSIGN(n.hop_scratch_, AlignedBlock::allocate(l.total, sizeof(float)));
  return Status::Ok();
}

void DeepFilterNet::reset() {
  encoder_->reset();
  erb_decoder_->reset();
  df_decoder_->reset();
}

void DeepFilterNet::hop(const Arena& arena, const Tensor& window, float* out, float* scratch) noexcept {
  const HopLayout& l = layout_;
  const uint64_t F = bins_, W = df_order_, E = erb_bands_, Fdf = df_bins_;
  const float scale = framing_.spectrum_scale;

  dfn_hop_inputs(arena, window, framing_, filterbank_, Fdf, {l.spectrum, l.power, l.erb, l.low_frames}, scratch);
  const float* S = scratch + l.spectrum;
  const float* erb = scratch + l.erb;
  const float* low = scratch + l.low_frames;

  float* s = scratch + l.blocks;
  float* embedding = scratch + l.embedding;
  const DfnEncoderMaps maps{{scratch + l.maps[0], scratch + l.maps[1], scratch + l.maps[2], scratch + l.maps[3]},
                            scratch + l.df0, embedding};
  encoder_->run(arena, erb, low, maps, s);
  float* gains = scratch + l.gains;
  erb_decoder_->run(arena, embedding, maps.erb, gains, s);
  float* z = scratch + l.coefficients;
  df_decoder_->run(arena, embedding, maps.df0, z, s);

  // The deep filter over the low band: coefficients [F_df, O, 2] against the window's frames.
  float* q = scratch + l.masked;
  ComplexSpectrogramFilter::run({S, S + F * W, W, 1}, {z, z + 1, 2 * W, 2}, Fdf, W, q, q + F);
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t f = Fdf; f < F; ++f) q[c * F + f] = S[(c * F + f) * W + current_frame_];
  // Band gains clamped from below (NaN kept), widened to bins, applied, and the scale undone.
  for (uint64_t e = 0; e < E; ++e) {
    if (gains[e] < kMinErbGain) gains[e] = kMinErbGain;
  }
  float* g = scratch + l.band_gains;
  matmul_unchecked(arena, 1, gains, static_cast<int64_t>(E), erb_inverse_, g, static_cast<int64_t>(F));
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t f = 0; f < F; ++f) out[c * F + f] = (q[c * F + f] * g[f]) / scale;
}

Result<DeepFilterNetOutput> DeepFilterNet::forward(Arena& arena, Tensor window, std::optional<Tensor> speaker) {
  if (window.ndim() != 4 || window.dim(0) != 1 || window.dim(1) != 2 || window.dim(2) != bins_ ||
      window.dim(3) != df_order_) {
    return Error::make(ErrorKind::Shape, "DeepFilterNet window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", bins_,
                       df_order_);
  }
  // Without the optional heads every step is planned: the checks here are the hop's only ones.
  if (!vad_decoder_ && !(film_ && speaker)) {
    MUREL_TRY(check_span(window, "DeepFilterNet window"));
    MUREL_TRY(encoder_->prepare(arena));
    MUREL_TRY(erb_decoder_->prepare(arena));
    MUREL_TRY(df_decoder_->prepare(arena));
    MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({1, 2, bins_, 1}));
    hop(arena, window, out.data(), hop_scratch_.floats());
    if (speaker) speaker->release();
    window.release();
    return DeepFilterNetOutput{std::move(out), std::nullopt, std::nullopt};
  }
  const float scale = framing_.spectrum_scale;
  const int64_t ts = static_cast<int64_t>(framing_.time_start), te = static_cast<int64_t>(framing_.time_end);
  const int64_t fdf = static_cast<int64_t>(df_bins_);

  // The caller's window is reused for the next hop, so the scaling works on a copy, made and
  // scaled in one pass when the window is contiguous.
  Tensor S;
  if (window.is_contiguous()) {
    MUREL_TRY(check_span(window, "DeepFilterNet window"));
    MUREL_ASSIGN(S, arena.stack.alloc(window.shape()));
    const float* w = window.data();
    float* d = S.data();
    for (uint64_t i = 0; i < S.len(); ++i) d[i] = w[i] * scale;
  } else {
    MUREL_ASSIGN(S, stack_copy(arena, window));
    for (uint64_t i = 0; i < S.len(); ++i) S.data()[i] *= scale;
  }
  MUREL_ASSIGN(Tensor s1_view, S.view({kAll, kAll, kAll, {ts, te}}));
  MUREL_ASSIGN(Tensor S1, stack_copy(arena, s1_view));
  MUREL_ASSIGN(Tensor erb, erb_features(filterbank_, true, arena, S1.borrow()));
  // The low band of the analysis frames, frames before bins, gathered from S1 in one pass.
  const uint64_t nt = static_cast<uint64_t>(te - ts);
  MUREL_ASSIGN(Tensor S2, arena.stack.alloc({1, 2, nt, df_bins_}));
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t t = 0; t < nt; ++t) {
      const float* src = S1.data() + c * bins_ * nt + t;
      float* dst = S2.data() + (c * nt + t) * df_bins_;
      for (uint64_t f = 0; f < df_bins_; ++f) dst[f] = src[f * nt];
    }
  MUREL_ASSIGN(DfnEncoderOutput o, encoder_->forward(arena, std::move(erb), std::move(S2)));

  std::optional<Tensor> v;
  if (vad_decoder_) {
    MUREL_ASSIGN(Tensor x, stack_copy(arena, o.embedding));
    MUREL_TRY(unsqueeze(x, 1));
    MUREL_ASSIGN(v, vad_decoder_->forward(arena, std::move(x)));
  }

  Tensor e;
  bool conditioned = false;
  if (film_ && speaker) {
    MUREL_ASSIGN(e, film_->forward(arena, o.embedding, std::move(*speaker)));
    conditioned = true;
  } else {
    if (speaker) speaker->release();
    e = std::move(o.embedding);
  }
  MUREL_ASSIGN(Tensor e_copy, stack_copy(arena, e));
  MUREL_ASSIGN(Tensor m, erb_decoder_->forward(arena, std::move(e_copy), std::move(o.erb0), std::move(o.erb1),
                                              std::move(o.erb2), std::move(o.erb3)));
  MUREL_ASSIGN(Tensor z, df_decoder_->forward(arena, std::move(e), std::move(o.df0)));

  // [B, T=1, F_df, 2*O] read as [B, F_df, O, 2]; the filter takes the taps [B, 2, F_df, O] as a
  // strided view of it, with no copy (it bounds every read by the view's span).
  if (!z.is_contiguous()) return Error::make(ErrorKind::Shape, "DeepFilterNet coefficients are not contiguous");
  const uint64_t tap_shape[4] = {z.dim(0), 2, df_bins_, df_order_};
  const uint64_t tap_strides[4] = {df_bins_ * df_order_ * 2, 1, df_order_ * 2, 2};
  Tensor K = Tensor::borrowed(z.data(), z.len(), 4, tap_shape, tap_strides);
  MUREL_ASSIGN(Tensor s_low, S.view({kAll, kAll, {0, fdf}, kAll}));
  MUREL_ASSIGN(Tensor low, ComplexSpectrogramFilter::forward(arena, std::move(s_low), K.borrow()));
  // The filtered low band and the current frame's high band, written frames-before-bins in one
  // pass: [1, 2, 1, F].
  if (low.ndim() != 4 || low.dim(0) != 1 || low.dim(1) != 2 || low.dim(2) != df_bins_ || low.dim(3) != 1) {
    return Error::make(ErrorKind::Shape, "DeepFilterNet filtered low band is not [1, 2, %" PRIu64 ", 1]", df_bins_);
  }
  MUREL_TRY(check_span(low, "DeepFilterNet filtered low band"));
  MUREL_ASSIGN(Tensor Q, arena.stack.alloc({1, 2, 1, bins_}));
  for (uint64_t c = 0; c < 2; ++c) {
    const float* lo = low.data() + c * low.strides4()[1];
    const float* hi = S.data() + c * bins_ * df_order_ + current_frame_;
    float* q = Q.data() + c * bins_;
    for (uint64_t f = 0; f < df_bins_; ++f) q[f] = lo[f * low.strides4()[2]];
    for (uint64_t f = df_bins_; f < bins_; ++f) q[f] = hi[f * df_order_];
  }
  MUREL_ASSIGN(Tensor y, apply_erb_mask(arena, erb_inverse_, Q, std::move(m)));
  // [1, 2, 1, F] and [1, 2, F, 1] share one order, so unscaling is the whole transpose.
  if (y.numel() != 2 * bins_) return Error::make(ErrorKind::Shape, "DeepFilterNet masked spectrum has the wrong size");
  MUREL_TRY(check_span(y, "DeepFilterNet masked spectrum"));
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({1, 2, bins_, 1}));
  {
    uint64_t k = 0;
    float* d = out.data();
    const float* src = y.data();
    for_each_offset(y, [&](uint64_t o) { d[k++] = src[o] / scale; });
  }
  y.release();

  Q.release();
  low.release();
  K.release();
  z.release();
  S1.release();
  S.release();
  window.release();
  if (conditioned) o.embedding.release();
  return DeepFilterNetOutput{std::move(out), std::move(v), std::nullopt};
}

}  // namespace murel
