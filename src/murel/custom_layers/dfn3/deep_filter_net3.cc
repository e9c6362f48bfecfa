/*
 * Runs a DeepFilterNet3 speech enhancer one hop at a time on a window of df_order spectrum frames.
 * create() validates the configuration, builds and plans the blocks, and allocates the carried
 * state and one scratch block, which plan_hop() divides up. Each hop goes through hop_encode(),
 * which updates the feature histories and leaves the embedding and skip maps in that scratch;
 * vad_head() and hop_decode() then read them there, so encoding must come first. Feature
 * histories, running means, the pathway history and the GRU states carry over between calls until
 * reset(), so windows must arrive in stream order. run() makes no checks; forward() and
 * forward_vad() check the window and call prepare() first.
 */
#include "murel/custom_layers/dfn3/deep_filter_net3.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>

#include "murel/checked.h"
#include "murel/custom_layers/common/complex_spectrogram_filter.h"
#include "murel/custom_layers/dfn/dfn_hop.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(DeepFilterNet3);

namespace {

Result<Conv2dNormAct> block(const char* name, UsizePair kernel, uint64_t in, uint64_t out, uint64_t fstride,
                            Activation activation, const Conv2dNormActParams& p) {
  // Published weights carry their batch norms folded into the last convolution's bias.
  const Conv2dNormActConfig c = dfn_block_config(kernel, in, out, fstride, false, true, p.norm.has_value(), activation);
  return named(name, Conv2dNormAct::create(c, p));
}

Result<Conv2dNormActTransposed> upsample(const char* name, uint64_t C, UsizePair kernel,
                                         const Conv2dNormActParams& p) {
  if (kernel.first != 1) {
    return Error::make(ErrorKind::Invalid, "%s: transposed upsampling takes a time kernel of 1, got %" PRIu64, name,
                       kernel.first);
  }
  return named(name, Conv2dNormActTransposed::create(C, 2, kernel.second, Activation::ReLU, p));
}

Result<SqueezedGru> squeezed(const char* name, uint64_t in, uint64_t hidden, std::optional<uint64_t> out,
                             uint64_t layers, const PackedSqueezedGruParams& p) {
  // The group count is left at its default because packed weights bring their own. Without an
  // output size the result stays at the GRU width.
  SqueezedGruConfig g;
  g.output_size = out;
  g.num_layers = layers;
  g.batch_first = true;
  g.relu = true;
  g.input_size = in;
  g.hidden_size = hidden;
  return named(name, SqueezedGru::create(g, p));
}

Result<GroupedLinear> grouped(const char* name, uint64_t in, uint64_t out, const PackedGroupedLinearParams& p) {
  return named(name, GroupedLinear::create(in, out, p));
}

Status expect_width(const char* what, uint64_t got, uint64_t want) {
  if (got == want) return Status::Ok();
  return Error::make(ErrorKind::Invalid, "DeepFilterNet3 %s gives %" PRIu64 " bins where %" PRIu64 " are needed", what,
                     got, want);
}

// Contiguity matters because reset() copies these vectors straight from data(), ignoring strides.
Status check_vector(const Tensor& t, uint64_t n, const char* what) {
  if (t.numel() != n || !t.is_contiguous()) {
    return Error::make(ErrorKind::Invalid, "%s must hold %" PRIu64 " values, got %" PRIu64, what, n, t.numel());
  }
  return check_span(t, what);
}

// Floor of the running magnitude mean the complex features are divided by: over minutes of digital
// silence on a thread that flushes denormals the mean reaches zero, and 0 / 0 would feed NaN to the
// encoder (its ReLUs happen to drop it; the features should not rely on that).
constexpr float kMinUnitNorm = 1e-30f;

// Moves rows [1, rows) of a [rows, width] block one row up; the caller writes the last row.
void shift_rows(float* block, uint64_t rows, uint64_t width) {
  // Source and destination overlap, hence memmove. One row moves nothing, while zero rows would
  // wrap the unsigned count, which is why create() refuses histories of zero frames.
  std::memmove(block, block + width, (rows - 1) * width * sizeof(float));
}

// The runs of an ERB matrix that the matrix product would read as f32 with contiguous columns;
// none for other matrices, which keep the product.
Status erb_runs(const Tensor& m, std::optional<ColumnRuns>& runs) {
  // Leaving runs empty is not an error: the hop then takes the matrix product. The column stride
  // is irrelevant when there is at most one column.
  if (m.ndim() != 2 || !m.is_f32() || (m.dim(1) > 1 && m.strides()[1] != 1)) return Status::Ok();
  MUREL_ASSIGN(runs, ColumnRuns::create(m));
  return Status::Ok();
}

}  // namespace

