/*
 * Cuts a spectrogram into segments, takes each through six convolutions with batch norm, ReLU and
 * three max pools, feeds the resulting vectors to a GRU, and lets two attention heads pool its
 * outputs. build creates the layers and transposed weights; make_plan sizes the buffers and picks
 * a kernel path per convolution; run_with then does the work. forward checks its input and plans
 * for the call if it must, while run needs a successful plan beforehand. Intermediate results
 * share one scratch block, so passes using the planned block must not overlap.
 */
#include "murel/custom_layers/audio_insight_crnn/audio_insight_crnn.h"

#include <algorithm>
#include <cstring>

#include "murel/activation.h"
#include "murel/checked.h"
#include "murel/kernels/sgemm.h"
#include "murel/layers/batch_norm_common.h"
#include "murel/layers/conv2d/geometry.h"
#include "murel/layers/conv2d/im2col.h"
#include "murel/layers/linear.h"
#include "murel/layers/vector_param.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(AudioInsightCrnn);

namespace {

using ull = unsigned long long;

Result<Conv2d> dense_conv(const Conv2dParams& params, uint64_t in_channels, uint64_t out_channels, UsizePair kernel,
                          UsizePair padding, const char* bias_name) {
  // Stride and dilation are not set here and keep the defaults of Conv2dConfig. The bias length is
  // checked at creation, since the finishing passes index it by output channel without a check.
  Conv2dConfig c;
  c.in_channels = in_channels;
  c.out_channels = out_channels;
  c.groups = 1;
  c.kernel = {kernel.first, kernel.second};
  c.padding = {padding.first, padding.second};
  c.kind = Conv2dKind::Dense;
  MUREL_ASSIGN(Conv2d conv, Conv2d::create(c, params));
  if (params.bias) MUREL_TRY(check_vector_param(*params.bias, out_channels, bias_name));
  return conv;
}

// A bias the row kernel and the batched pass read directly: none, or one value per channel.
bool plain_bias(const Conv2d& conv) {
  // The finishing code reads the bias through a bare pointer as b[o], which works only for
  // adjacent values and at least out_channels of them.
  const std::optional<Tensor>& b = conv.bias();
  return !b || (b->is_contiguous() && b->numel() >= conv.out_channels());
}

// A float32 dense layer whose product and finishing pass the network runs itself.
bool product_suits(const Conv2d& conv) {
  // The weights must be f32 because the paths chosen by this test read them as floats. A
  // convolution that fails it runs through Conv2d's own dense pass.
  return conv.weight().is_f32() && conv.kind() == Conv2dKind::Dense && conv.config().groups == 1 && plain_bias(conv);
}

// Such a layer at stride and dilation one reads its bordered input in place.
bool unit_steps(const Conv2d& conv) {
  return conv.config().stride == Hw{1, 1} && conv.config().dilation == Hw{1, 1};
}

// The row kernel takes those whose depth it can hold: the early convolutions, whose column
// matrices would be the largest copies of the pass.
bool rows_suit(const Conv2d& conv) {
  const Conv2dConfig& c = conv.config();
  // The number of input values behind one output value: 64 input channels under a 3 x 3 kernel
  // give 576. It is also the number of row pointers convolve_rows keeps in a fixed array, hence
  // the upper limit.
  const uint64_t depth = c.in_channels * c.kernel.h * c.kernel.w;
  return product_suits(conv) && unit_steps(conv) && depth > 0 && depth <= kernels::kSgemmManyRowsMaxDepth;
}

}  // namespace

Result<AudioInsightCrnn> AudioInsightCrnn::create(const AudioInsightCrnnConfig& config,
                                                  const AudioInsightCrnnParams& params) {
  return built<AudioInsightCrnn>(config, params);
}

