/*
 * Turns a magnitude spectrogram into two score vectors: pooled convolution stages and a
 * bottleneck, a projection that reduces frequency to one value, and two attention heads over the
 * remaining frames. build() creates the layers, and make_plan() checks the extents and lays out
 * one scratch block for a given frame count. run_with() then does the arithmetic without checks,
 * so it must be given a plan that covers its frames. run() uses the plan and scratch kept by
 * plan(), while forward() falls back to a plan and stack scratch of its own when the input does
 * not fit.
 */
#include "murel/custom_layers/observability_unet/observability_unet.h"

#include <algorithm>

#include "murel/activation.h"
#include "murel/checked.h"
#include "murel/layers/vector_param.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(UnetEncoderStage);
MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(ObservabilityUnet);

namespace {

using ull = unsigned long long;

// Padding by half the kernel keeps the extents for odd kernels at a step of one: kernel 5 pads 2,
// and h + 4 - 5 + 1 = h. Kernel 4 would give h + 1, which is why build() refuses even extents.
Result<Conv2d> same_conv(const Conv2dParams& params, uint64_t in_channels, uint64_t out_channels, UsizePair kernel) {
  Conv2dConfig c;
  c.in_channels = in_channels;
  c.out_channels = out_channels;
  c.groups = 1;
  c.kernel = {kernel.first, kernel.second};
  c.padding = {kernel.first / 2, kernel.second / 2};
  c.kind = Conv2dKind::Dense;
  MUREL_ASSIGN(Conv2d conv, Conv2d::create(c, params));
  if (params.bias) MUREL_TRY(check_vector_param(*params.bias, out_channels, "UNet convolution bias"));
  return conv;
}

}  // namespace

Result<UnetEncoderStage> UnetEncoderStage::create(const UnetEncoderStageParams& params, uint64_t in_channels,
                                                  uint64_t out_channels, UsizePair kernel, bool with_pool) {
  UnetEncoderStage s;
  MUREL_ASSIGN(s.conv1_, same_conv(params.conv1, in_channels, out_channels, kernel));
  MUREL_ASSIGN(s.bn1_, BatchNorm2d::create(params.bn1, out_channels));
  MUREL_ASSIGN(s.conv2_, same_conv(params.conv2, out_channels, out_channels, kernel));
  MUREL_ASSIGN(s.bn2_, BatchNorm2d::create(params.bn2, out_channels));
  if (with_pool) {
    // Windows of 2 x 2 moved by 2 without padding; an odd last row or column drops out, so 257
    // bins become 128.
    MUREL_BUILD(s.pool_, MaxPool2d::create({2, 2}, {2, 2}, {0, 0}, {1, 1}, false));
  }
  return s;
}

Result<UnetEncoderStage::Extents> UnetEncoderStage::plan(uint64_t h, uint64_t w) const {
  MUREL_ASSIGN(const Hw o1, conv1_->plan_dense(h, w));
  MUREL_ASSIGN(const Hw o2, conv2_->plan_dense(o1.h, o1.w));
  // Same padding keeps the extents, which the pass relies on for every smaller map too.
  if (o1 != Hw{h, w} || o2 != o1) {
    return Error::make(ErrorKind::Internal, "UNet convolutions turn a %llux%llu map into %llux%llu", ull(h), ull(w),
                       ull(o2.h), ull(o2.w));
  }
  // The pooled extents start as the convolution's, so a stage without pooling still tells
  // make_plan() the size of its result. The two convolutions run in turn and share one column
  // matrix, so the larger need counts.
  Extents e{o2, o2, std::max(conv1_->dense_cols_floats(h, w, o1), conv2_->dense_cols_floats(o1.h, o1.w, o2))};
  if (pool_) {
    MUREL_ASSIGN(e.pooled, pool_->plan(o2.h, o2.w));
  }
  return e;
}