Status DeepFilterNet3::build_encoder(Blocks& b, const DeepFilterNet3Config& c, const Dfn3EncoderParams& ep) {
  // Two of the ERB convolutions and one of the complex path have a frequency stride of 2, hence
  // the quarter and the half. With 64 channels, 32 bands and 96 DF bins, P is 512 and Q is 3072.
  // The products cannot overflow because create() has already checked them before dividing.
  const uint64_t C = c.channels, H = c.embedding_size, P = c.erb_bands * C / 4, Q = c.df_bins * C / 2;
  MUREL_ASSIGN(b.erb_conv[0], block("erb_conv0", c.input_kernel, 1, C, 1, Activation::ReLU, ep.erb_conv0));
  MUREL_ASSIGN(b.erb_conv[1], block("erb_conv1", c.kernel, C, C, 2, Activation::ReLU, ep.erb_conv1));
  MUREL_ASSIGN(b.erb_conv[2], block("erb_conv2", c.kernel, C, C, 2, Activation::ReLU, ep.erb_conv2));
  MUREL_ASSIGN(b.erb_conv[3], block("erb_conv3", c.kernel, C, C, 1, Activation::ReLU, ep.erb_conv3));
  MUREL_ASSIGN(b.df_conv0, block("df_conv0", c.input_kernel, 2, C, 1, Activation::ReLU, ep.df_conv0));
  MUREL_ASSIGN(b.df_conv1, block("df_conv1", c.kernel, C, C, 2, Activation::ReLU, ep.df_conv1));
  MUREL_ASSIGN(b.df_embedding, grouped("df_embedding", Q, P, ep.df_embedding));
  MUREL_ASSIGN(b.embedding_gru, squeezed("embedding_gru", P, H, P, c.encoder_gru_layers, ep.embedding_gru));
  // The range comes from the configuration and the layer from the weights; one without the other
  // could not give a value in dB, so they must come together.
  if (c.lsnr.has_value() != ep.lsnr.has_value()) {
    return Error::make(ErrorKind::Invalid, "DeepFilterNet3 LSNR head: range %s, weights %s",
                       c.lsnr ? "present" : "absent", ep.lsnr ? "present" : "absent");
  }
  if (ep.lsnr) {
    MUREL_ASSIGN(b.lsnr, Linear::create(*ep.lsnr, P, 1));
  }
  // One frame per call: the complex path must end in maps that flatten to Q.
  TimeFreq d0, d1;
  // The history goes in with input_kernel.first frames and must come out as a single one, since
  // each hop produces one frame.
  MUREL_ASSIGN(d0, b.df_conv0->plan(c.input_kernel.first, c.df_bins));
  MUREL_ASSIGN(d1, b.df_conv1->plan(d0.t, d0.f));
  MUREL_TRY(expect_width("complex path time", d0.t, 1));
  MUREL_TRY(expect_width("complex input map", d0.f, c.df_bins));
  return expect_width("complex path", d1.f * C, Q);
}

Status DeepFilterNet3::build_decoders(Blocks& b, const DeepFilterNet3Config& c, const DeepFilterNet3Params& p) {
  const uint64_t C = c.channels, H = c.embedding_size, P = c.erb_bands * C / 4;
  const Dfn3ErbDecoderParams& rp = p.erb_decoder;
  const UsizePair one{1, 1};
  MUREL_ASSIGN(b.erb_gru, squeezed("erb embedding_gru", P, H, P, c.erb_gru_layers, rp.embedding_gru));
  MUREL_ASSIGN(b.skip_conv[3], block("skip_conv3", one, C, C, 1, Activation::ReLU, rp.skip_conv3));
  MUREL_ASSIGN(b.skip_conv[2], block("skip_conv2", one, C, C, 1, Activation::ReLU, rp.skip_conv2));
  MUREL_ASSIGN(b.skip_conv[1], block("skip_conv1", one, C, C, 1, Activation::ReLU, rp.skip_conv1));
  MUREL_ASSIGN(b.skip_conv[0], block("skip_conv0", one, C, C, 1, Activation::ReLU, rp.skip_conv0));
  MUREL_ASSIGN(b.level_conv3, block("level_conv3", c.kernel, C, C, 1, Activation::ReLU, rp.level_conv3));
  MUREL_ASSIGN(b.upsample2, upsample("upsample2", C, c.kernel, rp.upsample2));
  MUREL_ASSIGN(b.upsample1, upsample("upsample1", C, c.kernel, rp.upsample1));
  MUREL_ASSIGN(b.mask_conv, block("mask_conv", c.kernel, C, 1, 1, Activation::Sigmoid, rp.mask_conv));

  const Dfn3DfDecoderParams& dp = p.df_decoder;
  uint64_t taps = 0, outputs = 0;
  // Each tap needs a real and an imaginary coefficient: order 5 gives 10 values a bin, and 96 bins
  // give 960 outputs.
  if (!checked_mul(c.df_order, 2, &taps) || !checked_mul(c.df_bins, taps, &outputs)) {
    return Error::make(ErrorKind::CapacityOverflow, "DeepFilterNet3 coefficient width overflows");
  }
  // No output layer here, so the result is H wide, the same as df_skip, and the two can be added
  // value by value.
  MUREL_ASSIGN(b.df_gru, squeezed("df_gru", P, H, std::nullopt, c.df_gru_layers, dp.df_gru));
  MUREL_ASSIGN(b.df_skip, grouped("df_skip", P, H, dp.df_skip));
  MUREL_ASSIGN(b.df_output, grouped("df_output", H, outputs, dp.df_output));
  // One output channel per real or imaginary coefficient over df_bins bins, so the map has as many
  // values as df_output and the two can be summed.
  MUREL_ASSIGN(b.df_pathway, block("df_pathway", {c.df_pathway_kernel, 1}, C, taps, 1, Activation::ReLU, dp.df_pathway));
  MUREL_ASSIGN(const TimeFreq x, b.df_pathway->plan(c.df_pathway_kernel, c.df_bins));
  MUREL_TRY(expect_width("pathway", x.f, c.df_bins));
  MUREL_TRY(expect_width("pathway time", x.t, 1));

  if (c.vad) {
    if (!p.vad_decoder) return Error::make(ErrorKind::Invalid, "Expected VAD decoder params");
    // The head reads the embedding itself, as one channel of P features, so its configured width
    // has to agree.
    if (c.vad->input_size != P) {
      return Error::make(ErrorKind::Invalid, "VAD head reads %" PRIu64 " features, the embedding has %" PRIu64,
                         c.vad->input_size, P);
    }
    VadDecoderConfig vc{c.vad->kernel, P, 1, c.vad->channels, c.vad->extra_blocks, c.vad->lookahead};
    MUREL_ASSIGN(b.vad_decoder, named("VAD decoder", VadDecoder::create(vc, *p.vad_decoder)));
    MUREL_TRY(b.vad_decoder->plan());
  }
  return Status::Ok();
}