Status AudioInsightCrnn::build(AudioInsightCrnn& net, const AudioInsightCrnnConfig& config,
                               const AudioInsightCrnnParams& params) {
  const UsizePair k = config.kernel;
  // An even kernel grows the extents by one, so conv 6 would no longer end one column wide and
  // pool3's height tall, and the segment vector would not match the GRU's input.
  if (k.first % 2 == 0 || k.second % 2 == 0) {
    return Error::make(ErrorKind::Invalid, "CRNN kernel (%llu, %llu) must have odd, non-zero extents", ull(k.first),
                       ull(k.second));
  }
  const uint64_t c1 = config.channels1, c2 = config.channels2, c3 = config.channels3;
  const uint64_t h3 = config.pool3_size.first;
  uint64_t e = 0;
  // Conv 6 leaves one column, so a segment's vector is channels3 times the height left by pool3:
  // 128 channels and height 4 give 512 GRU inputs.
  if (!checked_mul(c3, h3, &e)) return Error::make(ErrorKind::CapacityOverflow, "CRNN feature width overflows");

  GruConfig gc;
  gc.input_size = e;
  gc.hidden_size = config.gru_hidden_size;
  gc.num_layers = config.gru_layers;
  gc.batch_first = true;
  gc.bias = true;
  MUREL_BUILD(net.gru_, Gru::create(gc, params.gru));
  const uint64_t d = config.gru_hidden_size;
  MUREL_BUILD(net.head1_, AttentionPool::create(config.head1, d, config.head1_size, params.head1));
  MUREL_BUILD(net.head2_, AttentionPool::create(config.head2, d, config.head2_size, params.head2));

  // Half an odd kernel on each side keeps the extent at stride one: height 40 under a kernel of 3
  // gives 40 + 2 - 3 + 1 = 40.
  const UsizePair same{k.first / 2, k.second / 2};
  const Conv2dParams* convs[kCrnnConvCount] = {&params.conv1, &params.conv2, &params.conv3,
                                               &params.conv4, &params.conv5, &params.conv6};
  const BatchNorm2dParams* norms[kCrnnConvCount] = {&params.bn1, &params.bn2, &params.bn3,
                                                    &params.bn4, &params.bn5, &params.bn6};
  const uint64_t ins[kCrnnConvCount] = {1, c1, c2, c3, c3, c3};
  const uint64_t outs[kCrnnConvCount] = {c1, c2, c3, c3, c3, c3};
  for (size_t i = 0; i < kCrnnConvCount; ++i) {
    // Conv 6 spans the whole pooled width, so its output is one column wide.
    const bool last = i + 1 == kCrnnConvCount;
    const UsizePair kernel = last ? UsizePair{k.first, config.pool3_size.second} : k;
    // With no padding in width and a kernel as wide as the map, the output width is W - W + 1 = 1.
    const UsizePair padding = last ? UsizePair{k.first / 2, 0} : same;
    MUREL_BUILD(net.convs_[i], dense_conv(*convs[i], ins[i], outs[i], kernel, padding, "CRNN convolution bias"));
    MUREL_BUILD(net.norms_[i], BatchNorm2d::create(*norms[i], outs[i]));
    const Conv2d& conv = *net.convs_[i];
    // make_plan applies the same test before it picks the wide product or the batched pass, the
    // two paths that read transposed_. The two places have to stay in step.
    if (!product_suits(conv)) continue;
    const Conv2dConfig& cc = conv.config();
    const uint64_t m = cc.out_channels, depth = cc.in_channels * cc.kernel.h * cc.kernel.w;
    MUREL_ASSIGN(net.transposed_[i], AlignedBlock::allocate(depth * m, sizeof(float)));
    const Tensor& w = conv.weight();
    // The last two strides are those of the weight seen as a matrix of output channels by taps.
    // The copy stores tap k of channel o at k * m + o, which puts all channels' weights for one
    // tap next to each other.
    const uint64_t rs = w.strides4()[2], cs = w.strides4()[3];
    float* t = net.transposed_[i].floats();
    for (uint64_t o = 0; o < m; ++o)
      for (uint64_t k = 0; k < depth; ++k) t[k * m + o] = w.data()[o * rs + k * cs];
  }
  const UsizePair sizes[3] = {config.pool1_size, config.pool2_size, config.pool3_size};
  for (size_t i = 0; i < 3; ++i) {
    MUREL_BUILD(net.pools_[i], AdaptiveMaxPool2d::create(sizes[i].first, sizes[i].second));
  }
  MUREL_BUILD(net.segmenter_, SpectrogramSegmenter::create(config.segment_frames, config.segment_hop, e));
  net.hidden_size_ = d;
  return Status::Ok();
}

