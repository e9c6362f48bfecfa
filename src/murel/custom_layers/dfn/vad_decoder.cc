#include "murel/custom_layers/dfn/vad_decoder.h"

#include <cinttypes>
#include <utility>

#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(VadDecoder);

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
  d.channels_ = c.channels;
  d.in_features_ = c.in_features;
  return d;
}

Status VadDecoder::plan() {
  MUREL_ASSIGN(TimeFreq x, first_block_->plan(1, in_features_));
  uint64_t most = first_block_->planned().scratch;
  for (uint64_t i = 0; i < extra_blocks_; ++i) {
    MUREL_ASSIGN(x, further_blocks_[i]->plan(x.t, x.f));
    const uint64_t s = further_blocks_[i]->planned().scratch;
    most = s > most ? s : most;
  }
  if (x.t != 1 || x.f != in_features_) {
    return Error::make(ErrorKind::Invalid, "VAD decoder blocks turn one frame of %" PRIu64 " features into %" PRIu64
                       " of %" PRIu64, in_features_, x.t, x.f);
  }
  const uint64_t map = (channels_ * in_features_ + 15) / 16 * 16;
  scratch_ = 2 * map + (channels_ + 16) / 16 * 16 + most;
  return Status::Ok();
}

float VadDecoder::run(const Arena& arena, const float* x, float* scratch) const noexcept {
  const uint64_t map = (channels_ * in_features_ + 15) / 16 * 16;
  float* a = scratch;
  float* b = scratch + map;
  float* v = b + map;
  float* s = v + (channels_ + 16) / 16 * 16;
  first_block_->run(arena, x, a, s);
  for (uint64_t i = 0; i < extra_blocks_; ++i) {
    further_blocks_[i]->run(arena, a, b, s);
    std::swap(a, b);
  }
  // [channels, 1, features] -> [channels] -> one value: with one frame the channel-last
  // permute of forward() is the identity.
  frequency_linear_->run(arena, a, static_cast<int64_t>(in_features_), channels_, v, 1);
  float p = 0.0f;
  channel_linear_->run(arena, v, static_cast<int64_t>(channels_), 1, &p, 1);
  Tensor t = Tensor::borrowed(&p, {1});
  sigmoid_inplace(t, arena.hardware());
  return p;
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
