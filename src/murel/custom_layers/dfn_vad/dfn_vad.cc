/*
 * Turns one window of complex spectrum frames into a speech probability. build() makes the encoder
 * and the VAD decoder, checks the filterbank and the bin counts, and cuts one scratch block into
 * the hop's buffers. run() passes data along that block, from input features through the encoder
 * to the embedding that the VAD decoder reads. forward() checks the window, readies the GRU state
 * and calls run(). Hops share the scratch block and the encoder's state, so they must run one
 * after another, in order.
 */
#include "murel/custom_layers/dfn_vad/dfn_vad.h"

#include <cinttypes>

#include "murel/custom_layers/dfn/dfn_hop.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(DfnVad);

Result<DfnVad> DfnVad::create(const DfnVadConfig& c, const DfnVadParams& p) {
  return built<DfnVad>(c, p);
}

// An early return leaves n partly filled, so a network whose build failed must not be run.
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
  // Needs bins_ from the check above. Equality passes: with 257 bins, 257 DF bins are accepted and
  // 258 refused.
  if (c.df_bins > n.bins_) {
    return Error::make(ErrorKind::Invalid, "DF bins %" PRIu64 " exceed the %" PRIu64 " bins", c.df_bins, n.bins_);
  }
  n.filterbank_ = p.erb_filterbank.borrow();
  n.df_bins_ = c.df_bins;
  n.df_order_ = c.df_order;

  // Every buffer of the planned hop, cut from one block in this order.
  const DfnEncoderGeometry& g = n.encoder_->geometry();
  const uint64_t F = n.bins_, E = c.erb_bands, C = n.encoder_->channels();
  const uint64_t nt = n.framing_.time_end - n.framing_.time_start;
  HopLayout& l = n.layout_;
  HopLayoutCutter cut;
  l.inputs.spectrum = cut.take(2 * F * c.df_order);
  l.inputs.power = cut.take(nt * F);
  l.inputs.erb = cut.take(nt * E);
  l.inputs.low_frames = cut.take(2 * nt * c.df_bins);
  for (int i = 0; i < 4; ++i) l.maps[i] = cut.take(C * g.erb_widths[i]);
  l.df0 = cut.take(C * g.df_width);
  l.embedding = cut.take(n.encoder_->embedding_width());
  // The encoder and the VAD decoder run in turn, so an area as large as the greater need serves
  // both. The embedding lies outside it because the VAD decoder reads it while using this area.
  l.blocks = cut.take(largest_block_scratch({n.encoder_->run_scratch(), n.vad_decoder_->scratch_floats()}));
  MUREL_ASSIGN(n.hop_scratch_, AlignedBlock::allocate(cut.total(), sizeof(float)));
  return Status::Ok();
}

float DfnVad::run(const Arena& arena, const Tensor& window) noexcept {
  const HopLayout& l = layout_;
  float* const scratch = hop_scratch_.floats();
  dfn_hop_inputs(arena, window, framing_, filterbank_, df_bins_, l.inputs, scratch);
  float* s = scratch + l.blocks;
  float* embedding = scratch + l.embedding;
  const DfnEncoderMaps maps{{scratch + l.maps[0], scratch + l.maps[1], scratch + l.maps[2], scratch + l.maps[3]},
                            scratch + l.df0, embedding};
  encoder_->run(arena, scratch + l.inputs.erb, scratch + l.inputs.low_frames, maps, s);
  return vad_decoder_->run(arena, embedding, s);
}

Result<Tensor> DfnVad::forward(Arena& arena, Tensor window) {
  if (window.ndim() != 4 || window.dim(0) != 1 || window.dim(1) != 2 || window.dim(2) != bins_ ||
      window.dim(3) != df_order_) {
    return Error::make(ErrorKind::Shape, "DfnVad window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", bins_, df_order_);
  }
  MUREL_TRY(check_span(window, "DfnVad window"));
  MUREL_TRY(prepare(arena));
  // Allocated before run(), so that a failure here returns before the hop has advanced the
  // encoder's GRU state.
  MUREL_ASSIGN(Tensor p, arena.heap.alloc_tensor({1, 1}));
  p.data()[0] = run(arena, window);
  window.release();
  return p;
}

}  // namespace murel