Result<AudioInsightCrnn::Heads> AudioInsightCrnn::forward(Arena& arena, Tensor input) {
  if (input.ndim() != 4 || input.dim(0) != 1 || input.dim(1) != 1) {
    return Error::make(ErrorKind::Shape, "CRNN input of %llu dimensions [%llu, %llu, ..], expected [1, 1, T, F]",
                       ull(input.ndim()), ull(input.dim(-4)), ull(input.dim(-3)));
  }
  MUREL_TRY(check_span(input, "CRNN input"));
  const uint64_t T = input.dim(2), F = input.dim(3);
  // The planned pass when the input fits the plan, else one planned for this call in the stack.
  Tensor scratch;
  const Plan* p = &plan_;
  Plan local;
  float* base = scratch_.floats();
  // A kept plan serves its own bin count and up to max_frames frames; fewer frames just leave part
  // of the buffers unused. Anything else is planned afresh, with its scratch taken from the
  // arena's stack.
  if (!plan_.ready || plan_.bins != F || T > plan_.max_frames) {
    MUREL_ASSIGN(local, make_plan(T, F));
    MUREL_ASSIGN(scratch, arena.stack.alloc({local.total}));
    p = &local;
    base = scratch.data();
  }
  // The results are allocated before the pass, so running out of heap shows up before any
  // computation.
  MUREL_ASSIGN(Tensor out1, arena.heap.alloc_tensor({1, head1_->output_size()}));
  MUREL_ASSIGN(Tensor out2, arena.heap.alloc_tensor({1, head2_->output_size()}));
  // The kept state is taken from the bump region at the first call; each call starts it from zero.
  if (!state_) {
    MUREL_ASSIGN(state_, gru_->zero_state(arena, 3, 1));
  }
  const uint64_t* st = input.strides4();
  // The strides of the time and frequency axes go along, so a strided view of the spectrogram is
  // read without a copy.
  const PlannedHeads h = run_with(*p, base, state_->data(), arena, input.data(), T, st[2], st[3]);
  // The heads still lie in scratch at this point and have to be copied out before it is released.
  std::memcpy(out1.data(), h.head1, h.head1_size * sizeof(float));
  std::memcpy(out2.data(), h.head2, h.head2_size * sizeof(float));
  scratch.release();
  input.release();
  return Heads{std::move(out1), std::move(out2)};
}

// The state does not exist before the first successful allocation in forward. Each pass also
// zeroes its state before the first segment, so results do not depend on a call to this.
void AudioInsightCrnn::reset() {
  if (state_ && state_->numel() > 0) std::memset(state_->data(), 0, state_->numel() * sizeof(float));
}

namespace {

// Pooling follows convs 1, 2 and 4.
constexpr int kPoolAfter[kCrnnConvCount] = {0, 1, -1, 2, -1, -1};

// The planned buffers one after another in one block; ok turns false when the sum overflows.
struct Layout {
  // Floats handed out so far, which is also the offset of the next buffer.
  uint64_t total = 0;
  bool ok = true;
  uint64_t take(uint64_t floats) {
    // Each buffer starts on a 64-byte line, so the kernels see the alignment they would get from
    // the arenas.
    const uint64_t at = total;
    // Sizes round up to 16 floats, or 64 bytes: 17 floats take 32. A size of zero takes no space
    // and shares its offset with the next buffer. After an overflow the offsets mean nothing, so
    // ok must be checked before they are used.
    uint64_t rounded = 0;
    if (!checked_add(floats, 15, &rounded) || !checked_add(total, rounded / 16 * 16, &total)) ok = false;
    return at;
  }
};

// ok is sticky: once false, later multiplications are skipped and the returned value is
// meaningless. That lets make_plan chain many products and test ok at the end.
uint64_t product(std::initializer_list<uint64_t> xs, bool& ok) {
  uint64_t p = 1;
  for (uint64_t x : xs) ok = ok && checked_mul(p, x, &p);
  return p;
}

// Convolutions whose per-segment output is narrower than this run over all segments at once: one
// product of a few columns per segment would be mostly packing.
constexpr uint64_t kBatchBelowPlane = 128;

// Floats a convolution's band of output rows may take before the pool reads it: well inside L2.
constexpr uint64_t kBandFloats = 32 * 1024;

}  // namespace

