/*
 * Builds the enhancement network from its configuration and weights, then turns one STFT window at
 * a time into one enhanced frame. build() checks sizes, builds the encoder before the decoders
 * that need its geometry, and cuts one scratch block into the buffers of a hop. Both entry points,
 * forward() with its shape checks and the unchecked run(), end in hop(), where scaled inputs go
 * through the encoder, the optional heads and the two decoders before gains and filter meet in the
 * output. GRU states must be taken with prepare() before a hop, and the shared scratch means one
 * hop at a time per network.
 */
#include "murel/custom_layers/dfn/deep_filter_net.h"

#include <cinttypes>
#include <cmath>

#include "murel/custom_layers/common/complex_spectrogram_filter.h"
#include "murel/custom_layers/dfn/dfn_hop.h"
#include "murel/custom_layers/dfn/erb_mask.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(DeepFilterNet);

// Places the encoder's frames inside the window. With df_order 5, df_lookahead 2, conv_lookahead 2
// and a time kernel of 3, time_end is 5 - 2 + 2 = 5 and time_start is 5 - 3 = 2, so the encoder
// sees frames 2 to 4. An FFT size of 960 with hop 480 gives the scale 960 / 921600 = 1/960.
Result<DfnFraming> dfn_framing(uint64_t fft_size, uint64_t hop_size, uint64_t df_order, uint64_t df_lookahead,
                               uint64_t conv_lookahead, UsizePair input_kernel) {
  if (df_order == 0 || df_lookahead >= df_order) {
    return Error::make(ErrorKind::Invalid, "DF lookahead %" PRIu64 " does not fit a window of %" PRIu64 " frames",
                       df_lookahead, df_order);
  }
  // The first half keeps time_end within df_order, the second keeps the unsigned subtraction for
  // time_start from wrapping. Both rely on df_lookahead < df_order from the check above.
  if (conv_lookahead > df_lookahead || input_kernel.first > df_order - df_lookahead + conv_lookahead) {
    return Error::make(ErrorKind::Invalid, "encoder frames (lookahead %" PRIu64 ", time kernel %" PRIu64
                       ") do not fit a window of %" PRIu64 " frames with DF lookahead %" PRIu64,
                       conv_lookahead, input_kernel.first, df_order, df_lookahead);
  }
  DfnFraming f;
  f.time_end = df_order - df_lookahead + conv_lookahead;
  f.time_start = f.time_end - input_kernel.first;
  const float hop = static_cast<float>(hop_size), fft = static_cast<float>(fft_size);
  f.spectrum_scale = (2.0f * hop) / (fft * fft);
  // hop() divides by this scale at the end, so zero is refused as well as infinity and NaN; the
  // negated form also catches NaN.
  if (!(std::isfinite(f.spectrum_scale) && f.spectrum_scale > 0.0f)) {
    return Error::make(ErrorKind::Invalid, "FFT size %" PRIu64 " and hop %" PRIu64 " give no usable spectrum scale",
                       fft_size, hop_size);
  }
  return f;
}

Result<uint64_t> check_erb_filterbank(const Tensor& fb, uint64_t erb_bands) {
  if (fb.ndim() != 2 || fb.dim(1) != erb_bands || fb.dim(0) == 0) {
    return Error::make(ErrorKind::Invalid, "ERB filterbank must be [F, %" PRIu64 "], got %" PRIu64 " dimensions "
                       "ending in %" PRIu64, erb_bands, fb.ndim(), fb.dim(-1));
  }
  MUREL_TRY(check_span(fb, "ERB filterbank"));
  return fb.dim(0);
}

