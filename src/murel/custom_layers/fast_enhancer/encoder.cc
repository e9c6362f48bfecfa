/*
 * Narrows a few complex frames to a map of C channels and refines it layer by layer, saving the
 * first frame of every stage's output. create() builds the convolutions, plan() fixes the extents
 * and the scratch size, and run() depends on both. The maps alternate between two scratch buffers,
 * while the saved frames go to the caller's skips, which outlast the pass.
 */
#include "murel/custom_layers/fast_enhancer/encoder.h"

#include <algorithm>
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
    // With encoder_lookahead 2 and lookahead_layers 1, layer 0 gets a kernel of 3 frames, its own
    // and the 2 after it, and later layers a kernel of 1.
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

Status FastEnhancerEncoder::plan(uint64_t frames, uint64_t bins) {
  MUREL_ASSIGN(const TimeFreq e0, input_conv_->plan(frames, bins));
  uint64_t most = input_conv_->planned().scratch;
  for (uint64_t i = 0; i < layer_count_; ++i) {
    MUREL_ASSIGN(const TimeFreq e, layers_[i]->plan(e0.t, e0.f));
    // run() swaps two buffers of one size between layers, so a layer that changed the map's
    // extents would break its offsets.
    if (e.t != e0.t || e.f != e0.f) {
      return Error::make(ErrorKind::Invalid, "FastEnhancer encoder layer %" PRIu64 " turns %" PRIu64 " frames of %"
                         PRIu64 " bins into %" PRIu64 " of %" PRIu64, i, e0.t, e0.f, e.t, e.f);
    }
    most = std::max(most, layers_[i]->planned().scratch);
  }
  frames_ = e0.t;
  width_ = e0.f;
  const uint64_t map = (input_conv_->out_channels() * e0.t * e0.f + 15) / 16 * 16;
  scratch_ = 2 * map + most;
  return Status::Ok();
}

void FastEnhancerEncoder::run(const Arena& arena, const float* x, float* const* skips, float* scratch) const noexcept {
  const uint64_t C = input_conv_->out_channels(), T = frames_, F = width_;
  const uint64_t map = (C * T * F + 15) / 16 * 16;
  float* a = scratch;
  float* b = a + map;
  float* s = b + map;
  // Frame 0 of each map is the one being enhanced; the look-ahead layers have gathered the
  // frames after it into it.
  auto keep_first = [&](const float* m, float* skip) {
    // Maps are [C, T, F] and skips [C, F]: with T = 3 and F = 64, channel 1 is read from 192 and
    // written to 64.
    for (uint64_t c = 0; c < C; ++c) std::copy_n(m + c * T * F, F, skip + c * F);
  };
  input_conv_->run(arena, x, a, s);
  keep_first(a, skips[0]);
  for (uint64_t i = 0; i < layer_count_; ++i) {
    layers_[i]->run(arena, a, b, s);
    // After the swap a holds this layer's output, which is the next layer's input, and b may be
    // overwritten.
    std::swap(a, b);
    keep_first(a, skips[i + 1]);
  }
}

}  // namespace murel
