#include "murel/custom_layers/fast_enhancer/decoder.h"

#include <cinttypes>

#include "murel/checked.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(FastEnhancerDecoder);

namespace {

Error layer_error(const char* what, uint64_t j, const Error& e) {
  return Error::make(e.kind(), "FastEnhancer decoder layer %" PRIu64 " %s: %s", j, what, e.message());
}

Conv2dNormActConfig block_config(uint64_t in, uint64_t out, uint64_t kernel_f, Activation a) {
  Conv2dNormActConfig c;
  c.kernel_t = 1;
  c.kernel_f = kernel_f;
  c.in_channels = in;
  c.out_channels = out;
  c.activation = a;
  c.fpad = c.tpad = c.norm = true;
  return c;
}

// Joins x with the next skip (newest first) along the channels; releases both.
Result<Tensor> join_skip(Arena& arena, Tensor x, std::array<std::optional<Tensor>, kFastEnhancerSkipSlots>& skips,
                         uint64_t& next, uint64_t available) {
  if (next >= available) return Error::make(ErrorKind::Invalid, "Iterator should have enough items in it");
  auto& slot = skips[available - 1 - next];
  ++next;
  if (!slot) return Error::make(ErrorKind::Internal, "Encoder output should exist");
  Tensor skip = std::move(*slot);
  slot.reset();
  MUREL_ASSIGN(Tensor joined, concat(arena.stack, x, skip, 1));
  x.release();
  skip.release();
  return joined;
}

}  // namespace

Result<FastEnhancerDecoder> FastEnhancerDecoder::create(const FastEnhancerConfig& c,
                                                        const FastEnhancerDecoderParams& p) {
  FastEnhancerDecoder d;
  const uint64_t C = c.channels;
  for (uint64_t j = 0; j < c.decoder_layers; ++j) {
    const auto& rec = p.layers[j];
    if (!rec) return Error::make(ErrorKind::Invalid, "Item should exist");
    auto merge = Conv2dNormAct::create(block_config(2 * C, C, 1, c.activation), rec->merge_conv);
    if (!merge.ok()) return layer_error("merge_conv", j, merge.error());
    auto freq = Conv2dNormAct::create(block_config(C, C, c.decoder_kernel, c.activation), rec->freq_conv);
    if (!freq.ok()) return layer_error("freq_conv", j, freq.error());
    d.layers_[j] = DecoderLayer{std::move(merge).value(), std::move(freq).value()};
  }
  d.layer_count_ = c.decoder_layers;

  Status out_conv = build_into(d.output_conv_, [&] {
    return Conv2dNormAct::create(block_config(2 * C, C, 1, c.activation), p.output_layer.merge_conv);
  });
  if (!out_conv.ok()) {
    return Error::make(out_conv.error().kind(), "FastEnhancer output convolution: %s", out_conv.error().message());
  }
  uint64_t taps = 0;
  if (!checked_mul(c.filter_order, 2, &taps)) {
    return Error::make(ErrorKind::CapacityOverflow, "FastEnhancer filter order %" PRIu64 " too large", c.filter_order);
  }
  // Not separable and without norm: only the convolution of the output layer's second record is read.
  Status shuffle = build_into(d.output_shuffle_, [&] {
    return Conv2dNormActPixelShuffle::create(C, taps, c.input_stride, UsizePair{1, c.input_kernel}, false, false,
                                             std::nullopt, p.output_layer.freq_conv);
  });
  if (!shuffle.ok()) {
    return Error::make(shuffle.error().kind(), "FastEnhancer output shuffle: %s", shuffle.error().message());
  }
  d.filter_order_ = c.filter_order;
  return d;
}

Result<Tensor> FastEnhancerDecoder::forward(Arena& arena, Tensor x,
                                            std::array<std::optional<Tensor>, kFastEnhancerSkipSlots>& skips,
                                            uint64_t encoder_layers) const {
  if (x.ndim() != 4) return Error::make(ErrorKind::Shape, "Unexpected shape");
  const uint64_t B = x.dim(0);
  const uint64_t available = encoder_layers + 1 < kFastEnhancerSkipSlots ? encoder_layers + 1 : kFastEnhancerSkipSlots;
  uint64_t next = 0;
  for (uint64_t j = 0; j < layer_count_; ++j) {
    if (j >= kFastEnhancerLayerSlots) return Error::make(ErrorKind::Invalid, "index out of bounds: decoder layer %" PRIu64, j);
    if (!layers_[j]) continue;
    MUREL_ASSIGN(Tensor joined, join_skip(arena, std::move(x), skips, next, available));
    MUREL_ASSIGN(Tensor merged, layers_[j]->merge_conv.forward(arena, std::move(joined)));
    MUREL_ASSIGN(x, layers_[j]->freq_conv.forward(arena, std::move(merged)));
  }
  MUREL_ASSIGN(Tensor joined, join_skip(arena, std::move(x), skips, next, available));
  MUREL_ASSIGN(Tensor merged, output_conv_->forward(arena, std::move(joined)));
  MUREL_ASSIGN(Tensor taps, output_shuffle_->forward(arena, std::move(merged)));
  MUREL_TRY(reshape(taps, {static_cast<int64_t>(B), 2, static_cast<int64_t>(filter_order_), -1}));
  MUREL_ASSIGN(Tensor coefficients, permute_in_heap(arena.heap, taps, {0, 1, 3, 2}));
  taps.release();
  // The oldest skips are not read when the decoder has fewer layers than the encoder.
  for (auto& s : skips) {
    if (s) s->release();
    s.reset();
  }
  return coefficients;
}

}  // namespace murel