void UnetEncoderStage::run(const Arena& arena, float* a, uint64_t h, uint64_t w, float* t, float* b,
                           float* cols) const noexcept {
  // The extents plan() checked for the largest map hold for this one: same padding keeps them and
  // the 2 x 2 pooling halves them, rounding down.
  const Hw hw{h, w};
  // C counts the output channels. On entry a holds the input's channels, but t and b are filled
  // with C maps each.
  const uint64_t C = conv1_->out_channels(), n = C * h * w;
  // These only wrap the buffers for the activation, which works value by value and needs no shape.
  // Their length is this map's, not that of the whole planned buffer.
  Tensor tt = Tensor::borrowed(t, {n}), tb = Tensor::borrowed(b, {n});
  conv1_->run_dense_unchecked(arena, a, h, w, hw, cols, t);
  bn1_->normalise_unchecked(t, C, h * w, false);
  leaky_relu_inplace(tt);
  conv2_->run_dense_unchecked(arena, t, h, w, hw, cols, b);
  bn2_->normalise_unchecked(b, C, h * w, false);
  leaky_relu_inplace(tb);
  // Pooling writes back into a, where the next stage looks for its input. Without pooling the
  // result stays in b, where run_with() reads the bottleneck's.
  if (pool_) pool_->run(b, a, C, h, w, Hw{h / 2, w / 2});
}

Result<ObservabilityUnet> ObservabilityUnet::create(const ObservabilityUnetConfig& config,
                                                    const ObservabilityUnetParams& params) {
  return built<ObservabilityUnet>(config, params);
}

Status ObservabilityUnet::build(ObservabilityUnet& net, const ObservabilityUnetConfig& config,
                                const ObservabilityUnetParams& params) {
  const uint64_t V = config.stage_count;
  const uint64_t U = config.base_channels;
  const UsizePair k = config.kernel;
  // More stages than slots would leave the projection sized for a frequency extent the network
  // never produces; even kernels would keep the extents from halving exactly.
  if (V > kUnetMaxStages) {
    return Error::make(ErrorKind::Invalid, "UNet stage_count %llu exceeds the %llu encoder stages", ull(V),
                       ull(kUnetMaxStages));
  }
  if (k.first % 2 == 0 || k.second % 2 == 0) {
    return Error::make(ErrorKind::Invalid, "UNet kernel (%llu, %llu) must have odd, non-zero extents", ull(k.first),
                       ull(k.second));
  }
  if (U == 0) return Error::make(ErrorKind::Invalid, "UNet base_channels must be non-zero");
  const uint64_t F = config.fft_size / 2 + 1;
  // Shifting by V equals V halvings that each round down: fft_size 512 gives 257 bins, then 128,
  // 64 and 32, and 257 >> 3 = 32. This is the input width of the projection.
  const uint64_t f_v = F >> V;
  if (f_v == 0) {
    return Error::make(ErrorKind::Invalid, "UNet of %llu stages leaves no frequency bins of fft_size %llu", ull(V),
                       ull(config.fft_size));
  }
  uint64_t c_b = 0;
  // The bottleneck's width after V doublings: U = 16 and V = 3 give stages of 16, 32 and 64
  // channels, then 128. Because this product is checked, the doubling in the loop below cannot
  // wrap.
  if (!checked_mul(U, uint64_t{1} << V, &c_b)) {
    return Error::make(ErrorKind::CapacityOverflow, "UNet channel count overflows 64-bit arithmetic");
  }

  uint64_t c_in = 1, c_out = U;
  for (uint64_t i = 0; i < V; ++i) {
    if (!params.stages[i]) return Error::make(ErrorKind::Invalid, "Expected encoder stage params");
    MUREL_BUILD(net.stages_[i], UnetEncoderStage::create(*params.stages[i], c_in, c_out, k, true));
    c_in = c_out;
    c_out *= 2;
  }
  // With no stage the bottleneck maps the spectrogram straight to U channels.
  MUREL_BUILD(net.bottleneck_, UnetEncoderStage::create(params.bottleneck, c_in, c_b, k, false));
  MUREL_BUILD(net.projection_, Linear::create(params.projection, f_v, 1));
  MUREL_BUILD(net.head1_, AttentionPool::create(config.head1, c_b, config.head1_size, params.head1));
  MUREL_BUILD(net.head2_, AttentionPool::create(config.head2, c_b, config.head2_size, params.head2));
  // Stored once the layers exist; make_plan() reads them, so plan() and forward() have to come
  // after a successful build.
  net.stage_count_ = V;
  net.bins_ = F;
  net.bottleneck_channels_ = c_b;
  return Status::Ok();
}

