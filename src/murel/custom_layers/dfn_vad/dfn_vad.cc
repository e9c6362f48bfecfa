#include "murel/custom_layers/dfn_vad/dfn_vad.h"

#include <cinttypes>
#include <cmath>

#include "murel/custom_layers/dfn/erb_features.h"
#include "murel/layers/linear.h"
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
  n.erb_bands_ = c.erb_bands;

  // Every buffer of the planned hop, cut from one block in this order.
  const DfnEncoderGeometry& g = n.encoder_->geometry();
  const uint64_t F = n.bins_, E = c.erb_bands, C = n.encoder_->channels();
  const uint64_t nt = n.framing_.time_end - n.framing_.time_start;
  HopLayout& l = n.layout_;
  uint64_t at = 0;
  auto take = [&](uint64_t floats) {
    const uint64_t here = at;
    at += (floats + 15) / 16 * 16;  // 64-byte steps keep every buffer aligned like the block
    return here;
  };
  l.spectrum = take(2 * F * c.df_order);
  l.power = take(nt * F);
  l.erb = take(nt * E);
  l.low_frames = take(2 * nt * c.df_bins);
  for (int i = 0; i < 4; ++i) l.maps[i] = take(C * g.erb_widths[i]);
  l.df0 = take(C * g.df_width);
  l.embedding = take(n.encoder_->embedding_width());
  l.blocks = take(largest_block_scratch({n.encoder_->run_scratch(), n.vad_decoder_->scratch_floats()}));
  l.total = at;
  MUREL_ASSIGN(n.hop_scratch_, AlignedBlock::allocate(l.total, sizeof(float)));
  return Status::Ok();
}

float DfnVad::run(const Arena& arena, const Tensor& window) noexcept {
  const HopLayout& l = layout_;
  float* const scratch = hop_scratch_.floats();
  const uint64_t F = bins_, W = df_order_, E = erb_bands_, Fdf = df_bins_;
  const uint64_t ts = framing_.time_start, nt = framing_.time_end - framing_.time_start;
  const float scale = framing_.spectrum_scale;
  // The caller's window is reused for the next hop, so the scaling works on a copy.
  float* S = scratch + l.spectrum;
  const uint64_t* st = window.strides4();
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t f = 0; f < F; ++f) {
      const float* w = window.data() + c * st[1] + f * st[2];
      float* d = S + (c * F + f) * W;
      for (uint64_t t = 0; t < W; ++t) d[t] = w[t * st[3]] * scale;
    }
  // ERB features of the analysis frames, as erb_features computes them.
  float* power = scratch + l.power;
  for (uint64_t t = 0; t < nt; ++t)
    for (uint64_t f = 0; f < F; ++f) {
      const float re = S[f * W + ts + t], im = S[(F + f) * W + ts + t];
      power[t * F + f] = im * im + re * re;
    }
  float* erb = scratch + l.erb;
  matmul_unchecked(arena, nt, power, static_cast<int64_t>(F), filterbank_, erb, static_cast<int64_t>(E));
  for (uint64_t i = 0; i < nt * E; ++i) erb[i] = (std::log10(erb[i] + 1e-10f) * 10.0f) / 40.0f;
  // The low band of the analysis frames, frames before bins.
  float* low = scratch + l.low_frames;
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t t = 0; t < nt; ++t)
      for (uint64_t f = 0; f < Fdf; ++f) low[(c * nt + t) * Fdf + f] = S[(c * F + f) * W + ts + t];

  float* s = scratch + l.blocks;
  float* embedding = scratch + l.embedding;
  const DfnEncoderMaps maps{{scratch + l.maps[0], scratch + l.maps[1], scratch + l.maps[2], scratch + l.maps[3]},
                            scratch + l.df0, embedding};
  encoder_->run(arena, erb, low, maps, s);
  return vad_decoder_->run(arena, embedding, s);
}

Result<Tensor> DfnVad::forward(Arena& arena, Tensor window) {
  if (window.ndim() != 4 || window.dim(0) != 1 || window.dim(1) != 2 || window.dim(2) != bins_ ||
      window.dim(3) != df_order_) {
    return Error::make(ErrorKind::Shape, "DfnVad window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", bins_, df_order_);
  }
  MUREL_TRY(check_span(window, "DfnVad window"));
  MUREL_TRY(prepare(arena));
  MUREL_ASSIGN(Tensor p, arena.heap.alloc_tensor({1, 1}));
  p.data()[0] = run(arena, window);
  window.release();
  return p;
}

}  // namespace murel