Result<uint64_t> check_erb_matrices(const Tensor& filterbank, const Tensor& inv, uint64_t erb_bands,
                                    uint64_t df_bins) {
  MUREL_ASSIGN(const uint64_t bins, check_erb_filterbank(filterbank, erb_bands));
  if (inv.ndim() != 2 || inv.dim(0) != erb_bands || inv.dim(1) != bins) {
    return Error::make(ErrorKind::Invalid, "ERB inverse must be [%" PRIu64 ", %" PRIu64 "]", erb_bands, bins);
  }
  MUREL_TRY(check_span(inv, "ERB inverse"));
  // The strict bound keeps the low-band copy inside the F bins and leaves at least one bin for the
  // pass-through loop in hop().
  if (df_bins >= bins) {
    return Error::make(ErrorKind::Invalid, "DF bins %" PRIu64 " leave no pass-through band of the %" PRIu64 " bins",
                       df_bins, bins);
  }
  return bins;
}

// Fills the four buffers in dependency order: the power and the low band are read from the scaled
// copy S, and the ERB features from the power. S keeps all W frames because the deep filter needs
// them later, while the encoder's inputs hold just the nt analysis frames.
void dfn_hop_inputs(const Arena& arena, const Tensor& window, const DfnFraming& framing, const Tensor& filterbank,
                    uint64_t df_bins, const DfnHopInputs& at, float* scratch) noexcept {
  const uint64_t F = filterbank.dim(0), E = filterbank.dim(1), W = window.dim(3), Fdf = df_bins;
  const uint64_t ts = framing.time_start, nt = framing.time_end - framing.time_start;
  const float scale = framing.spectrum_scale;
  // The caller's window is reused for the next hop, so the scaling works on a copy.
  float* S = scratch + at.spectrum;
  const uint64_t* st = window.strides4();
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t f = 0; f < F; ++f) {
      const float* w = window.data() + c * st[1] + f * st[2];
      float* d = S + (c * F + f) * W;
      for (uint64_t t = 0; t < W; ++t) d[t] = w[t * st[3]] * scale;
    }
  // ERB features of the analysis frames, as erb_features computes them.
  float* power = scratch + at.power;
  for (uint64_t t = 0; t < nt; ++t)
    for (uint64_t f = 0; f < F; ++f) {
      const float re = S[f * W + ts + t], im = S[(F + f) * W + ts + t];
      power[t * F + f] = im * im + re * re;
    }
  float* erb = scratch + at.erb;
  matmul_unchecked(arena, nt, power, static_cast<int64_t>(F), filterbank, erb, static_cast<int64_t>(E));
  // Decibels divided by 40. The small addend keeps the logarithm finite for silence: a band power
  // of 0 gives -100 dB and so -2.5, a power of 1 gives about 0.
  for (uint64_t i = 0; i < nt * E; ++i) erb[i] = (std::log10(erb[i] + 1e-10f) * 10.0f) / 40.0f;
  // The low band of the analysis frames, frames before bins.
  float* low = scratch + at.low_frames;
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t t = 0; t < nt; ++t)
      for (uint64_t f = 0; f < Fdf; ++f) low[(c * nt + t) * Fdf + f] = S[(c * F + f) * W + ts + t];
}

Result<DeepFilterNet> DeepFilterNet::create(const DeepFilterNetConfig& c, const DeepFilterNetParams& p) {
  return built<DeepFilterNet>(c, p);
}