// Walks the extents through the stages as the pass will, without touching any data. Overflow is
// gathered in ok and reported once at the end, while an extent that a layer refuses returns at
// once.
Result<ObservabilityUnet::Plan> ObservabilityUnet::make_plan(uint64_t max_frames) const {
  uint64_t h = max_frames, w = bins_, widest = 0, cols = 0;
  // Also covers the plain h * w in the loop: the extents never grow from stage to stage, so if
  // this product fits, the later ones do too.
  bool ok = checked_mul(h, w, &widest);
  for (uint64_t i = 0; i <= stage_count_; ++i) {
    const UnetEncoderStage& stage = i < stage_count_ ? *stages_[i] : *bottleneck_;
    MUREL_ASSIGN(const UnetEncoderStage::Extents e, stage.plan(h, w));
    uint64_t map = 0;
    // The map before pooling is the largest a stage writes. With 100 frames, 257 bins and 16 base
    // channels the first stage needs 16 * 100 * 257 = 411200 floats and the second 32 * 50 * 128 =
    // 204800.
    ok = ok && checked_mul(stage.out_channels(), h * w, &map);
    widest = std::max(widest, map);
    cols = std::max(cols, e.cols);
    h = e.pooled.h;
    w = e.pooled.w;
  }
  if (w != projection_->in_features()) {
    return Error::make(ErrorKind::Internal, "UNet bottleneck of %llu bins, the projection takes %llu", ull(w),
                       ull(projection_->in_features()));
  }
  const uint64_t d = bottleneck_channels_;
  uint64_t seq = 0, heads = 0;
  ok = ok && checked_mul(h, d, &seq);
  // The heads run one after the other on the same scratch, so the block is sized for the more
  // demanding one.
  for (const AttentionPool* head : {&*head1_, &*head2_}) {
    uint64_t f = 0;
    ok = ok && checked_mul(h, d + 1, &f) && checked_add(f, d + 2 * head->widest_hidden(), &f);
    heads = std::max(heads, f);
  }
  Plan p;
  uint64_t at = 0;
  // Returns the current offset and moves on by the size rounded up to 16 floats, so each buffer
  // starts at a multiple of 16: 1540 floats take up 1552. After an overflow the offsets mean
  // nothing, but the check below discards the plan.
  auto take = [&](uint64_t floats) {
    const uint64_t here = at;
    uint64_t rounded = 0;
    ok = ok && checked_add(floats, 15, &rounded) && checked_add(at, rounded / 16 * 16, &at);
    return here;
  };
  p.map_a = take(widest);
  p.map_b = take(widest);
  p.map_t = take(widest);
  p.cols_at = take(cols);
  // proj and seq hold the same values in different orders, so they need separate room for the
  // transposition.
  p.proj_at = take(seq);
  p.seq_at = take(seq);
  p.head_scratch_at = take(heads);
  p.head1_at = take(head1_->output_size());
  p.head2_at = take(head2_->output_size());
  if (!ok) return Error::make(ErrorKind::CapacityOverflow, "UNet planned scratch overflows 64-bit arithmetic");
  p.total = at;
  p.max_frames = max_frames;
  p.ready = true;
  return p;
}

Status ObservabilityUnet::plan(uint64_t max_frames, uint64_t bins) {
  // Cleared first, so a failure below leaves the network unplanned and forward() plans for each
  // call. The new plan is stored only after its scratch has been allocated, so a ready plan always
  // has its buffer.
  plan_ = Plan{};
  if (bins != bins_) {
    return Error::make(ErrorKind::Shape, "UNet of %llu bins planned for %llu", ull(bins_), ull(bins));
  }
  MUREL_ASSIGN(const Plan p, make_plan(max_frames));
  MUREL_ASSIGN(scratch_, AlignedBlock::allocate(p.total, sizeof(float)));
  plan_ = p;
  return Status::Ok();
}

ObservabilityUnet::PlannedHeads ObservabilityUnet::run(const Arena& arena, const float* mags, uint64_t frames) noexcept {
  // Contiguous rows: bins_ floats from frame to frame, one from bin to bin. The frame count is not
  // checked here.
  return run_with(plan_, scratch_.floats(), arena, mags, frames, bins_, 1);
}