// Changes nothing in the network: it follows the map's extents through all six convolutions, picks
// the path of each one, then lays the buffers out. Shape errors surface here, because run_with has
// no way to report them.
Result<AudioInsightCrnn::Plan> AudioInsightCrnn::make_plan(uint64_t max_frames, uint64_t bins) const {
  Plan p;
  p.max_frames = max_frames;
  p.bins = bins;
  p.max_segments = segmenter_.segment_count(max_frames);
  bool ok = true;
  const uint64_t C = segmenter_.segment_frames();
  uint64_t widest_map = product({bins, C}, ok);  // the segment, one channel
  uint64_t widest_cols = 0;
  // A segment enters as a one-channel map with frequency bins as its height and frames as its
  // width.
  Hw map{bins, C};
  uint64_t channels = 1;
  for (size_t i = 0; i < kCrnnConvCount; ++i) {
    const Conv2d& conv = *convs_[i];
    if (conv.in_channels() != channels) {
      return Error::make(ErrorKind::Internal, "CRNN convolution %zu takes %llu channels, the map has %llu", i + 1,
                         ull(conv.in_channels()), ull(channels));
    }
    p.conv_in[i] = map;
    MUREL_ASSIGN(const Hw out, conv.plan_dense(map.h, map.w));
    p.conv_out[i] = out;
    p.out_channels[i] = conv.out_channels();
    MUREL_TRY(check_batch_norm_channels(norms_[i]->channels(), conv.out_channels(), "CRNN batch norm"));
    // The convolutions run one after another and reuse the same buffers, so each buffer needs only
    // the largest size that any of them asks for.
    widest_cols = std::max(widest_cols, conv.dense_cols_floats(map.h, map.w, out));
    widest_map = std::max(widest_map, product({conv.out_channels(), out.h, out.w}, ok));
    channels = conv.out_channels();
    map = out;
    if (kPoolAfter[i] >= 0) {
      const AdaptiveMaxPool2d& pool = *pools_[kPoolAfter[i]];
      MUREL_TRY(pool.check_plane(map.h, map.w));
      map = Hw{pool.oh(), pool.ow()};
      widest_map = std::max(widest_map, product({channels, map.h, map.w}, ok));
    }
  }
  // The batched suffix, then the bordered copies of the per-segment convolutions before it.
  const uint64_t n_max = p.max_segments;
  // Extends the batched tail backwards from the last convolution and stops at the first that does
  // not qualify, so the tail has no gaps. A 12 x 10 output (120 values) joins, a 16 x 8 one (128)
  // does not. Convolution 1 stays per segment in any case.
  while (p.batch_from > 1) {
    const size_t i = p.batch_from - 1;
    const Conv2d& conv = *convs_[i];
    if (!product_suits(conv) || p.conv_out[i].h * p.conv_out[i].w >= kBatchBelowPlane) {
      break;
    }
    p.batch_from = i;
  }
  uint64_t widest_bordered = 0, widest_batch = 0, widest_band = 0, widest_table = 0, widest_wide = 0;
  for (size_t i = 0; i < kCrnnConvCount; ++i) {
    const Conv2d& conv = *convs_[i];
    const Hw in = p.conv_in[i], out = p.conv_out[i];
    if (i >= p.batch_from) {
      const Conv2dConfig& c = conv.config();
      // A batched map holds every segment, ordered [channel, segment, row, column], so both its
      // input and output grow with the largest segment count.
      widest_batch = std::max({widest_batch, product({conv.in_channels(), n_max, in.h, in.w}, ok),
                               product({conv.out_channels(), n_max, out.h, out.w}, ok)});
      // One row per tap, and one column per output position of every segment.
      widest_cols = std::max(widest_cols, product({conv.in_channels(), c.kernel.h, c.kernel.w, n_max, out.h, out.w}, ok));
      continue;
    }
    const Conv2dConfig& c = conv.config();
    // Order of preference for the per-segment convolutions: the row kernel when the depth fits,
    // then one wide product, then Conv2d's own dense pass, which needs no bordered copy.
    if (rows_suit(conv)) {
      p.by_rows[i] = true;
    } else if (product_suits(conv) && unit_steps(conv) && out.h > 0 && out.w > 0) {
      p.by_product[i] = true;
      const uint64_t depth = product({c.in_channels, c.kernel.h, c.kernel.w}, ok);
      // The table of tap pointers lives in the float scratch; two floats hold one 8-byte pointer.
      widest_table = std::max(widest_table, product({depth, 2}, ok));
      // The wide output runs from the first output value to the last at the bordered width. For a
      // 40 x 20 output, input width 20 and padding 1 this is 39 * 22 + 20 = 878 values per
      // channel.
      const uint64_t wide = (out.h - 1) * (in.w + 2 * c.padding.w) + out.w;
      widest_wide = std::max(widest_wide, product({c.out_channels, wide}, ok));
    } else {
      continue;
    }
    widest_bordered = std::max(widest_bordered, product({c.in_channels, in.h + 2 * c.padding.h, in.w + 2 * c.padding.w}, ok));
    if (!p.by_rows[i]) continue;
    if (kPoolAfter[i] < 0) continue;
    // As many row bins per band as keep the first band within kBandFloats, one at least.
    const AdaptiveMaxPool2d& pool = *pools_[kPoolAfter[i]];
    const uint64_t row_floats = product({conv.out_channels(), out.w}, ok);
    // Counts pool output rows per band and hides the parameter of the same name. It starts at one,
    // so a row bin that alone exceeds kBandFloats still gets its band.
    uint64_t bins = 1;
    while (bins < pool.oh() && pool.last_row(bins + 1, out.h) * row_floats <= kBandFloats) ++bins;
    p.band_bins[i] = bins;
    // Bands can differ in height when the pool divides the rows unevenly, so the buffer is sized
    // by visiting them all, in the same steps run_with takes.
    for (uint64_t i0 = 0; i0 < pool.oh(); i0 += bins) {
      const uint64_t i1 = std::min(pool.oh(), i0 + bins);
      widest_band = std::max(widest_band, product({pool.last_row(i1, out.h) - pool.first_row(i0, out.h), row_floats}, ok));
    }
  }
  const uint64_t e = segmenter_.features();
  const uint64_t vector = product({channels, map.h, map.w}, ok);
  // Tests ok first, since an overflowed product could match e by chance.
  if (!ok || vector != e) {
    return Error::make(ErrorKind::Shape, "CRNN segment vector of %llu x %llu x %llu values does not fit the GRU's %llu",
                       ull(channels), ull(map.h), ull(map.w), ull(e));
  }
  const uint64_t d = hidden_size_;
  if (gru_->input_size() != e || head1_->input_size() != d || head2_->input_size() != d) {
    return Error::make(ErrorKind::Internal, "CRNN GRU or heads do not fit the segment vector and hidden size");
  }
  const uint64_t n = p.max_segments;
  // What AttentionPool::scratch_floats adds up, checked here.
  uint64_t head_scratch = 0;
  for (const AttentionPool* h : {&*head1_, &*head2_}) {
    // The sum is n * (d + 1) + d + 2 * widest_hidden: 10 segments, d = 64 and a hidden width of 32
    // need 650 + 64 + 64 = 778 floats. The heads run in turn and share the larger amount.
    uint64_t f = product({n, d + 1}, ok);
    ok = ok && checked_add(f, d, &f) && checked_add(f, product({2, h->widest_hidden()}, ok), &f);
    head_scratch = std::max(head_scratch, f);
  }
  // run_with finds each buffer by these offsets alone, so a new buffer needs a size above, a take
  // here and a field in Plan.
  Layout l;
  p.map_a = l.take(widest_map);
  p.map_b = l.take(widest_map);
  p.cols_at = l.take(widest_cols);
  p.bordered_at = l.take(widest_bordered);
  p.band_at = l.take(widest_band);
  p.table_at = l.take(widest_table);
  p.wide_at = l.take(widest_wide);
  p.batch_a = l.take(widest_batch);
  p.batch_b = l.take(widest_batch);
  p.seq_at = l.take(product({n, e}, ok));
  p.gru_out_at = l.take(product({n, d}, ok));
  // Used by run only; forward passes in the state tensor it keeps.
  p.state_at = l.take(product({gru_->num_layers(), d}, ok));
  p.gru_scratch_at = l.take(product({6, d}, ok));
  p.head_scratch_at = l.take(head_scratch);
  p.head1_at = l.take(head1_->output_size());
  p.head2_at = l.take(head2_->output_size());
  if (!ok || !l.ok) return Error::make(ErrorKind::CapacityOverflow, "CRNN planned scratch overflows 64-bit arithmetic");
  p.total = l.total;
  p.ready = true;
  return p;
}

