#include "murel/custom_layers/audio_insight_crnn/audio_insight_crnn.h"

#include <cstring>

#include "murel/activation.h"
#include "murel/checked.h"
#include "murel/layers/vector_param.h"
#include "murel/ops.h"

namespace murel {

namespace {

using ull = unsigned long long;

Result<Conv2d> dense_conv(const Conv2dParams& params, uint64_t in_channels, uint64_t out_channels, UsizePair kernel,
                          UsizePair padding, const char* bias_name) {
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
    const UsizePair padding = last ? UsizePair{k.first / 2, 0} : same;
    MUREL_BUILD(net.convs_[i], dense_conv(*convs[i], ins[i], outs[i], kernel, padding, "CRNN convolution bias"));
    MUREL_BUILD(net.norms_[i], BatchNorm2d::create(*norms[i], outs[i]));
  }
  const UsizePair sizes[3] = {config.pool1_size, config.pool2_size, config.pool3_size};
  for (size_t i = 0; i < 3; ++i) {
    MUREL_BUILD(net.pools_[i], AdaptiveMaxPool2d::create(sizes[i].first, sizes[i].second));
  }
  MUREL_BUILD(net.segmenter_, SpectrogramSegmenter::create(config.segment_frames, config.segment_hop, e));
  net.hidden_size_ = d;
  return Status::Ok();
}

Result<Tensor> AudioInsightCrnn::segment_vector(Arena& arena, Tensor x) const {
  // Pooling follows convs 1, 2 and 4.
  const int pool_after[kCrnnConvCount] = {0, 1, -1, 2, -1, -1};
  for (size_t i = 0; i < kCrnnConvCount; ++i) {
    MUREL_ASSIGN(x, convs_[i]->forward(arena, std::move(x)));
    MUREL_ASSIGN(x, norms_[i]->forward(arena, std::move(x)));
    relu_inplace(x);
    if (pool_after[i] >= 0) {
      MUREL_ASSIGN(x, pools_[pool_after[i]]->forward(arena, std::move(x)));
    }
  }
  return x;
}

Result<AudioInsightCrnn::Heads> AudioInsightCrnn::forward(Arena& arena, Tensor input) {
  if (input.ndim() != 4 || input.dim(0) != 1 || input.dim(1) != 1) {
    return Error::make(ErrorKind::Shape, "CRNN input of %llu dimensions [%llu, %llu, ..], expected [1, 1, T, F]",
                       ull(input.ndim()), ull(input.dim(-4)), ull(input.dim(-3)));
  }
  MUREL_TRY(check_span(input, "CRNN input"));
  reset();

  const uint64_t n = segmenter_.segment_count(input.dim(2));
  const uint64_t e = segmenter_.features();
  MUREL_ASSIGN(Tensor seq, arena.stack.alloc({1, n, e}));
  for (uint64_t s = 0; s < n; ++s) {
    MUREL_ASSIGN(Tensor seg, segmenter_.segment(arena, input, s));
    MUREL_ASSIGN(Tensor x, segment_vector(arena, std::move(seg)));
    const int64_t si = static_cast<int64_t>(s);
    MUREL_ASSIGN(Tensor row, seq.view({kAll, {si, si + 1}, kAll}));
    MUREL_TRY(copy_from(row, x));
    x.release();
  }
  input.release();

  // The kept state is lent to the GRU, which updates it in place; only the first call takes it
  // from the bump region.
  std::optional<Tensor> lent;
  if (state_) lent = state_->borrow();
  MUREL_ASSIGN(GruOutput g, gru_->forward(arena, std::move(seq), std::move(lent)));
  if (!state_) state_ = std::move(g.state);
  MUREL_ASSIGN(Tensor out1, head1_->forward(arena, g.output.borrow()));
  MUREL_ASSIGN(Tensor out2, head2_->forward(arena, g.output.borrow()));
  g.output.release();
  return Heads{std::move(out1), std::move(out2)};
}

void AudioInsightCrnn::reset() {
  if (state_ && state_->numel() > 0) std::memset(state_->data(), 0, state_->numel() * sizeof(float));
}

}  // namespace murel
