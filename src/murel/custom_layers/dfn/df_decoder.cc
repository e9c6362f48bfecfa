/*
 * Computes the deep filter's coefficients for one frame from two sources: the embedding, through a
 * GRU and a grouped linear layer, and the encoder's df0 map, through a skip convolution. build()
 * fixes the widths and the scratch size, run() splits the scratch and runs both branches, and
 * finish() joins them. The GRU carries state between frames, so prepare() must come before the
 * first run().
 */
#include "murel/custom_layers/dfn/df_decoder.h"

#include <cinttypes>
#include <cstdio>

#include "murel/checked.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(DfDecoder);

Result<DfDecoder> DfDecoder::create(const DeepFilterNetConfig& c, const DfDecoderParams& p,
                                    const DfnEncoderGeometry& enc) {
  return built<DfDecoder>(c, p, enc);
}

Status DfDecoder::build(DfDecoder& d, const DeepFilterNetConfig& c, const DfDecoderParams& p,
                        const DfnEncoderGeometry& enc) {
  const Activation act = c.df_activation.value_or(Activation::Tanh);
  if (act != Activation::Tanh && act != Activation::Linear) {
    return Error::make(ErrorKind::Unsupported, "Unsupported activation %s in DfDecoder", activation_name(act));
  }
  uint64_t width, outputs;
  // Two values per tap: df_order 5 gives a width of 10, and 96 bins then give 960 outputs.
  if (!checked_mul(c.df_order, 2, &width) || !checked_mul(c.df_bins, width, &outputs)) {
    return Error::make(ErrorKind::CapacityOverflow, "DF decoder output width overflows");
  }
  Conv2dNormActConfig s;
  s.in_channels = c.channels;
  s.out_channels = width;
  s.activation = Activation::ReLU;
  s.fpad = true;
  s.tpad = true;
  s.separable = c.separable;
  s.norm = true;
  Status skip = build_into(d.df_skip_conv_, [&] { return Conv2dNormAct::create(s, p.df_skip_conv); });
  if (!skip.ok()) return Error::make(skip.error().kind(), "df_skip_conv: %s", skip.error().message());
  SqueezedGruConfig g;
  g.num_layers = c.df_gru_layers;
  g.groups = c.linear_groups;
  g.batch_first = true;
  g.relu = true;
  g.input_size = c.embedding_size;
  g.hidden_size = c.embedding_size;
  MUREL_BUILD(d.df_gru_, SqueezedGru::create(g, p.df_gru));
  MUREL_BUILD(d.df_output_, GroupedLinear::create({c.embedding_size, outputs, c.linear_groups}, p.df_output));
  TimeFreq x;
  MUREL_ASSIGN(x, d.df_skip_conv_->plan(1, enc.df_width));
  // finish() adds the skip map to the linear output bin by bin, so the convolution must keep
  // exactly df_bins bins.
  if (x.f != c.df_bins) {
    return Error::make(ErrorKind::Invalid, "DF decoder skip gives %" PRIu64 " bins, expected %" PRIu64, x.f, c.df_bins);
  }
  d.df_bins_ = c.df_bins;
  d.coefficient_width_ = width;
  d.activation_ = act;
  // The GRU's row and the skip's [2 * df_order, df_bins] map, then the blocks' scratch.
  d.run_scratch_ = d.df_gru_->output_width() + outputs +
                   largest_block_scratch({d.df_skip_conv_->planned().scratch, d.df_gru_->scratch_floats()});
  return Status::Ok();
}

// Splits the scratch just as build() summed it: the GRU row y, the skip map c, then space s that
// both blocks use in turn.
void DfDecoder::run(const Arena& arena, const float* embedding, const float* df0, float* z, float* scratch) noexcept {
  const uint64_t F = df_bins_;
  float* y = scratch;
  float* c = y + df_gru_->output_width();
  float* s = c + F * coefficient_width_;
  df_gru_->run(arena, embedding, y, s);
  df_skip_conv_->run(arena, df0, c, s);
  finish(arena, y, c, F, z);
}

// The linear output is laid out bins first and the skip map taps first, so the sum transposes on
// the fly. With W = 10, F = 96 and c_stride = 96, bin 3 and value 1 add c[99] to z[31].
void DfDecoder::finish(const Arena& arena, const float* y, const float* c, uint64_t c_stride, float* z) const noexcept {
  const uint64_t F = df_bins_, W = coefficient_width_;
  df_output_->run(arena, y, z, 1);
  // The activation covers the linear output alone. The skip is added afterwards, so the final
  // coefficients are not confined to -1 to 1.
  if (activation_ == Activation::Tanh) {
    Tensor t = Tensor::borrowed(z, {F * W});
    tanh_inplace(t, arena.hardware());
  }
  // The skip's [W, F] map read as [F, W], added as add_inplace sums.
  for (uint64_t f = 0; f < F; ++f)
    for (uint64_t k = 0; k < W; ++k) z[f * W + k] = c[k * c_stride + f] + z[f * W + k];
}

}  // namespace murel