Result<DeepFilterNet3> DeepFilterNet3::create(const DeepFilterNet3Config& c, const DeepFilterNet3Params& p) {
  const uint64_t C = c.channels, H = c.embedding_size;
  if (!c.separable) {
    return Error::make(ErrorKind::Unsupported, "DeepFilterNet3 blocks are separable; a dense network is not supported");
  }
  if (c.conv_lookahead != c.df_lookahead) {
    return Error::make(ErrorKind::Unsupported, "DeepFilterNet3 needs the encoder lookahead (%" PRIu64
                       ") to equal the DF lookahead (%" PRIu64 ")", c.conv_lookahead, c.df_lookahead);
  }
  // The decay test is written as a negated range so that NaN, which fails every comparison, is
  // refused too. A decay of exactly 1 would freeze the running means at their start values.
  if (c.df_pathway_kernel == 0 || c.input_kernel.first == 0 || !(c.norm_alpha >= 0.0f && c.norm_alpha < 1.0f)) {
    return Error::make(ErrorKind::Invalid, "DeepFilterNet3 needs pathway and input kernels of at least one frame and a "
                       "normalisation decay in [0, 1) (got %" PRIu64 ", %" PRIu64 ", %g)", c.df_pathway_kernel,
                       c.input_kernel.first, static_cast<double>(c.norm_alpha));
  }
  // The local-SNR range scales a sigmoid: any bound that is not a number, or a span that overflows,
  // makes every estimate NaN or infinite.
  if (c.lsnr && !std::isfinite(c.lsnr->max_db - c.lsnr->min_db)) {
    return Error::make(ErrorKind::Invalid, "DeepFilterNet3 local-SNR range [%g, %g] dB is not a finite span",
                       static_cast<double>(c.lsnr->min_db), static_cast<double>(c.lsnr->max_db));
  }
  // Full products, not yet divided: from here on P is four times and Q twice the widths the build
  // functions use.
  uint64_t P = 0, Q = 0;
  if (!checked_mul(c.erb_bands, C, &P) || !checked_mul(c.df_bins, C, &Q)) {
    return Error::make(ErrorKind::CapacityOverflow, "DeepFilterNet3 widths overflow");
  }
  // Tests the divided widths, so sizes that are not zero but too small also fail: 3 bands with 1
  // channel give 3 / 4 = 0.
  if (C == 0 || P / 4 == 0 || Q / 2 == 0 || H == 0) {
    return Error::make(ErrorKind::Invalid, "DeepFilterNet3 needs channels, ERB bands, DF bins and a GRU width");
  }
  DeepFilterNet3 n;
  MUREL_ASSIGN(const DfnFraming framing, dfn_framing(c.fft_size, c.hop_size, c.df_order, c.df_lookahead,
                                                     c.conv_lookahead, c.input_kernel));
  n.spectrum_scale_ = framing.spectrum_scale;
  MUREL_ASSIGN(n.bins_, check_erb_matrices(p.erb_filterbank, p.erb_inverse, c.erb_bands, c.df_bins));
  MUREL_TRY(check_vector(p.erb_norm_start, c.erb_bands, "ERB normalisation start"));
  MUREL_TRY(check_vector(p.df_norm_start, c.df_bins, "DF normalisation start"));

  n.b_.reset(new (std::nothrow) Blocks());
  if (!n.b_) return Error::make(ErrorKind::OutOfMemory, "out of memory allocating the DeepFilterNet3 blocks");
  Blocks& b = *n.b_;
  MUREL_TRY(build_encoder(b, c, p.encoder));
  MUREL_TRY(build_decoders(b, c, p));
  // One frame per call: the ERB path must end in a map that flattens to P, and every decoder
  // level must meet its skip's width.
  TimeFreq x{c.input_kernel.first, c.erb_bands};
  uint64_t erb_widths[4];
  for (int i = 0; i < 4; ++i) {
    // Each plan takes the extents the previous one produced. The widths are kept because the
    // decoder has to meet them again in reverse order.
    MUREL_ASSIGN(x, b.erb_conv[i]->plan(x.t, x.f));
    erb_widths[i] = x.f;
  }
  MUREL_TRY(expect_width("ERB path time", x.t, 1));
  // Also refuses sizes the division truncates badly: 30 bands with 4 channels give P / 4 = 30,
  // which is no multiple of 4 channels.
  MUREL_TRY(expect_width("ERB path", x.f * C, P / 4));
  // The decoder climbs back through the encoder's widths: level 3 must meet erb_widths[2], the
  // upsamplers erb_widths[1] and then erb_widths[0], and the mask needs one value per ERB band.
  MUREL_ASSIGN(x, b.level_conv3->plan(1, erb_widths[3]));
  MUREL_TRY(expect_width("decoder level 3", x.f, erb_widths[2]));
  MUREL_ASSIGN(x, b.upsample2->output_extents(1, x.f));
  MUREL_TRY(expect_width("decoder level 2", x.f, erb_widths[1]));
  MUREL_ASSIGN(x, b.upsample1->output_extents(1, x.f));
  MUREL_TRY(expect_width("decoder level 1", x.f, erb_widths[0]));
  MUREL_ASSIGN(x, b.mask_conv->plan(1, x.f));
  MUREL_TRY(expect_width("mask", x.f, c.erb_bands));
  for (int i = 0; i < 4; ++i) MUREL_TRY(named("skip", b.skip_conv[i]->plan(1, erb_widths[i])));

  n.filterbank_ = p.erb_filterbank.borrow();
  n.erb_inverse_ = p.erb_inverse.borrow();
  MUREL_TRY(erb_runs(n.filterbank_, n.filterbank_runs_));
  MUREL_TRY(erb_runs(n.erb_inverse_, n.erb_inverse_runs_));
  n.erb_start_ = p.erb_norm_start.borrow();
  n.df_start_ = p.df_norm_start.borrow();
  if (c.lsnr) n.lsnr_range_ = *c.lsnr;
  n.alpha_ = c.norm_alpha;
  n.erb_bands_ = c.erb_bands;
  n.df_bins_ = c.df_bins;
  n.df_order_ = c.df_order;
  // The frame being enhanced lies df_lookahead frames before the newest. With order 5 and
  // lookahead 2 it is index 2, leaving frames 3 and 4 as its future.
  n.current_frame_ = c.df_order - c.df_lookahead - 1;
  n.channels_ = C;
  n.input_frames_ = c.input_kernel.first;
  n.pathway_frames_ = c.df_pathway_kernel;
  n.erb_width_ = erb_widths[3];
  for (int i = 0; i < 4; ++i) n.erb_widths_[i] = erb_widths[i];
  n.df1_width_ = b.df_conv1->planned().out_f;
  // So far the upsamplers were only asked for their extents; planning them now provides the
  // scratch sizes plan_hop() reads.
  MUREL_ASSIGN(x, b.upsample2->plan(1, erb_widths[2]));
  MUREL_ASSIGN(x, b.upsample1->plan(1, erb_widths[1]));
  uint64_t len = 0, part = 0;
  // One block holds everything the features carry: real and imaginary histories plus the magnitude
  // mean, the ERB history plus its mean, and the pathway's maps. With 3 input frames, 96 DF bins,
  // 32 bands, 64 channels and 5 pathway frames that is 672 + 128 + 30720 = 31520 floats.
  bool ok = checked_mul(2 * n.input_frames_ + 1, c.df_bins, &len) &&
            checked_mul(n.input_frames_ + 1, c.erb_bands, &part) && checked_add(len, part, &len) &&
            checked_mul(C * n.pathway_frames_, c.df_bins, &part) && checked_add(len, part, &len);
  if (!ok) return Error::make(ErrorKind::CapacityOverflow, "DeepFilterNet3 state size overflows");
  MUREL_ASSIGN(n.state_, AlignedBlock::allocate(len, sizeof(float)));
  n.state_len_ = len;
  // When the planned block can read its input through row pointers, the history becomes a ring and
  // no hop has to shift it.
  if (b.df_pathway->planned().frame_rows) {
    // One table per ring position: table h lists each channel's frames oldest first when slot h
    // holds the oldest map.
    const uint64_t K = n.pathway_frames_;
    // K tables of C * K pointers each. They point into state_, so that block must not be
    // reallocated while the tables are in use.
    n.pathway_rows_.reset(new (std::nothrow) const float*[K * C * K]);
    if (!n.pathway_rows_) return Error::make(ErrorKind::OutOfMemory, "out of memory allocating the pathway rows");
    const float* hist = n.pathway_history();
    // For K = 3 and h = 2 the slots are visited as 2, 0, 1. A slot is a whole [C, df_bins] map, so
    // a channel's successive frames lie C * df_bins floats apart.
    for (uint64_t h = 0; h < K; ++h)
      for (uint64_t ch = 0; ch < C; ++ch)
        for (uint64_t t = 0, slot = h; t < K; ++t, slot = slot + 1 == K ? 0 : slot + 1)
          n.pathway_rows_[(h * C + ch) * K + t] = hist + (slot * C + ch) * c.df_bins;
  }
  // Comes after every block plan and stored width, because the layout is computed from them.
  MUREL_TRY(n.plan_hop());
  // The fresh state has no defined start until this fills it; the running means in particular come
  // from the start vectors.
  n.reset();
  return n;
}

