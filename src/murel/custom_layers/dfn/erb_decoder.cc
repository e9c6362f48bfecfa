/*
 * Builds and runs the stage that turns one frame's embedding into one gain per ERB band. build()
 * creates the layers and then plans them from the deepest map up to the full band count, comparing
 * each resulting width with the skip it has to meet, because run() returns no status and cannot
 * report a mismatch. The scratch size computed at the end of build() and the pointers laid out in
 * run() describe the same buffer, so they have to change together. The GRU state must be taken
 * through prepare() before the first run().
 */
#include "murel/custom_layers/dfn/erb_decoder.h"

#include <cinttypes>

#include "murel/custom_layers/dfn/dfn_hop.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(ErbDecoder);

namespace {

Result<Conv2dNormAct> block(const char* name, UsizePair kernel, uint64_t in, uint64_t out,
                            std::optional<Activation> activation, bool separable, const Conv2dNormActParams& p) {
  return named(name, Conv2dNormAct::create(dfn_block_config(kernel, in, out, 1, true, separable, true, activation), p));
}

Result<Conv2dNormActPixelShuffle> upsample(const char* name, uint64_t C, UsizePair kernel, bool separable,
                                           const Conv2dNormActParams& p) {
  return named(name, Conv2dNormActPixelShuffle::create(C, C, 2, kernel, separable, true, Activation::ReLU, p));
}

// Demands exact equality: a level and its skip are added bin by bin, so neither may be wider.
Status expect_width(const char* what, uint64_t got, uint64_t want) {
  if (got == want) return Status::Ok();
  return Error::make(ErrorKind::Invalid, "ERB decoder %s gives %" PRIu64 " bins where %" PRIu64 " are added",
                     what, got, want);
}

}  // namespace

Result<ErbDecoder> ErbDecoder::create(const DeepFilterNetConfig& c, const ErbDecoderParams& p,
                                      const DfnEncoderGeometry& enc) {
  return built<ErbDecoder>(c, p, enc);
}

