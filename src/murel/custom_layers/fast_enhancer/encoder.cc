#include "murel/custom_layers/fast_enhancer/encoder.h"

#include <cinttypes>

#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(FastEnhancerEncoder);

namespace {

Error layer_error(uint64_t i, const Error& e) {
  return Error::make(e.kind(), "FastEnhancer encoder layer %" PRIu64 ": %s", i, e.message());
}

}  // namespace

Result<FastEnhancerEncoder> FastEnhancerEncoder::create(const FastEnhancerConfig& c,
                                                        const FastEnhancerEncoderParams& p) {
  FastEnhancerEncoder e;
  Conv2dNormActConfig ic;
  ic.kernel_t = 1;
  ic.kernel_f = c.input_kernel;
  ic.in_channels = 2;
  ic.out_channels = c.channels;
  ic.fstride = c.input_stride;
  ic.activation = c.activation;
  ic.fpad = ic.tpad = ic.norm = true;
  Status input = build_into(e.input_conv_, [&] { return Conv2dNormAct::create(ic, p.first_layer); });
  if (!input.ok()) {
    return Error::make(input.error().kind(), "FastEnhancer encoder input convolution: %s", input.error().message());
  }

  for (uint64_t i = 0; i < c.encoder_layers; ++i) {
    const auto& rec = p.layers[i];
    if (!rec) return Error::make(ErrorKind::Invalid, "Params should exist");
    const uint64_t z = i < c.lookahead_layers ? c.encoder_lookahead : 0;
    Conv2dNormActConfig lc;
    lc.kernel_t = z + 1;
    lc.kernel_f = c.encoder_kernel;
    lc.in_channels = lc.out_channels = c.channels;
    lc.lookahead = z;
    lc.activation = c.activation;
    lc.fpad = lc.tpad = lc.norm = true;
    Status layer = build_into(e.layers_[i], [&] { return Conv2dNormAct::create(lc, *rec); });
    if (!layer.ok()) return layer_error(i, layer.error());
  }
  e.layer_count_ = c.encoder_layers;
  return e;
}

Result<FastEnhancerEncoderOutput> FastEnhancerEncoder::forward(Arena& arena, Tensor x) const {
  FastEnhancerEncoderOutput out;
  MUREL_ASSIGN(out.skips[0], input_conv_->forward(arena, std::move(x)));
  for (uint64_t i = 0; i < layer_count_; ++i) {
    if (i >= kFastEnhancerLayerSlots) return Error::make(ErrorKind::Invalid, "index out of bounds: encoder layer %" PRIu64, i);
    if (!layers_[i]) continue;
    if (!out.skips[i]) return Error::make(ErrorKind::Internal, "Expected tensor");
    MUREL_ASSIGN(Tensor copy, stack_copy(arena, *out.skips[i]));
    MUREL_ASSIGN(out.skips[i + 1], layers_[i]->forward(arena, std::move(copy)));
  }
  // Frame 0 of the newest Z + 1 frames is the one being enhanced; the look-ahead layers have
  // gathered the frames after it into it.
  for (uint64_t i = 0; i <= layer_count_; ++i) {
    if (!out.skips[i]) continue;
    Tensor full = std::move(*out.skips[i]);
    MUREL_ASSIGN(Tensor first, full.view({kAll, kAll, {0, 1}, kAll}));
    MUREL_ASSIGN(out.skips[i], stack_copy(arena, first));
    full.release();
  }
  if (!out.skips[layer_count_]) return Error::make(ErrorKind::Internal, "Expected tensor");
  MUREL_ASSIGN(out.h, stack_copy(arena, *out.skips[layer_count_]));
  return out;
}

}  // namespace murel