// Order matters here: the decoders are sized from the encoder's geometry, and the layout at the
// end needs the finished blocks, the framing and the bin count. Any failure returns at once,
// leaving n partly built and not fit to run.
Status DeepFilterNet::build(DeepFilterNet& n, const DeepFilterNetConfig& c, const DeepFilterNetParams& p) {
  DfnEncoderConfig ec{c.erb_bands, c.df_bins, c.channels, c.input_kernel, c.kernel, c.linear_groups,
                      c.embedding_size, c.encoder_gru_layers, c.conv_lookahead, c.separable};
  MUREL_TRY(build_in_place(n.encoder_, ec, p.encoder));
  if (c.upsample == UpsampleConv::Transposed) {
    return Error::make(ErrorKind::Unsupported, "not implemented: Transposed upsampling convolution not supported yet");
  }
  if (c.upsample != UpsampleConv::PixelShuffle) {
    return Error::make(ErrorKind::Invalid, "unknown upsampling convolution %u", static_cast<unsigned>(c.upsample));
  }
  MUREL_TRY(build_in_place(n.erb_decoder_, c, p.erb_decoder, n.encoder_->geometry()));
  MUREL_TRY(build_in_place(n.df_decoder_, c, p.df_decoder, n.encoder_->geometry()));
  if (c.vad) {
    if (!p.vad_decoder) return Error::make(ErrorKind::Invalid, "Expected VAD decoder params");
    VadDecoderConfig vc{c.vad->kernel, c.embedding_size, 1, c.vad->channels, c.vad->extra_blocks, c.vad->lookahead};
    Status v = build_into(n.vad_decoder_, [&] { return VadDecoder::create(vc, *p.vad_decoder); });
    if (!v.ok()) return Error::make(v.error().kind(), "VAD decoder: %s", v.error().message());
  }
  if (c.speaker_fusion) {
    if (!p.film) return Error::make(ErrorKind::Invalid, "Expected conditioner params");
    // The conditioned embedding replaces the plain one as input to both decoders, so FiLM has to
    // keep its width.
    if (c.speaker_fusion->feature_size != c.embedding_size) {
      return Error::make(ErrorKind::Invalid, "FiLM modulates %" PRIu64 " features, the embedding has %" PRIu64,
                         c.speaker_fusion->feature_size, c.embedding_size);
    }
    Status f = build_into(n.film_, [&] { return FilmFusion::create(*c.speaker_fusion, *p.film); });
    if (!f.ok()) return Error::make(f.error().kind(), "FiLM: %s", f.error().message());
  }
  MUREL_ASSIGN(n.framing_, dfn_framing(c.fft_size, c.hop_size, c.df_order, c.df_lookahead, c.conv_lookahead,
                                       c.input_kernel));
  MUREL_ASSIGN(n.bins_, check_erb_matrices(p.erb_filterbank, p.erb_inverse, c.erb_bands, c.df_bins));
  // The network holds views of both matrices, not copies, so their storage must outlive it.
  n.filterbank_ = p.erb_filterbank.borrow();
  n.erb_inverse_ = p.erb_inverse.borrow();
  n.df_bins_ = c.df_bins;
  n.df_order_ = c.df_order;
  // The frame being enhanced, with df_lookahead frames after it: 5 - 2 - 1 = 2 for the sizes
  // above. dfn_framing has already refused lookaheads that would make this wrap.
  n.current_frame_ = c.df_order - c.df_lookahead - 1;
  n.erb_bands_ = c.erb_bands;

  // Every buffer of the planned hop, cut from one block in this order.
  const DfnEncoderGeometry& g = n.encoder_->geometry();
  const uint64_t F = n.bins_, E = c.erb_bands, C = n.encoder_->channels();
  const uint64_t nt = n.framing_.time_end - n.framing_.time_start;
  HopLayout& l = n.layout_;
  // Each take() rounds up to 16 floats, so 3 * 481 = 1443 power values move the next offset by
  // 1456. The takes must match in size what hop() and the blocks write, since nothing checks
  // bounds during a hop.
  HopLayoutCutter cut;
  l.spectrum = cut.take(2 * F * c.df_order);
  l.power = cut.take(nt * F);
  l.erb = cut.take(nt * E);
  l.low_frames = cut.take(2 * nt * c.df_bins);
  for (int i = 0; i < 4; ++i) l.maps[i] = cut.take(C * g.erb_widths[i]);
  l.df0 = cut.take(C * g.df_width);
  l.embedding = cut.take(n.encoder_->embedding_width());
  l.conditioned = cut.take(n.film_ ? n.encoder_->embedding_width() : 0);
  l.gains = cut.take(E);
  l.coefficients = cut.take(c.df_bins * 2 * c.df_order);
  l.filtered = cut.take(2 * c.df_bins);
  l.masked = cut.take(2 * F);
  l.band_gains = cut.take(F);
  l.output = cut.take(2 * F);
  // The blocks run one after another and share this region, so it needs the largest demand, not
  // the sum. Their results go to buffers of their own above.
  l.blocks = cut.take(largest_block_scratch(
      {n.encoder_->run_scratch(), n.erb_decoder_->run_scratch(), n.df_decoder_->run_scratch(),
       n.vad_decoder_ ? n.vad_decoder_->scratch_floats() : 0, n.film_ ? n.film_->scratch_floats() : 0}));
  l.total = cut.total();
  MUREL_ASSIGN(n.hop_scratch_, AlignedBlock::allocate(l.total, sizeof(float)));
  return Status::Ok();
}