Status AudioInsightCrnn::plan(uint64_t max_frames, uint64_t bins) {
  // The old plan is dropped first and the new one set only once its block exists, so a failure in
  // between cannot leave offsets that refer to a block of another size.
  plan_ = Plan{};
  MUREL_ASSIGN(const Plan p, make_plan(max_frames, bins));
  MUREL_ASSIGN(scratch_, AlignedBlock::allocate(p.total, sizeof(float)));
  plan_ = p;
  return Status::Ok();
}

// Needs a successful plan and at most max_frames frames. mags is contiguous, with bin f of frame t
// at t * bins + f. The returned pointers lie in the planned scratch and hold until the next pass
// or plan overwrites it.
AudioInsightCrnn::PlannedHeads AudioInsightCrnn::run(const Arena& arena, const float* mags, uint64_t frames) noexcept {
  float* base = scratch_.floats();
  return run_with(plan_, base, base + plan_.state_at, arena, mags, frames, plan_.bins, 1);
}

// Works in four stages: the per-segment convolutions, the batched tail, the GRU, the heads.
// Nothing is checked here, so p must have been planned for this bin count and at least this many
// frames, and base must reach p.total floats.
AudioInsightCrnn::PlannedHeads AudioInsightCrnn::run_with(const Plan& p, float* base, float* state, const Arena& arena,
                                                          const float* mags, uint64_t frames, uint64_t st,
                                                          uint64_t sf) const noexcept {
  // Two maps take turns: maps[cur] is read, maps[1 - cur] is written, and cur flips after each
  // step that fills the other one.
  float* maps[2] = {base + p.map_a, base + p.map_b};
  float* cols = base + p.cols_at;
  float* seq = base + p.seq_at;
  const uint64_t n = segmenter_.segment_count(frames);
  const uint64_t e = segmenter_.features();
  float* batch[2] = {base + p.batch_a, base + p.batch_b};
  for (uint64_t s = 0; s < n; ++s) {
    int cur = 0;
    segmenter_.segment_into(mags, frames, p.bins, st, sf, s, maps[cur]);
    for (size_t i = 0; i < p.batch_from; ++i) {
      const bool last = i + 1 == kCrnnConvCount;
      // The last convolution writes the segment's row of the GRU input.
      float* y = last ? seq + s * e : maps[1 - cur];
      const Hw in = p.conv_in[i], out = p.conv_out[i];
      if (p.by_rows[i]) {
        float* bordered = base + p.bordered_at;
        border(i, maps[cur], in, bordered);
        // Convolves only the rows that the next few pool bins read, pools them and reuses the band
        // buffer, so the full map is not written out. Convolution and pool together fill maps[1 -
        // cur] once, hence one flip and the continue past the shared flip and pool below.
        if (p.band_bins[i]) {
          const AdaptiveMaxPool2d& pool = *pools_[kPoolAfter[i]];
          for (uint64_t i0 = 0; i0 < pool.oh(); i0 += p.band_bins[i]) {
            const uint64_t i1 = std::min(pool.oh(), i0 + p.band_bins[i]);
            // Where the last bin of one band and the first of the next share rows, those rows are
            // convolved twice. With 5 rows in 3 bins, the bins cover rows 0-1, 1-3 and 3-4.
            const uint64_t r0 = pool.first_row(i0, out.h), r1 = pool.last_row(i1, out.h);
            const uint64_t band = (r1 - r0) * out.w;
            convolve_rows(i, arena, in, out, bordered, r0, r1, base + p.band_at, band);
            pool.run_rows(base + p.band_at, band, maps[1 - cur], p.out_channels[i], out.h, out.w, i0, i1);
          }
          cur = 1 - cur;
          continue;
        }
        convolve_rows(i, arena, in, out, bordered, 0, out.h, y, out.h * out.w);
      } else if (p.by_product[i]) {
        // The bordered copy, the table and the wide output are separate buffers, because the
        // product reads the first two while it writes the third.
        float* bordered = base + p.bordered_at;
        border(i, maps[cur], in, bordered);
        convolve_wide(i, arena, in, out, bordered, reinterpret_cast<const float**>(base + p.table_at),
                      base + p.wide_at, y);
      } else {
        // The general path: it builds the column matrix in cols and normalises y afterwards as a
        // separate step.
        convs_[i]->run_dense_unchecked(arena, maps[cur], in.h, in.w, out, cols, y);
        norms_[i]->normalise_unchecked(y, p.out_channels[i], out.h * out.w, true);
      }
      cur = 1 - cur;
      if (kPoolAfter[i] >= 0) {
        pools_[kPoolAfter[i]]->run(maps[cur], maps[1 - cur], p.out_channels[i], out.h, out.w);
        cur = 1 - cur;
      }
    }
    if (p.batch_from < kCrnnConvCount) {
      // The segment's map joins the others, channel by channel.
      const Hw in = p.conv_in[p.batch_from];
      const uint64_t plane = in.h * in.w, channels = convs_[p.batch_from]->in_channels();
      for (uint64_t c = 0; c < channels; ++c) {
        // Channel c of segment s goes to (c * n + s) * plane: with 4 segments and a plane of 20,
        // channel 2 of segment 1 starts at 180. n is this call's segment count, not the planned
        // maximum, so the batch has no holes.
        std::memcpy(batch[0] + (c * n + s) * plane, maps[cur] + c * plane, plane * sizeof(float));
      }
    }
  }
  // Has to wait until the loop above has gathered every segment; it then fills seq for all of them
  // at once.
  if (p.batch_from < kCrnnConvCount) run_batched(p, arena, n, batch, cols, seq);

  const uint64_t d = hidden_size_, layers = gru_->num_layers();
  float* out = base + p.gru_out_at;
  // Every pass starts the GRU from zero, so one spectrogram's result does not carry over into the
  // next.
  std::memset(state, 0, layers * d * sizeof(float));
  for (uint64_t t = 0; t < n; ++t) {
    gru_->run_frame(arena, seq + t * e, state, base + p.gru_scratch_at);
    // state holds one row of d values per layer. Only the last layer's row is kept, as the output
    // for segment t, and the next step overwrites it in state.
    std::memcpy(out + t * d, state + (layers - 1) * d, d * sizeof(float));
  }
  float* h1 = base + p.head1_at;
  float* h2 = base + p.head2_at;
  head1_->run(arena, out, n, h1, base + p.head_scratch_at);
  // Both heads read the same GRU outputs. The second reuses the first one's scratch, which is
  // possible because each result has its own buffer.
  head2_->run(arena, out, n, h2, base + p.head_scratch_at);
  return PlannedHeads{h1, head1_->output_size(), h2, head2_->output_size()};
}

