/*
 * Ties the stages into one network that maps a spectrum to a single embedding. The forward pass
 * hands one tensor from stage to stage: features, encoder, pooling, norm and projection. The
 * weights are set up once in build, and forward only reads them.
 */
#include "murel/custom_layers/titanet/titanet.h"

#include "murel/custom_layers/titanet/mel_features.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(TitaNet);

namespace {
using ull = unsigned long long;
}

Result<TitaNet> TitaNet::create(const TitaNetParams& params) {
  return built<TitaNet>(params);
}

Status TitaNet::build(TitaNet& net, const TitaNetParams& params) {
  MUREL_BUILD(net.encoder_, ConvAsrEncoder::create(params.blocks, kTitaNetBlocks));
  const Tensor& fb = params.mel_filterbank;
  // The band count must equal the first block's input channels, while the number of bins F is left
  // to the filterbank.
  if (fb.ndim() != 3 || fb.dim(0) == 0 || fb.dim(1) != kTitaNetMelBands || fb.dim(2) == 0) {
    return Error::make(ErrorKind::Invalid, "mel filterbank of %llu dimensions [.., %llu, %llu], expected [1, %llu, F]",
                       ull(fb.ndim()), ull(fb.dim(-2)), ull(fb.dim(-1)), ull(kTitaNetMelBands));
  }
  MUREL_TRY(check_span(fb, "mel filterbank"));
  // The network keeps a borrowed view, so the filterbank's memory must outlive it.
  net.mel_filterbank_ = fb.borrow();
  const uint64_t C = kTitaNetEncoderOutput;
  MUREL_BUILD(net.pool_, AttentivePoolLayer::create(params.pool_conv, params.pool_conv_norm, params.attention_conv,
                                                     C, kTitaNetAttentionHidden));
  // Pooling returns a mean and a deviation per channel, hence 2 * 3072 = 6144 channels here and in
  // the projection.
  MUREL_BUILD(net.pool_norm_, BatchNorm1d::create(params.pool_norm, 2 * C));
  Conv1dConfig proj;
  proj.in_channels = 2 * C;
  proj.out_channels = kTitaNetEmbedding;
  MUREL_BUILD(net.projection_, Conv1d::create(params.projection, proj));
  return Status::Ok();
}

Result<Tensor> TitaNet::forward(Arena& arena, const Tensor& re, const Tensor& im) const {
  // Zero frames would make every mean in the network 0 / 0.
  if (re.ndim() != 2 || re.dim(1) == 0) {
    return Error::make(ErrorKind::Shape, "speaker embedding needs a [F, T] spectrum with at least one frame");
  }
  MUREL_ASSIGN(Tensor x, MelFeatures::forward(arena, mel_filterbank_, re, im));
  MUREL_ASSIGN(x, encoder_->forward(arena, std::move(x)));
  MUREL_ASSIGN(Tensor p, pool_->forward(arena, std::move(x)));
  // The pooled statistics as a one-frame sequence [1, 2C, 1] for the norm and the projection.
  const uint64_t shape[4] = {1, 1, p.dim(-1), 1};
  uint64_t strides[4];
  row_major_strides(shape, strides);
  // Only the shape changes, not the data. This works because MelFeatures always returns a batch of
  // one, so p holds exactly 2C values.
  p.set_layout(3, shape, strides, p.len());
  MUREL_ASSIGN(p, pool_norm_->forward(arena, std::move(p)));
  MUREL_ASSIGN(Tensor e, projection_->forward(arena, std::move(p)));
  // Drops the single time step, leaving [1, 192].
  MUREL_TRY(squeeze(e, -1));
  return e;
}

}  // namespace murel