// Layers are stored in d as they are made, while channels_, widths_ and run_scratch_ are set after
// the last check. An error therefore leaves d partly filled, and it must not be run.
Status ErbDecoder::build(ErbDecoder& d, const DeepFilterNetConfig& c, const ErbDecoderParams& p,
                         const DfnEncoderGeometry& enc) {
  const uint64_t C = c.channels, H = c.embedding_size;
  const UsizePair one{1, 1};
  const bool sep = c.separable;
  SqueezedGruConfig g;
  // The output layer brings the GRU row to erb_width, so that it can be read as a [C, F3] map.
  g.output_size = enc.erb_width;
  g.num_layers = c.erb_gru_layers;
  g.groups = c.linear_groups;
  g.batch_first = true;
  g.relu = true;
  g.input_size = H;
  g.hidden_size = H;
  MUREL_BUILD(d.embedding_gru_, SqueezedGru::create(g, p.embedding_gru));
  MUREL_ASSIGN(d.skip_conv3_, block("skip_conv3", one, C, C, Activation::ReLU, sep, p.skip_conv3));
  MUREL_ASSIGN(d.skip_conv2_, block("skip_conv2", one, C, C, Activation::ReLU, sep, p.skip_conv2));
  MUREL_ASSIGN(d.skip_conv1_, block("skip_conv1", one, C, C, Activation::ReLU, sep, p.skip_conv1));
  MUREL_ASSIGN(d.skip_conv0_, block("skip_conv0", one, C, C, Activation::ReLU, sep, p.skip_conv0));
  MUREL_ASSIGN(d.level_conv3_, block("level_conv3", c.kernel, C, C, Activation::ReLU, sep, p.level_conv3));
  MUREL_ASSIGN(d.upsample2_, upsample("upsample2", C, c.kernel, sep, p.upsample2));
  MUREL_ASSIGN(d.upsample1_, upsample("upsample1", C, c.kernel, sep, p.upsample1));
  // Without a configured activation the mask uses a sigmoid, which keeps the gains between 0 and
  // 1.
  const Activation mask_act = c.erb_activation.value_or(Activation::Sigmoid);
  if (mask_act == Activation::LeakyReLU) {
    return Error::make(ErrorKind::Unsupported, "LeakyReLU activation is not supported in Conv2dNormAct");
  }
  MUREL_BUILD(d.mask_conv_, block("mask_conv", c.kernel, C, 1, mask_act, sep, p.mask_conv));

  // One frame per call; every level keeps the frame count and must meet its skip's width.
  const uint64_t f3 = enc.erb_widths[3];
  // The product must match exactly: 64 channels of 8 bins need a GRU width of 512. Zero bins are
  // refused separately, since a zero width would otherwise satisfy the equation.
  if (f3 == 0 || enc.erb_width != f3 * C) {
    return Error::make(ErrorKind::Invalid, "ERB decoder GRU width %" PRIu64 " does not reshape to %" PRIu64
                       " channels of %" PRIu64 " bins", enc.erb_width, C, f3);
  }
  // x carries the width one plan yields into the next, so these calls must follow the order of the
  // pass. With encoder widths 32, 16, 8, 8 and 32 bands, the chain has to give 8, 16, 32 and 32.
  TimeFreq x;
  MUREL_ASSIGN(x, d.level_conv3_->plan(1, f3));
  MUREL_TRY(expect_width("level 3", x.f, enc.erb_widths[2]));
  MUREL_ASSIGN(x, d.upsample2_->plan(1, x.f));
  MUREL_TRY(expect_width("level 2", x.f, enc.erb_widths[1]));
  MUREL_ASSIGN(x, d.upsample1_->plan(1, x.f));
  MUREL_TRY(expect_width("level 1", x.f, enc.erb_widths[0]));
  MUREL_ASSIGN(x, d.mask_conv_->plan(1, x.f));
  MUREL_TRY(expect_width("mask", x.f, c.erb_bands));
  // Skip i takes the encoder's map i at its own width. All plans must be made before the planned
  // scratch sizes are read below.
  Conv2dNormAct* skips[4] = {&*d.skip_conv0_, &*d.skip_conv1_, &*d.skip_conv2_, &*d.skip_conv3_};
  for (int i = 0; i < 4; ++i) MUREL_TRY(named("skip", skips[i]->plan(1, enc.erb_widths[i])));
  d.channels_ = C;
  for (int i = 0; i < 4; ++i) d.widths_[i] = enc.erb_widths[i];
  // The blocks run in turn and share one scratch area, hence the largest need and not the sum.
  // With erb_width 512, C 64 and widest 32, the maps in front of it take 2 * 512 + 2 * 64 * 32 =
  // 5120 floats.
  const uint64_t widest = widest_erb_map(d.widths_);
  const uint64_t blocks = largest_block_scratch(
      {d.skip_conv0_->planned().scratch, d.skip_conv1_->planned().scratch, d.skip_conv2_->planned().scratch,
       d.skip_conv3_->planned().scratch, d.level_conv3_->planned().scratch, d.upsample2_->planned().scratch,
       d.upsample1_->planned().scratch, d.mask_conv_->planned().scratch, d.embedding_gru_->scratch_floats()});
  // The GRU's row and its [C, F3] map, then two level maps of at most C * widest.
  d.run_scratch_ = 2 * enc.erb_width + 2 * C * widest + blocks;
  return Status::Ok();
}

void ErbDecoder::run(const Arena& arena, const float* embedding, const float* const maps[4], float* gains,
                     float* scratch) noexcept {
  // P equals the GRU's output width, as build() has checked.
  const uint64_t C = channels_, P = C * widths_[3];
  const uint64_t widest = widest_erb_map(widths_);
  // Splits scratch in the order build() sized it: two rows of P, two level maps of C * widest,
  // then the blocks' area. For P = 512 and C * widest = 2048 the offsets are 0, 512, 1024, 3072
  // and 5120.
  float* y = scratch;
  float* yp = y + P;
  float* p = yp + P;
  float* t = p + C * widest;
  const ErbLevels<Conv2dNormActPixelShuffle> levels{*embedding_gru_,
                                                    {&*skip_conv0_, &*skip_conv1_, &*skip_conv2_, &*skip_conv3_},
                                                    *level_conv3_, *upsample2_, *upsample1_, *mask_conv_,
                                                    C, widths_};
  run_erb_levels(arena, levels, embedding, maps, gains, y, yp, p, t, t + C * widest);
}

}  // namespace murel