// Cuts one allocation into the buffers a hop needs, so that running a hop allocates nothing.
// Buffers that outlive a step, such as the skip maps and the embedding, get their own pieces.
Status DeepFilterNet3::plan_hop() {
  const Blocks& b = *b_;
  const uint64_t F = bins_, E = erb_bands_, C = channels_, Fdf = df_bins_, W = 2 * df_order_;
  const uint64_t P = b.embedding_gru->output_width(), H = b.df_gru->output_width();
  HopLayout& l = layout_;
  HopLayoutCutter cut;
  // The decoder's two working maps serve several levels in turn, so they are sized for the widest
  // ERB map.
  const uint64_t widest = widest_erb_map(erb_widths_);
  l.power = cut.take(F);
  l.bands = cut.take(E);
  for (int i = 0; i < 4; ++i) l.maps[i] = cut.take(C * erb_widths_[i]);
  l.c0 = cut.take(C * Fdf);
  l.c1 = cut.take(C * df1_width_);
  l.flat = cut.take(C * df1_width_);
  l.x = cut.take(2 * P);  // the ERB map's row, then the complex path's embedding
  l.embedding = cut.take(P);
  l.lsnr = cut.take(1);
  l.y = cut.take(b.erb_gru->output_width());
  l.yp = cut.take(C * erb_width_);
  l.p = cut.take(C * widest);
  l.t = cut.take(C * widest);
  l.gains = cut.take(E);
  l.c = cut.take(H);
  l.skip = cut.take(H);
  l.path = cut.take(W * Fdf);
  l.z = cut.take(W * Fdf);
  l.g = cut.take(F);
  l.output = cut.take(2 * F);
  // Blocks run one at a time and share this piece, which must fit the largest of them. A block
  // added to the hop has to be added to this list as well, or it could write past the end.
  l.blocks = cut.take(largest_block_scratch(
      {b.erb_conv[0]->planned().scratch, b.erb_conv[1]->planned().scratch, b.erb_conv[2]->planned().scratch,
       b.erb_conv[3]->planned().scratch, b.df_conv0->planned().scratch, b.df_conv1->planned().scratch,
       b.skip_conv[0]->planned().scratch, b.skip_conv[1]->planned().scratch, b.skip_conv[2]->planned().scratch,
       b.skip_conv[3]->planned().scratch, b.level_conv3->planned().scratch, b.upsample2->planned().scratch,
       b.upsample1->planned().scratch, b.mask_conv->planned().scratch, b.df_pathway->planned().scratch,
       b.embedding_gru->scratch_floats(), b.erb_gru->scratch_floats(), b.df_gru->scratch_floats(),
       b.vad_decoder ? b.vad_decoder->scratch_floats() : 0}));
  l.total = cut.total();
  MUREL_ASSIGN(hop_scratch_, AlignedBlock::allocate(l.total, sizeof(float)));
  return Status::Ok();
}