// Surrounds each channel with zeros, so the kernels can read taps beyond the map's edge without a
// branch. A 3 x 4 map with padding 1 becomes 5 x 6, or 30 floats per channel.
void AudioInsightCrnn::border(size_t i, const float* x, Hw in, float* bordered) const noexcept {
  const Conv2dConfig& c = convs_[i]->config();
  const uint64_t top = c.padding.h, left = c.padding.w, hb = in.h + 2 * top, wb = in.w + 2 * left;
  for (uint64_t ch = 0; ch < c.in_channels; ++ch) {
    for (uint64_t r = 0; r < hb; ++r) {
      float* row = bordered + (ch * hb + r) * wb;
      // Rows above and below the map are zero over their full width; the others get only their
      // left and right margins cleared.
      if (r < top || r >= top + in.h) {
        std::fill(row, row + wb, 0.0f);
        continue;
      }
      const float* src = x + (ch * in.h + (r - top)) * in.w;
      std::fill(row, row + left, 0.0f);
      std::copy(src, src + in.w, row + left);
      std::fill(row + left + in.w, row + wb, 0.0f);
    }
  }
}

// Computes output rows r0 up to but not including r1 for all channels. y begins at row r0, and
// channel_floats is the distance from one channel to the next in y: the band's size for a band,
// the plane's for a whole map.
void AudioInsightCrnn::convolve_rows(size_t i, const Arena& arena, Hw in, Hw out, const float* bordered, uint64_t r0,
                                     uint64_t r1, float* y, uint64_t channel_floats) const noexcept {
  const Conv2d& conv = *convs_[i];
  const Conv2dConfig& c = conv.config();
  const uint64_t channels = c.in_channels, kh = c.kernel.h, kw = c.kernel.w;
  const uint64_t hb = in.h + 2 * c.padding.h, wb = in.w + 2 * c.padding.w;
  const Tensor& w = conv.weight();
  // The row kernel reads the original weight through its strides, not the transposed copy.
  const int64_t rs = static_cast<int64_t>(w.strides4()[2]), cs = static_cast<int64_t>(w.strides4()[3]);
  const float* bias = conv.bias() ? conv.bias()->data() : nullptr;
  const float* norm = reinterpret_cast<const float*>(norms_[i]->channels().pairs());
  // Row (channel, tap row, tap column) of output row r is bordered row r + tap row, shifted.
  const float* rows[kernels::kSgemmManyRowsMaxDepth];
  for (uint64_t r = r0; r < r1; ++r) {
    // q ends at the convolution's depth, which rows_suit keeps within the size of rows.
    uint64_t q = 0;
    for (uint64_t ch = 0; ch < channels; ++ch)
      for (uint64_t a = 0; a < kh; ++a)
        for (uint64_t b = 0; b < kw; ++b) rows[q++] = bordered + (ch * hb + r + a) * wb + b;
    // The pointers go straight into the bordered map, so no column matrix is copied. Bias and norm
    // are handed to the kernel, which is why no finish_run follows. With hb = 5, wb = 6 and r = 0,
    // tap (channel 1, row 2, column 0) points at (5 + 2) * 6 = 42.
    kernels::sgemm_rows_finished(arena.hardware().sgemm(), c.out_channels, q, out.w, w.data(), rs, cs, rows,
                                 y + (r - r0) * out.w, static_cast<int64_t>(channel_floats), bias, true, norm);
  }
}

