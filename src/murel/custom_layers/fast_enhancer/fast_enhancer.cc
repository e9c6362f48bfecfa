#include "murel/custom_layers/fast_enhancer/fast_enhancer.h"

#include <cinttypes>

#include "murel/custom_layers/common/complex_spectrogram_filter.h"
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
    return Error::make(ErrorKind::Invalid, "Iterator should have enough items in it");
  }
  if (c.encoder_lookahead >= c.filter_order) {
    return Error::make(ErrorKind::Invalid, "FastEnhancer encoder_lookahead %" PRIu64 " must be below filter_order %" PRIu64,
                       c.encoder_lookahead, c.filter_order);
  }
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
  MUREL_TRY(n.check_extents(c));
  return Status::Ok();
}

Result<Tensor> FastEnhancer::forward(Arena& arena, Tensor window) {
  const uint64_t F = bins_, K = filter_order_, Z = encoder_lookahead_;
  if (window.ndim() != 4 || window.dim(0) != 1 || window.dim(1) != 2 || window.dim(2) != F || window.dim(3) != K) {
    return Error::make(ErrorKind::Shape, "FastEnhancer window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", F, K);
  }
  // The filter reads S; the last bin is not filtered.
  MUREL_ASSIGN(Tensor s_view, window.view({kAll, kAll, {0, static_cast<int64_t>(F - 1)}, kAll}));
  MUREL_ASSIGN(Tensor S, stack_copy(arena, s_view));
  MUREL_ASSIGN(Tensor P, permute_in_stack(arena.stack, S, {0, 1, 3, 2}));
  MUREL_ASSIGN(Tensor x_view, P.view({kAll, kAll, {static_cast<int64_t>(K - 1 - Z), static_cast<int64_t>(K)}, kAll}));
  MUREL_ASSIGN(Tensor X, stack_copy(arena, x_view));

  MUREL_ASSIGN(FastEnhancerEncoderOutput enc, encoder_->forward(arena, std::move(X)));
  MUREL_ASSIGN(Tensor r, rnn_former_->forward(arena, std::move(enc.h)));
  MUREL_ASSIGN(Tensor coefficients, decoder_->forward(arena, std::move(r), enc.skips, encoder_->layer_count()));
  MUREL_ASSIGN(Tensor Y, ComplexSpectrogramFilter::forward(arena, std::move(S), std::move(coefficients)));

  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({1, 2, F, 1}));
  MUREL_TRY(pad_into(Y, out, Padding{0, 0, 0, 1}));
  Y.release();
  P.release();
  window.release();
  return out;
}

}  // namespace murel