// Has to succeed before run() or run_vad(), which can report no errors. Later calls take nothing
// more, so forward() can repeat it on every hop.
Status DeepFilterNet3::prepare(Arena& arena) {
  MUREL_TRY(b_->embedding_gru->prepare(arena));
  MUREL_TRY(b_->erb_gru->prepare(arena));
  return b_->df_gru->prepare(arena);
}

void DeepFilterNet3::hop_encode(const Arena& arena, const Tensor& window, std::optional<float>& lsnr) noexcept {
  Blocks& b = *b_;
  const HopLayout& l = layout_;
  float* const base = hop_scratch_.floats();
  float* s = base + l.blocks;
  const uint64_t F = bins_, E = erb_bands_, C = channels_;
  const uint64_t P = b.embedding_gru->output_width();
  const uint64_t* st = window.strides4();
  // Features come from the last frame of the window, not from the one being enhanced, which is how
  // the network sees the lookahead. The imaginary part lies one channel stride further on.
  const float* re = window.data() + (df_order_ - 1) * st[3];
  const float* im = re + st[1];

  // Features of the newest frame into the carried histories.
  float* power = base + l.power;
  frame_power(re, im, st[2], power);
  float* bands = base + l.bands;
  if (filterbank_runs_) {
    filterbank_runs_->run(arena, power, bands);
  } else {
    matmul_unchecked(arena, 1, power, static_cast<int64_t>(F), filterbank_, bands, static_cast<int64_t>(E));
  }
  // Must precede the convolutions, which read the histories this call has just extended by one
  // row.
  update_features(re, im, st[2], bands);

  // The encoder.
  float* e[4] = {base + l.maps[0], base + l.maps[1], base + l.maps[2], base + l.maps[3]};
  // All four maps are kept, not only the last, because hop_decode() feeds them to the skip
  // convolutions.
  b.erb_conv[0]->run(arena, erb_history(), e[0], s);
  for (int i = 1; i < 4; ++i) b.erb_conv[i]->run(arena, e[i - 1], e[i], s);
  // With the pathway's ring the complex map is written straight into the ring's newest slot.
  float* c0 = pathway_rows_ ? pathway_history() + pathway_head_ * C * df_bins_ : base + l.c0;
  float* c1 = base + l.c1;
  b.df_conv0->run(arena, spec_history(), c0, s);
  b.df_conv1->run(arena, c0, c1, s);
  // From here the head designates the oldest slot, the position hop_decode() needs to pick its row
  // table. The pointer c0 itself still refers to the map just written.
  push_pathway(c0);
  float* flat = base + l.flat;
  float* x = base + l.x;
  channels_last(c1, C, df1_width_, flat);
  b.df_embedding->run(arena, flat, x + P, 1);
  relu_n(x + P, P);
  channels_last(e[3], C, erb_width_, x);
  // The first half of x is the ERB path and the second the complex path; the sum overwrites the
  // first half, which is then the GRU's input.
  for (uint64_t k = 0; k < P; ++k) x[k] = x[P + k] + x[k];
  float* embedding = base + l.embedding;
  // Advances the recurrent state, so encoding the same window twice would not give the same
  // embedding.
  b.embedding_gru->run(arena, x, embedding, s);
  if (b.lsnr) {
    float* v = base + l.lsnr;
    b.lsnr->run(arena, embedding, static_cast<int64_t>(P), 1, v, 1);
    // Maps the sigmoid linearly onto the range: from -15 to 35 dB, a sigmoid of 0.5 gives 0.5 * 50
    // - 15 = 10 dB.
    lsnr = sigmoid_scalar(v[0]) * (lsnr_range_.max_db - lsnr_range_.min_db) + lsnr_range_.min_db;
  }
}