ObservabilityUnet::PlannedHeads ObservabilityUnet::run_with(const Plan& p, float* base, const Arena& arena,
                                                            const float* mags, uint64_t frames, uint64_t st,
                                                            uint64_t sf) const noexcept {
  float* a = base + p.map_a;
  float* b = base + p.map_b;
  float* t = base + p.map_t;
  float* cols = base + p.cols_at;
  // Maps are packed for the actual frames, while the offsets come from the plan; fewer frames than
  // planned just leave the ends of the buffers unused.
  uint64_t h = frames, w = bins_;
  // The stages overwrite a, so the magnitudes are copied rather than used in place. The copy also
  // packs a strided input into the dense rows the convolutions expect.
  for (uint64_t r = 0; r < h; ++r)
    for (uint64_t f = 0; f < w; ++f) a[r * w + f] = mags[r * st + f * sf];
  for (uint64_t i = 0; i < stage_count_; ++i) {
    stages_[i]->run(arena, a, h, w, t, b, cols);
    // Follows the pooling, which rounds down in the same way; the next stage would otherwise
    // misread the map in a.
    h /= 2;
    w /= 2;
  }
  bottleneck_->run(arena, a, h, w, t, b, cols);
  // [C_b, T_v, F_v] -> one value per (channel, frame) -> the heads' steps [T_v, C_b].
  const uint64_t d = bottleneck_channels_;
  float* proj = base + p.proj_at;
  float* seq = base + p.seq_at;
  // Each of the d * h rows of w bins becomes one float, written without gaps, so proj is ordered
  // by channel, then frame.
  projection_->run(arena, b, static_cast<int64_t>(w), d * h, proj, 1);
  // Regroups the values by frame, as the heads step through time. With d = 128 and h = 12, channel
  // 3 of frame 5 moves from proj[41] to seq[643].
  for (uint64_t c = 0; c < d; ++c)
    for (uint64_t r = 0; r < h; ++r) seq[r * d + c] = proj[c * h + r];
  float* h1 = base + p.head1_at;
  float* h2 = base + p.head2_at;
  head1_->run(arena, seq, h, h1, base + p.head_scratch_at);
  head2_->run(arena, seq, h, h2, base + p.head_scratch_at);
  return PlannedHeads{h1, head1_->output_size(), h2, head2_->output_size()};
}

Result<ObservabilityUnet::Heads> ObservabilityUnet::forward(Arena& arena, Tensor input) const {
  if (input.ndim() != 4 || input.dim(0) != 1 || input.dim(1) != 1 || input.dim(3) != bins_) {
    return Error::make(ErrorKind::Shape, "UNet input of %llu dimensions [.., %llu, %llu], expected [1, 1, T, %llu]",
                       ull(input.ndim()), ull(input.dim(-2)), ull(input.dim(-1)), ull(bins_));
  }
  // The pass reads the data through the strides without further checks, so the reach of the view
  // is checked before anything else.
  MUREL_TRY(check_span(input, "UNet input"));
  const uint64_t T = input.dim(2);
  // The planned pass when the input fits the plan, else one planned for this call in the stack.
  Tensor scratch;
  const Plan* p = &plan_;
  Plan local;
  float* base = scratch_.floats();
  // Too few frames also go to make_plan(), so that its checks decide about them instead of the
  // unchecked pass.
  if (!plan_.ready || T > plan_.max_frames || T < min_frames()) {
    MUREL_ASSIGN(local, make_plan(T));
    MUREL_ASSIGN(scratch, arena.stack.alloc({local.total}));
    p = &local;
    base = scratch.data();
  }
  // Taken before the pass, so a failed allocation returns before any computing is done.
  MUREL_ASSIGN(Tensor out1, arena.heap.alloc_tensor({1, head1_->output_size()}));
  MUREL_ASSIGN(Tensor out2, arena.heap.alloc_tensor({1, head2_->output_size()}));
  const uint64_t* st = input.strides4();
  // The input's own row and bin strides are passed on, so a view with gaps or swapped axes needs
  // no copy beforehand.
  const PlannedHeads h = run_with(*p, base, arena, input.data(), T, st[2], st[3]);
  // The scores still lie in the scratch, which is released below or overwritten by the next pass,
  // so they are copied out first.
  std::copy_n(h.head1, h.head1_size, out1.data());
  std::copy_n(h.head2, h.head2_size, out2.data());
  scratch.release();
  input.release();
  return Heads{std::move(out1), std::move(out2)};
}

}  // namespace murel