// The returned frame points into hop_scratch_, so a caller that wants to keep it must copy it
// before the next run() or forward().
DeepFilterNet::Hop DeepFilterNet::run(const Arena& arena, const Tensor& window, const float* speaker) noexcept {
  float* const scratch = hop_scratch_.floats();
  float* out = scratch + layout_.output;
  const std::optional<float> vad = hop(arena, window, speaker, out, scratch);
  return Hop{out, vad};
}

// Takes the states in the same order as state_use() reports them, and stops at the first failure.
Status DeepFilterNet::prepare(Arena& arena) {
  MUREL_TRY(encoder_->prepare(arena));
  MUREL_TRY(erb_decoder_->prepare(arena));
  return df_decoder_->prepare(arena);
}

void DeepFilterNet::reset() {
  encoder_->reset();
  erb_decoder_->reset();
  df_decoder_->reset();
}

// One pass without shape checks. The encoder's four ERB maps and df0 stay in their own buffers
// until the decoders have read them as skip inputs.
std::optional<float> DeepFilterNet::hop(const Arena& arena, const Tensor& window, const float* speaker, float* out,
                                        float* scratch) noexcept {
  const HopLayout& l = layout_;
  const uint64_t F = bins_, W = df_order_, E = erb_bands_, Fdf = df_bins_;
  const float scale = framing_.spectrum_scale;

  dfn_hop_inputs(arena, window, framing_, filterbank_, Fdf, {l.spectrum, l.power, l.erb, l.low_frames}, scratch);
  const float* S = scratch + l.spectrum;
  const float* erb = scratch + l.erb;
  const float* low = scratch + l.low_frames;

  float* s = scratch + l.blocks;
  float* embedding = scratch + l.embedding;
  const DfnEncoderMaps maps{{scratch + l.maps[0], scratch + l.maps[1], scratch + l.maps[2], scratch + l.maps[3]},
                            scratch + l.df0, embedding};
  encoder_->run(arena, erb, low, maps, s);
  // The VAD head reads the embedding as the encoder gives it, the decoders as FiLM conditions it.
  std::optional<float> vad;
  if (vad_decoder_) vad = vad_decoder_->run(arena, embedding, s);
  const float* e = embedding;
  // A null speaker leaves e on the plain embedding even when the network has FiLM. The conditioned
  // copy goes to a separate buffer, so the encoder's output is not overwritten.
  if (film_ && speaker != nullptr) {
    film_->run(arena, embedding, 1, speaker, scratch + l.conditioned, s);
    e = scratch + l.conditioned;
  }
  float* gains = scratch + l.gains;
  erb_decoder_->run(arena, e, maps.erb, gains, s);
  float* z = scratch + l.coefficients;
  df_decoder_->run(arena, e, maps.df0, z, s);

  // The deep filter over the low band: coefficients [F_df, O, 2] against the window's frames.
  float* q = scratch + l.masked;
  // S holds separate real and imaginary planes with bins W apart and frames 1 apart; z holds
  // interleaved pairs, so bins lie 2 * W apart and taps 2 apart. The results fill the first Fdf
  // bins of each plane of q, and the loop below copies the remaining bins from the current frame.
  ComplexSpectrogramFilter::run({S, S + F * W, W, 1}, {z, z + 1, 2 * W, 2}, Fdf, W, q, q + F);
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t f = Fdf; f < F; ++f) q[c * F + f] = S[(c * F + f) * W + current_frame_];
  // Band gains clamped from below (NaN kept), widened to bins, applied, and the scale undone.
  for (uint64_t e = 0; e < E; ++e) {
    if (gains[e] < kMinErbGain) gains[e] = kMinErbGain;
  }
  float* g = scratch + l.band_gains;
  // A [1, E] row times [E, F] gives one gain per bin. The low band gets its gain too, on top of
  // the deep filter.
  matmul_unchecked(arena, 1, gains, static_cast<int64_t>(E), erb_inverse_, g, static_cast<int64_t>(F));
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t f = 0; f < F; ++f) out[c * F + f] = (q[c * F + f] * g[f]) / scale;
  return vad;
}