// Writes the enhanced frame to out as F real values followed by F imaginary ones. Relies on the
// embedding, the skip maps and the pathway head that hop_encode() left for this same window.
void DeepFilterNet3::hop_decode(const Arena& arena, const Tensor& window, float* out) noexcept {
  Blocks& b = *b_;
  const HopLayout& l = layout_;
  float* const base = hop_scratch_.floats();
  float* s = base + l.blocks;
  const uint64_t F = bins_, E = erb_bands_, C = channels_, Fdf = df_bins_, O = df_order_, W = 2 * O;
  const uint64_t* st = window.strides4();
  float* e[4] = {base + l.maps[0], base + l.maps[1], base + l.maps[2], base + l.maps[3]};
  const float* embedding = base + l.embedding;

  // ERB gains.
  float* gains = base + l.gains;
  const ErbLevels<Conv2dNormActTransposed> levels{*b.erb_gru,
                                                   {&*b.skip_conv[0], &*b.skip_conv[1], &*b.skip_conv[2],
                                                    &*b.skip_conv[3]},
                                                   *b.level_conv3, *b.upsample2, *b.upsample1, *b.mask_conv,
                                                   C, erb_widths_};
  run_erb_levels(arena, levels, embedding, e, gains, base + l.y, base + l.yp, base + l.p, base + l.t, s);

  // Deep-filter coefficients.
  float* c = base + l.c;
  float* skip = base + l.skip;
  float* path = base + l.path;
  float* z = base + l.z;
  const uint64_t H = b.df_gru->output_width();
  // The coefficients start as the GRU output plus a grouped projection of the same embedding, both
  // H wide.
  b.df_gru->run(arena, embedding, c, s);
  b.df_skip->run(arena, embedding, skip, 1);
  for (uint64_t k = 0; k < H; ++k) c[k] = skip[k] + c[k];
  // The table for the current head lists the frames oldest first, so the convolution sees them in
  // time order although the ring wraps.
  if (pathway_rows_) {
    b.df_pathway->run_frames(arena, pathway_rows_.get() + pathway_head_ * C * pathway_frames_, path, s);
  } else {
    b.df_pathway->run(arena, pathway_history(), path, s);
  }
  b.df_output->run(arena, c, z, 1);
  Tensor zt = Tensor::borrowed(z, {Fdf * W});
  // The tanh bounds only the GRU branch; the pathway map is added afterwards and can carry a
  // coefficient beyond 1.
  tanh_inplace(zt, arena.hardware());
  // The pathway's [W, Fdf] map takes the coefficients in its own layout: each coefficient's bins
  // side by side, as the deep filter reads them.
  for (uint64_t k = 0; k < W; ++k) {
    // z is ordered bin by bin and path coefficient by coefficient, so this adds a transpose. With
    // 96 bins and W = 10, coefficient 3 of bin 2 goes from z[23] to path[290].
    float* __restrict row = path + k * Fdf;
    const float* __restrict zk = z + k;
    for (uint64_t f = 0; f < Fdf; ++f) row[f] = row[f] + zk[f * W];
  }

  // The deep filter's band replaces the spectrum; the band gains act on the bins above it.
  float* g = base + l.g;
  if (erb_inverse_runs_) {
    erb_inverse_runs_->run(arena, gains, g);
  } else {
    matmul_unchecked(arena, 1, gains, static_cast<int64_t>(E), erb_inverse_, g, static_cast<int64_t>(F));
  }
  const float* w0 = window.data();
  // Coefficient rows alternate between real and imaginary, hence the second pointer one row on and
  // the tap stride of two rows. Only the lowest Fdf bins of each output half are written here.
  ComplexSpectrogramFilter::run({w0, w0 + st[1], st[2], st[3]}, {path, path + Fdf, 1, 2 * Fdf}, Fdf, O, out, out + F);
  for (uint64_t ch = 0; ch < 2; ++ch) {
    // Takes the frame df_lookahead behind the newest, and applies one real gain to both parts,
    // which changes a bin's level but keeps its phase.
    const float* cur = w0 + ch * st[1] + current_frame_ * st[3];
    for (uint64_t f = Fdf; f < F; ++f) out[ch * F + f] = cur[f * st[2]] * g[f];
  }
}