void AudioInsightCrnn::convolve_wide(size_t i, const Arena& arena, Hw in, Hw out, const float* bordered,
                                     const float** table, float* wide, float* y) const noexcept {
  const Conv2dConfig& c = convs_[i]->config();
  const uint64_t hb = in.h + 2 * c.padding.h, wb = in.w + 2 * c.padding.w;
  // Output (r, x) sits at r * wb + x of the wide output; its tap (a, b) of channel ch reads the
  // bordered map at the same offset from table entry (ch, a, b). Columns x >= out.w run on into
  // the next row and are dropped below.
  const uint64_t n = (out.h - 1) * wb + out.w, m = c.out_channels;
  uint64_t q = 0;
  for (uint64_t ch = 0; ch < c.in_channels; ++ch)
    for (uint64_t a = 0; a < c.kernel.h; ++a)
      for (uint64_t b = 0; b < c.kernel.w; ++b) table[q++] = bordered + (ch * hb + a) * wb + b;
  // Writes each channel as a contiguous run of n values in wide, the layout the loop below reads.
  kernels::sgemm_a_columns(arena.hardware().sgemm(), arena.sgemm_scratch(), n, q, m, table, transposed_[i].floats(),
                           static_cast<int64_t>(m), 1, wide, 1, static_cast<int64_t>(n));
  // Takes out.w values from every wb, which drops the leftovers while bias, norm and ReLU are
  // applied, so y ends up dense.
  for (uint64_t o = 0; o < m; ++o)
    for (uint64_t r = 0; r < out.h; ++r) finish_run(i, o, wide + o * n + r * wb, y + (o * out.h + r) * out.w, out.w);
}