// Checked entry point for one window. Only the first speaker row is used, and without FiLM a given
// speaker is ignored but still released.
Result<DeepFilterNetOutput> DeepFilterNet::forward(Arena& arena, Tensor window, std::optional<Tensor> speaker) {
  if (window.ndim() != 4 || window.dim(0) != 1 || window.dim(1) != 2 || window.dim(2) != bins_ ||
      window.dim(3) != df_order_) {
    return Error::make(ErrorKind::Shape, "DeepFilterNet window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", bins_,
                       df_order_);
  }
  MUREL_TRY(check_span(window, "DeepFilterNet window"));
  // The speaker is the caller's: its width and rows are checked here, every other extent at build.
  Tensor lent;
  if (film_ && speaker) {
    const uint64_t S = film_->speaker_size();
    if (speaker->ndim() < 2 || speaker->dim(-1) != S) {
      return Error::make(ErrorKind::Shape, "speaker embedding of width %" PRIu64 ", the conditioner expects %" PRIu64,
                         speaker->dim(-1), S);
    }
    MUREL_TRY(check_span(*speaker, "FiLM speaker embedding"));
    if (speaker->numel() == 0) return Error::make(ErrorKind::SliceRange, "FiLM rows lie outside their tensors");
    // FiLM is handed a bare pointer and reads adjacent values, so a strided row is first gathered
    // into a dense copy.
    if (speaker->strides()[speaker->ndim() - 1] != 1) {
      MUREL_ASSIGN(lent, arena.stack.alloc({S}));
      for (uint64_t k = 0; k < S; ++k) lent.data()[k] = speaker->data()[k * speaker->strides()[speaker->ndim() - 1]];
    }
  }
  MUREL_TRY(prepare(arena));
  // The hop writes straight into this tensor instead of the scratch's output buffer, so the result
  // survives later hops.
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({1, 2, bins_, 1}));
  std::optional<Tensor> vad;
  if (vad_decoder_) {
    MUREL_ASSIGN(vad, arena.heap.alloc_tensor({1, 1}));
  }
  const float* sp = !(film_ && speaker) ? nullptr : lent.data() != nullptr ? lent.data() : speaker->data();
  const std::optional<float> p = hop(arena, window, sp, out.data(), hop_scratch_.floats());
  // The tensor exists exactly when vad_decoder_ does, which is also when hop() returns a value, so
  // p is set here.
  if (vad) vad->data()[0] = *p;
  // sp may point into lent or speaker, and the hop reads window, so the releases have to come
  // after it.
  lent.release();
  if (speaker) speaker->release();
  window.release();
  return DeepFilterNetOutput{std::move(out), std::move(vad), std::nullopt};
}

}  // namespace murel