void DeepFilterNet3::reset() {
  // Clears the whole block first: the two means lie inside it, so copying their start values
  // earlier would lose them.
  std::fill(state_.floats(), state_.floats() + state_len_, 0.0f);
  std::copy(erb_start_.data(), erb_start_.data() + erb_bands_, erb_mean());
  std::copy(df_start_.data(), df_start_.data() + df_bins_, df_mean());
  b_->embedding_gru->reset();
  b_->erb_gru->reset();
  b_->df_gru->reset();
  pathway_head_ = 0;
}

// Only the shape is fixed, not the memory order, because the hop reads the window through its
// strides.
Status DeepFilterNet3::check_window(const Tensor& w) const {
  if (w.ndim() != 4 || w.dim(0) != 1 || w.dim(1) != 2 || w.dim(2) != bins_ || w.dim(3) != df_order_) {
    return Error::make(ErrorKind::Shape, "DeepFilterNet3 window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", bins_,
                       df_order_);
  }
  return check_span(w, "DeepFilterNet3 window");
}

void DeepFilterNet3::frame_power(const float* re, const float* im, uint64_t bin_stride, float* power) const noexcept {
  const float scale = spectrum_scale_;
  for (uint64_t f = 0; f < bins_; ++f) {
    // The scale is applied before squaring, so the power grows with its square.
    const float x = re[f * bin_stride] * scale, y = im[f * bin_stride] * scale;
    power[f] = x * x + y * y;
  }
}