// Finishes n values of output channel o. src and dst may be the same run, as in product_finished,
// because each value is read before its own place is written.
void AudioInsightCrnn::finish_run(size_t i, uint64_t o, const float* src, float* dst, uint64_t n) const noexcept {
  // Each step rounded as its own pass (bias, batch norm, ReLU) would round it.
  const std::optional<Tensor>& bias = convs_[i]->bias();
  const auto [scale, shift] = norms_[i]->channels().at(o);
  if (bias) {
    const float b = bias->data()[o];
    for (uint64_t q = 0; q < n; ++q) {
      // Folding the bias into shift would save an addition but round differently. With bias 0.5,
      // scale 2 and shift -1, an input of 1.5 gives (1.5 + 0.5) * 2 - 1 = 3.
      const float v = (src[q] + b) * scale + shift;
      dst[q] = v > 0.0f ? v : 0.0f;
    }
    return;
  }
  for (uint64_t q = 0; q < n; ++q) {
    const float v = src[q] * scale + shift;
    dst[q] = v > 0.0f ? v : 0.0f;
  }
}

// cols has one row per tap and n columns; y gets one row of n values per output channel.
void AudioInsightCrnn::product_finished(size_t i, const Arena& arena, const float* cols, uint64_t n,
                                        float* y) const noexcept {
  const Conv2d& conv = *convs_[i];
  const Conv2dConfig& c = conv.config();
  const uint64_t depth = c.in_channels * c.kernel.h * c.kernel.w;
  const int64_t m = static_cast<int64_t>(c.out_channels);
  // Row stride 1 and column stride m read the transposed copy back as a matrix of output channels
  // by taps.
  matmul_unchecked(arena, c.out_channels, depth, n, transposed_[i].floats(), 1, m, cols, static_cast<int64_t>(n), 1, y,
                   static_cast<int64_t>(n), 1);
  for (uint64_t o = 0; o < c.out_channels; ++o) finish_run(i, o, y + o * n, y + o * n, n);
}

// maps[0] comes in with every segment's map gathered, ordered channel, then segment. Each
// convolution keeps that order in its output, so the next one can read it directly.
void AudioInsightCrnn::run_batched(const Plan& p, const Arena& arena, uint64_t n, float* const maps[2], float* cols,
                                   float* seq) const noexcept {
  int cur = 0;
  for (size_t i = p.batch_from; i < kCrnnConvCount; ++i) {
    const Conv2d& conv = *convs_[i];
    const Conv2dConfig& c = conv.config();
    const Hw in = p.conv_in[i], out = p.conv_out[i];
    const uint64_t in_plane = in.h * in.w, plane = out.h * out.w, cols_n = n * plane;
    const ConvGeometry g{c.kernel, c.stride, c.padding, c.dilation, out.h, out.w};
    for (uint64_t s = 0; s < n; ++s) {
      // Each segment fills its own group of columns in the shared matrix: with 4 segments and a
      // plane of 20, segment 2 takes columns 40 to 59 of 80. The channel step is n * in_plane,
      // because the other segments' planes lie in between.
      im2col_into(maps[cur] + s * in_plane, c.in_channels, n * in_plane, in.h, in.w, g, cols + s * plane, cols_n);
    }
    float* y = maps[1 - cur];
    product_finished(i, arena, cols, cols_n, y);
    cur = 1 - cur;
    if (kPoolAfter[i] >= 0) {
      const AdaptiveMaxPool2d& pool = *pools_[kPoolAfter[i]];
      // Pooling treats planes independently, so each pair of channel and segment passes as a
      // channel of its own.
      pool.run(maps[cur], maps[1 - cur], c.out_channels * n, out.h, out.w);
      cur = 1 - cur;
    }
  }
  // Channel c of segment s holds the segment vector's values c * plane on.
  const Hw last = p.conv_out[kCrnnConvCount - 1];
  const uint64_t plane = last.h * last.w, channels = p.out_channels[kCrnnConvCount - 1];
  const uint64_t e = segmenter_.features();
  for (uint64_t s = 0; s < n; ++s)
    for (uint64_t ch = 0; ch < channels; ++ch) {
      // Turns the order from channel-first to segment-first, since the GRU reads one whole vector
      // of e values per step. make_plan has checked that channels * plane equals e.
      std::memcpy(seq + s * e + ch * plane, maps[cur] + (ch * n + s) * plane, plane * sizeof(float));
    }
}

}  // namespace murel
