/*
 * Turns a narrow map of one frame into full-width filter taps. create() builds the layers and the
 * output stage from their records, plan() fixes the width and sizes the scratch, and run() relies
 * on both without checks of its own. In run() the running map sits at the front of a joined buffer
 * with an encoder skip behind it; merging brings the channels back from 2C to C before the next
 * stage.
 */
#include "murel/custom_layers/fast_enhancer/decoder.h"

#include <algorithm>
#include <cinttypes>

#include "murel/checked.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(FastEnhancerDecoder);

namespace {

Error layer_error(const char* what, uint64_t j, const Error& e) {
  return Error::make(e.kind(), "FastEnhancer decoder layer %" PRIu64 " %s: %s", j, what, e.message());
}

// With kernel_t at 1 a block sees a single frame, so the decoder adds no look-ahead.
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
  // Each tap needs a real and an imaginary channel: filter order 5 gives 10.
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
  d.channels_ = C;
  return d;
}

Status FastEnhancerDecoder::plan(uint64_t width) {
  uint64_t most = 0;
  // Blocks run one at a time over the same tail of the scratch, so the largest need counts, not
  // the sum.
  auto plan_block = [&](auto& block, uint64_t want_f) -> Status {
    MUREL_ASSIGN(const TimeFreq e, block.plan(1, width));
    if (e.t != 1 || e.f != want_f) {
      return Error::make(ErrorKind::Invalid, "FastEnhancer decoder block turns one frame of %" PRIu64
                         " bins into %" PRIu64 " of %" PRIu64, width, e.t, e.f);
    }
    most = std::max(most, block.planned().scratch);
    return Status::Ok();
  };
  for (uint64_t j = 0; j < layer_count_; ++j) {
    MUREL_TRY(plan_block(layers_[j]->merge_conv, width));
    MUREL_TRY(plan_block(layers_[j]->freq_conv, width));
  }
  MUREL_TRY(plan_block(*output_conv_, width));
  // The shuffle alone widens the map: 64 bins at factor 4 must come out as 256.
  MUREL_TRY(plan_block(*output_shuffle_, width * output_shuffle_->factor()));
  width_ = width;
  // Rounded up to a multiple of 16 floats: 25 channels of 10 bins are 250 floats and take 256.
  // run() repeats this rounding for its offsets, so the two must change together.
  const uint64_t map = (channels_ * width + 15) / 16 * 16;
  scratch_ = 3 * map + most;
  return Status::Ok();
}

void FastEnhancerDecoder::run(const Arena& arena, const float* x, const float* const* skips, uint64_t encoder_layers,
                              float* taps, float* scratch) const noexcept {
  const uint64_t n = channels_ * width_, map = (n + 15) / 16 * 16;
  float* joined = scratch;  // [2C, F']: the running map, then the skip
  float* merged = joined + 2 * map;
  float* s = merged + map;
  std::copy_n(x, n, joined);
  // Each stage joins the running map with the next skip, newest first.
  uint64_t next = encoder_layers;
  for (uint64_t j = 0; j < layer_count_; ++j) {
    // The skip starts at n, not at the rounded map size, because the convolution reads 2C channels
    // without a gap. With 3 encoder layers and 2 decoder layers, the layers take skips 3 and 2 and
    // the output stage skip 1. More decoder layers than encoder layers would wrap next below zero.
    std::copy_n(skips[next--], n, joined + n);
    layers_[j]->merge_conv.run(arena, joined, merged, s);
    layers_[j]->freq_conv.run(arena, merged, joined, s);
  }
  std::copy_n(skips[next], n, joined + n);
  output_conv_->run(arena, joined, merged, s);
  output_shuffle_->run(arena, merged, taps, s);
}

}  // namespace murel
