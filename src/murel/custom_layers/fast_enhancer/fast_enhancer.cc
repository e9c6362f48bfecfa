/*
 * Enhances one spectrum frame per hop by predicting complex filter taps and applying them to the
 * window's own frames. build() checks the configuration, builds encoder, RNNFormer and decoder,
 * checks that their widths chain, and plans one scratch block for the hop. run() then goes from
 * the window to the encoder's skips, the RNNFormer's embedding, the decoder's taps and the
 * filtered frame, all inside that block. forward() is the checked way in: it verifies the window
 * and calls prepare() before run(), which tests nothing itself.
 */
#include "murel/custom_layers/fast_enhancer/fast_enhancer.h"

#include <algorithm>
#include <cinttypes>

#include "murel/custom_layers/common/complex_spectrogram_filter.h"
#include "murel/custom_layers/dfn/dfn_hop.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(FastEnhancer);

namespace {

Status check_count(const char* name, uint64_t n) {
  if (n > kFastEnhancerLayerSlots) {
    return Error::make(ErrorKind::Invalid, "FastEnhancer %s %" PRIu64 " exceeds the %zu slots", name, n,
                       kFastEnhancerLayerSlots);
  }
  return Status::Ok();
}

Status check_config(const FastEnhancerConfig& c) {
  // Every width below is derived from (fft_size / 2) / input_stride.
  if (c.input_stride == 0) return Error::make(ErrorKind::Invalid, "attempt to divide by zero");
  MUREL_TRY(check_count("encoder_layers", c.encoder_layers));
  MUREL_TRY(check_count("decoder_layers", c.decoder_layers));
  MUREL_TRY(check_count("rnn_former_blocks", c.rnn_former_blocks));
  // Each decoder layer and the output stage take one encoder output.
  if (c.decoder_layers > c.encoder_layers) {
    // The encoder gives one output more than it has layers, so equal counts pass: 3 layers give 4
    // outputs, for 3 decoder layers and the output stage.
    return Error::make(ErrorKind::Invalid, "Iterator should have enough items in it");
  }
  // run() starts reading at frame K - 1 - Z, which would otherwise wrap below zero. This also
  // refuses a filter_order of 0.
  if (c.encoder_lookahead >= c.filter_order) {
    return Error::make(ErrorKind::Invalid, "FastEnhancer encoder_lookahead %" PRIu64 " must be below filter_order %" PRIu64,
                       c.encoder_lookahead, c.filter_order);
  }
  // An fft_size of 512 gives 256, and with stride 4 a width of 64. An fft_size of 0 or 1 gives 0
  // and is refused.
  const uint64_t half = c.fft_size / 2;
  if (half == 0 || half % c.input_stride != 0) {
    return Error::make(ErrorKind::Invalid,
                       "FastEnhancer frequency width fft_size / 2 = %" PRIu64 " is not a positive multiple of "
                       "input_stride %" PRIu64, half, c.input_stride);
  }
  if (c.rnn_former_bins == 0 || c.freq_hidden_size == 0) {
    return Error::make(ErrorKind::Invalid, "FastEnhancer rnn_former_bins %" PRIu64 " and freq_hidden_size %" PRIu64
                       " must be at least 1", c.rnn_former_bins, c.freq_hidden_size);
  }
  return Status::Ok();
}

Status expect_extents(const char* what, const Result<TimeFreq>& got, uint64_t t, uint64_t f) {
  if (!got.ok()) return Error::make(got.error().kind(), "FastEnhancer %s: %s", what, got.error().message());
  if (got->t != t || got->f != f) {
    return Error::make(ErrorKind::Invalid, "FastEnhancer %s gives %" PRIu64 " frames of %" PRIu64 " bins, expected %"
                       PRIu64 " of %" PRIu64, what, got->t, got->f, t, f);
  }
  return Status::Ok();
}

}  // namespace

Status FastEnhancer::check_extents(const FastEnhancerConfig& c) const {
  // The widths that the weights imply must chain: F - 1 bins in, F' = (F - 1) / s through the
  // encoder, RNNFormer and decoder, F - 1 again after the shuffle.
  const uint64_t half = bins_ - 1, width = half / c.input_stride, frames = c.encoder_lookahead + 1;
  MUREL_TRY(expect_extents("input convolution", encoder_->input_conv().output_extents(frames, half), frames, width));
  for (uint64_t i = 0; i < encoder_->layer_count(); ++i) {
    MUREL_TRY(expect_extents("encoder layer", encoder_->layer(i)->output_extents(frames, width), frames, width));
  }
  for (uint64_t j = 0; j < decoder_->layer_count(); ++j) {
    MUREL_TRY(expect_extents("decoder layer", decoder_->layer(j)->freq_conv.output_extents(1, width), 1, width));
  }
  MUREL_TRY(expect_extents("output shuffle", decoder_->output_shuffle().output_extents(1, width), 1, half));
  return Status::Ok();
}

Result<FastEnhancer> FastEnhancer::create(const FastEnhancerConfig& c, const FastEnhancerParams& p) {
  return built<FastEnhancer>(c, p);
}