void DeepFilterNet3::update_features(const float* re, const float* im, uint64_t bin_stride,
                                     const float* bands) noexcept {
  const float scale = spectrum_scale_, a = alpha_;
  shift_rows(erb_history(), input_frames_, erb_bands_);
  float* erb_row = erb_history() + (input_frames_ - 1) * erb_bands_;
  float* mean = erb_mean();
  for (uint64_t e = 0; e < erb_bands_; ++e) {
    // The small offset keeps the logarithm finite: a band with no energy reads -100 dB.
    const float db = std::log10(bands[e] + 1e-10f) * 10.0f;
    // The mean is updated before it is subtracted, so the feature already includes the new frame.
    // With a = 0.99, a mean of -60 and a band at -20 dB, the mean becomes -59.6 and the feature
    // 39.6 / 40 = 0.99.
    mean[e] = db * (1.0f - a) + mean[e] * a;
    erb_row[e] = (db - mean[e]) / 40.0f;
  }

  // The history is input_frames_ real rows followed by as many imaginary rows, each half with its
  // own newest row at the end.
  float* spec = spec_history();
  shift_rows(spec, input_frames_, df_bins_);
  shift_rows(spec + input_frames_ * df_bins_, input_frames_, df_bins_);
  float* spec_re = spec + (input_frames_ - 1) * df_bins_;
  float* spec_im = spec_re + input_frames_ * df_bins_;
  float* unit = df_mean();
  for (uint64_t f = 0; f < df_bins_; ++f) {
    const float x = re[f * bin_stride] * scale, y = im[f * bin_stride] * scale;
    // Unlike the ERB mean this one tracks plain magnitude, not dB.
    unit[f] = std::sqrt(x * x + y * y) * (1.0f - a) + unit[f] * a;
    // Divides by the square root of the mean: a steady magnitude of 4 gives d = 2 and a feature of
    // magnitude 2. Both parts share d, so the phase survives.
    const float d = std::sqrt(std::max(unit[f], kMinUnitNorm));
    spec_re[f] = x / d;
    spec_im[f] = y / d;
  }
}

void DeepFilterNet3::push_pathway(const float* c0) noexcept {
  // The newest frame of the pathway's history is this hop's complex map.
  float* hist = pathway_history();
  const uint64_t K = pathway_frames_, F = df_bins_, C = channels_;
  // The two forms order the same memory differently: the ring is [K, C, F] and the shifted history
  // [C, K, F].
  if (pathway_rows_) {
    // The ring holds K whole maps [C, F]; c0 is already in slot pathway_head_, over the oldest
    // one, and the next slot holds the oldest now.
    pathway_head_ = pathway_head_ + 1 == K ? 0 : pathway_head_ + 1;
    return;
  }
  for (uint64_t c = 0; c < C; ++c) {
    // Each channel has its own K rows, so the shift and the append are done channel by channel.
    float* rows = hist + c * K * F;
    shift_rows(rows, K, F);
    std::memcpy(rows + (K - 1) * F, c0 + c * F, F * sizeof(float));
  }
}

DeepFilterNet3::Hop DeepFilterNet3::run(const Arena& arena, const Tensor& window) noexcept {
  // The frame pointer refers to hop scratch and is valid only until the next run(); forward()
  // copies it out for that reason.
  Hop h{hop_scratch_.floats() + layout_.output, std::nullopt, std::nullopt};
  hop_encode(arena, window, h.lsnr);
  if (b_->vad_decoder) h.vad = vad_head(arena);
  hop_decode(arena, window, hop_scratch_.floats() + layout_.output);
  return h;
}

// Advances the feature histories and the encoder GRU but not the two decoder GRUs, so a later
// run() finds those where the last full hop left them. The caller must know that a VAD head
// exists.
float DeepFilterNet3::run_vad(const Arena& arena, const Tensor& window) noexcept {
  std::optional<float> lsnr;
  hop_encode(arena, window, lsnr);
  return vad_head(arena);
}

Result<DeepFilterNetOutput> DeepFilterNet3::forward(Arena& arena, Tensor window) {
  MUREL_TRY(check_window(window));
  // Every step is planned: the checks here are the hop's only ones.
  MUREL_TRY(prepare(arena));
  // Outputs are allocated before the hop runs, so a failed allocation returns while the features
  // and GRU states still stand at the previous hop.
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({1, 2, bins_, 1}));
  std::optional<Tensor> vad;
  if (b_->vad_decoder) {
    MUREL_ASSIGN(vad, arena.heap.alloc_tensor({1, 1}));
  }
  const Hop h = run(arena, window);
  std::copy_n(h.frame, 2 * bins_, out.data());
  // Safe to dereference: vad is allocated under the same condition on which run() fills h.vad.
  if (vad) vad->data()[0] = *h.vad;
  window.release();
  return DeepFilterNetOutput{std::move(out), std::move(vad), h.lsnr};
}

Result<Tensor> DeepFilterNet3::forward_vad(Arena& arena, Tensor window) {
  // Tested up front because run_vad() would otherwise use an absent decoder.
  if (!b_->vad_decoder) return Error::make(ErrorKind::Unsupported, "DeepFilterNet3 network has no VAD head");
  MUREL_TRY(check_window(window));
  MUREL_TRY(prepare(arena));
  MUREL_ASSIGN(Tensor p, arena.heap.alloc_tensor({1, 1}));
  p.data()[0] = run_vad(arena, window);
  window.release();
  return p;
}

// Reads the embedding of the latest hop_encode() and borrows the shared block scratch, so it must
// not run in the middle of another block.
float DeepFilterNet3::vad_head(const Arena& arena) noexcept {
  float* const base = hop_scratch_.floats();
  return b_->vad_decoder->run(arena, base + layout_.embedding, base + layout_.blocks);
}

}  // namespace murel
