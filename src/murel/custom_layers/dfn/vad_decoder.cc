#include "murel/custom_layers/dfn/vad_decoder.h"

#include <cinttypes>

#include "murel/ops.h"

namespace murel {

Result<VadDecoder> VadDecoder::create(const VadDecoderConfig& c, const VadDecoderParams& p) {
  if (c.kernel.first != 1) {
    return Error::make(ErrorKind::Invalid, "VAD decoder time kernel %" PRIu64 " does not fit its one input frame",
                       c.kernel.first);
  }
  if (c.extra_blocks > kVadDecoderBlockSlots) {
    return Error::make(ErrorKind::Invalid, "VAD decoder of %" PRIu64 " further blocks, the record holds %zu",
                       c.extra_blocks, kVadDecoderBlockSlots);
  }
  Conv2dNormActConfig b;
  b.kernel_t = c.kernel.first;
  b.kernel_f = c.kernel.second;
  b.in_channels = c.in_channels;
  b.out_channels = c.channels;
  b.lookahead = c.lookahead;
  b.activation = Activation::ReLU;
  b.fpad = true;
  b.norm = true;
  VadDecoder d;
  MUREL_BUILD(d.first_block_, Conv2dNormAct::create(b, p.first_block));
  b.in_channels = c.channels;
  for (uint64_t i = 0; i < c.extra_blocks; ++i) {
    if (!p.further_blocks[i]) return Error::make(ErrorKind::Invalid, "Params should exist");
    MUREL_BUILD(d.further_blocks_[i], Conv2dNormAct::create(b, *p.further_blocks[i]));
  }
  // The blocks keep the frequency width, so the first linear layer reads in_features values.
  TimeFreq x;
  MUREL_ASSIGN(x, d.first_block_->output_extents(1, c.in_features));
  if (x.f != c.in_features) {
    return Error::make(ErrorKind::Invalid, "VAD decoder blocks turn %" PRIu64 " features into %" PRIu64,
                       c.in_features, x.f);
  }
  MUREL_BUILD(d.frequency_linear_, Linear::create(p.frequency_linear, c.in_features, 1));
  MUREL_BUILD(d.channel_linear_, Linear::create(p.channel_linear, c.channels, 1));
  d.extra_blocks_ = c.extra_blocks;
  return d;
}

Result<Tensor> VadDecoder::forward(Arena& arena, Tensor input) const {
  MUREL_ASSIGN(Tensor x, first_block_->forward(arena, std::move(input)));
  for (uint64_t i = 0; i < extra_blocks_; ++i) {
    if (!further_blocks_[i]) return Error::make(ErrorKind::Internal, "Expected block");
    MUREL_ASSIGN(x, further_blocks_[i]->forward(arena, std::move(x)));
  }
  MUREL_ASSIGN(Tensor y, frequency_linear_->forward(arena, std::move(x)));
  MUREL_TRY(squeeze(y, -1));  // [B, Cv, T']
  const uint64_t B = y.dim(0), Cv = y.dim(1), T = y.dim(2);
  MUREL_ASSIGN(Tensor z, arena.stack.alloc({B, T, Cv}));
  const uint64_t perm[3] = {0, 2, 1};
  MUREL_TRY(permute_copy(y, z, perm, 3));
  y.release();
  MUREL_ASSIGN(Tensor w, channel_linear_->forward(arena, std::move(z)));
  MUREL_TRY(squeeze(w, -1));
  sigmoid_inplace(w, arena.hardware());
  return w;
}

}  // namespace murel