Status FastEnhancer::build(FastEnhancer& n, const FastEnhancerConfig& c, const FastEnhancerParams& p) {
  MUREL_TRY(check_config(c));
  n.bins_ = c.fft_size / 2 + 1;
  n.filter_order_ = c.filter_order;
  n.encoder_lookahead_ = c.encoder_lookahead;
  MUREL_BUILD(n.encoder_, FastEnhancerEncoder::create(c, p.encoder));
  MUREL_TRY(build_in_place(n.rnn_former_, c, (c.fft_size / 2) / c.input_stride, p.rnn_former));
  MUREL_BUILD(n.decoder_, FastEnhancerDecoder::create(c, p.decoder));
  // Needs bins_, the encoder and the decoder in place. plan_hop() comes last because it takes its
  // sizes from the built blocks.
  MUREL_TRY(n.check_extents(c));
  return n.plan_hop();
}

Status FastEnhancer::plan_hop() {
  const uint64_t half = bins_ - 1, frames = encoder_lookahead_ + 1;
  MUREL_TRY(encoder_->plan(frames, half));
  // The width is read from the encoder's plan, so that plan must come first, and the decoder's
  // plan needs the width.
  const uint64_t width = encoder_->input_conv().planned().out_f, C = encoder_->input_conv().out_channels();
  MUREL_TRY(decoder_->plan(width));
  // The distance from one skip to the next, which can exceed a skip's length: 250 floats are
  // spaced 256 apart.
  skip_floats_ = (C * width + 15) / 16 * 16;
  HopLayoutCutter cut;
  HopLayout& l = layout_;
  l.input = cut.take(2 * frames * half);
  l.skips = cut.take(skip_floats_ * (encoder_->layer_count() + 1));
  l.embedding = cut.take(C * width);
  l.taps = cut.take(2 * filter_order_ * half);
  l.out = cut.take(2 * bins_);
  // The three stages run in turn and keep nothing here for one another, so they share one area of
  // the largest size.
  l.blocks = cut.take(largest_block_scratch(
      {encoder_->scratch_floats(), rnn_former_->scratch_floats(), decoder_->scratch_floats()}));
  MUREL_ASSIGN(hop_scratch_, AlignedBlock::allocate(cut.total(), sizeof(float)));
  return Status::Ok();
}

const float* FastEnhancer::run(const Arena& arena, const Tensor& window) noexcept {
  const HopLayout& l = layout_;
  float* const scratch = hop_scratch_.floats();
  const uint64_t F = bins_, K = filter_order_, Z = encoder_lookahead_, half = F - 1, frames = Z + 1;
  const uint64_t* st = window.strides4();
  const float* re = window.data();
  const float* im = re + st[1];
  // The encoder reads the newest Z + 1 frames, frames before bins, without the last bin.
  float* x = scratch + l.input;
  // The window holds bins before frames, so this also transposes. With K = 5 and Z = 2, t = 0, 1,
  // 2 read frames 2, 3, 4: first the frame to enhance, then its look-ahead.
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t t = 0; t < frames; ++t)
      for (uint64_t f = 0; f < half; ++f) x[(c * frames + t) * half + f] = (c ? im : re)[f * st[2] + (K - 1 - Z + t) * st[3]];
  float* skips[kFastEnhancerLayerSlots + 1];
  for (uint64_t i = 0; i <= encoder_->layer_count(); ++i) skips[i] = scratch + l.skips + i * skip_floats_;
  float* s = scratch + l.blocks;
  encoder_->run(arena, x, skips, s);
  float* e = scratch + l.embedding;
  // The last skip is the RNNFormer's input and also the first skip the decoder joins, so the
  // result goes to a buffer of its own.
  rnn_former_->run(arena, skips[encoder_->layer_count()], e, s);
  float* taps = scratch + l.taps;
  decoder_->run(arena, e, skips, encoder_->layer_count(), taps, s);
  // The filter over every bin but the last: tap k of bin f is row k (real) and K + k (imaginary).
  float* out = scratch + l.out;
  // Filters the window itself over its K frames, not the shorter copy in x that the encoder read.
  ComplexSpectrogramFilter::run({re, im, st[2], st[3]}, {taps, taps + K * half, 1, half}, half, K, out, out + F);
  // The taps do not cover the last bin, so it is set to zero. With F = 257 its real part is at 256
  // and its imaginary part at 513.
  out[half] = 0.0f;
  out[F + half] = 0.0f;
  // Points into hop_scratch_, so the next run() overwrites it; forward() copies it out for that
  // reason.
  return out;
}

Result<Tensor> FastEnhancer::forward(Arena& arena, Tensor window) {
  const uint64_t F = bins_, K = filter_order_;
  if (window.ndim() != 4 || window.dim(0) != 1 || window.dim(1) != 2 || window.dim(2) != F || window.dim(3) != K) {
    return Error::make(ErrorKind::Shape, "FastEnhancer window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", F, K);
  }
  MUREL_TRY(check_span(window, "FastEnhancer window"));
  MUREL_TRY(prepare(arena));
  // Taken before run(), so that a failed allocation returns before any of the hop's work is done.
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({1, 2, F, 1}));
  const float* y = run(arena, window);
  std::copy_n(y, 2 * F, out.data());
  window.release();
  return out;
}

}  // namespace murel
