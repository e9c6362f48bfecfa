#include "murel/custom_layers/observability_unet/observability_unet.h"

#include "murel/activation.h"
#include "murel/checked.h"
#include "murel/layers/vector_param.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(UnetEncoderStage);
MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(ObservabilityUnet);

namespace {

using ull = unsigned long long;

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
    MUREL_BUILD(s.pool_, MaxPool2d::create({2, 2}, {2, 2}, {0, 0}, {1, 1}, false));
  }
  return s;
}

Result<Tensor> UnetEncoderStage::double_conv(Arena& arena, Tensor x) const {
  MUREL_ASSIGN(x, conv1_->forward(arena, std::move(x)));
  MUREL_ASSIGN(x, bn1_->forward(arena, std::move(x)));
  leaky_relu_inplace(x);
  MUREL_ASSIGN(x, conv2_->forward(arena, std::move(x)));
  MUREL_ASSIGN(x, bn2_->forward(arena, std::move(x)));
  leaky_relu_inplace(x);
  return x;
}

Result<UnetEncoderStage::Output> UnetEncoderStage::forward(Arena& arena, Tensor x) const {
  if (!pool_) return Error::make(ErrorKind::Internal, "UNet bottleneck block has no pooling");
  MUREL_ASSIGN(Tensor skip, double_conv(arena, std::move(x)));
  MUREL_ASSIGN(Tensor pooled, pool_->forward(arena, skip.borrow()));
  return Output{std::move(skip), std::move(pooled)};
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
  const uint64_t f_v = F >> V;
  if (f_v == 0) {
    return Error::make(ErrorKind::Invalid, "UNet of %llu stages leaves no frequency bins of fft_size %llu", ull(V),
                       ull(config.fft_size));
  }
  uint64_t c_b = 0;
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
  net.stage_count_ = V;
  net.bins_ = F;
  net.bottleneck_channels_ = c_b;
  return Status::Ok();
}

Result<ObservabilityUnet::Heads> ObservabilityUnet::forward(Arena& arena, Tensor input) const {
  if (input.ndim() != 4 || input.dim(0) != 1 || input.dim(1) != 1 || input.dim(3) != bins_) {
    return Error::make(ErrorKind::Shape, "UNet input of %llu dimensions [.., %llu, %llu], expected [1, 1, T, %llu]",
                       ull(input.ndim()), ull(input.dim(-2)), ull(input.dim(-1)), ull(bins_));
  }
  // The convolutions read their input as a row-major array.
  if (!input.is_contiguous()) return Error::make(ErrorKind::Shape, "UNet input must be contiguous");
  MUREL_TRY(check_span(input, "UNet input"));

  Tensor x = std::move(input);
  for (uint64_t i = 0; i < stage_count_; ++i) {
    if (!stages_[i]) return Error::make(ErrorKind::Internal, "Stage should exist");
    MUREL_ASSIGN(UnetEncoderStage::Output out, stages_[i]->forward(arena, std::move(x)));
    out.skip.release();
    x = std::move(out.pooled);
  }
  MUREL_ASSIGN(x, bottleneck_->double_conv(arena, std::move(x)));
  MUREL_ASSIGN(x, projection_->forward(arena, std::move(x)));
  MUREL_TRY(squeeze(x, -1));
  MUREL_ASSIGN(Tensor y, transpose(arena.stack, x, 1, 2));
  x.release();
  MUREL_ASSIGN(Tensor out1, head1_->forward(arena, y.borrow()));
  MUREL_ASSIGN(Tensor out2, head2_->forward(arena, y.borrow()));
  y.release();
  return Heads{std::move(out1), std::move(out2)};
}

}  // namespace murel
