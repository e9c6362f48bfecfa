/*
 * Turns an embedding map into one speech probability per frame. create() validates the
 * configuration, builds the convolution blocks and the two linear layers, then calls plan(), which
 * fixes the one-frame extents and the scratch size that run() depends on. run() does a single
 * frame with no checks of its own. forward() checks the tensor once, gathers each frame into a
 * dense map and hands it to run(), so frames share nothing but the scratch memory.
 */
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
  // Only the first block reads in_channels; the further ones map channels to channels, so the same
  // configuration is reused with this one field changed.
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
  d.in_channels_ = c.in_channels;
  d.in_features_ = c.in_features;
  // Needs the blocks and the sizes set above; without it scratch_ stays 0 and run() has no room.
  MUREL_TRY(d.plan());
  return d;
}

// Feeds each block's output extents into the next, so a chain that drifts in time or width is
// refused here. The blocks run one after another, so they share one scratch region sized for the
// greediest.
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
  // Rounded up to 16 floats, so 3 channels of 10 features take 32 places, not 30. run() repeats
  // both roundings and must stay in step with them.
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
  // Each block reads a and writes b, then the names swap, so a is the latest map after any number
  // of blocks, including none.
  for (uint64_t i = 0; i < extra_blocks_; ++i) {
    further_blocks_[i]->run(arena, a, b, s);
    std::swap(a, b);
  }
  // [channels, 1, features] -> [channels] -> one value: with one frame the channel-last
  // permute of forward() is the identity.
  frequency_linear_->run(arena, a, static_cast<int64_t>(in_features_), channels_, v, 1);
  float p = 0.0f;
  channel_linear_->run(arena, v, static_cast<int64_t>(channels_), 1, &p, 1);
  // The tensor is only a view of p, so the in-place sigmoid changes the value returned below.
  Tensor t = Tensor::borrowed(&p, {1});
  sigmoid_inplace(t, arena.hardware());
  return p;
}

Result<Tensor> VadDecoder::forward(Arena& arena, Tensor input) const {
  const uint64_t C = in_channels_, F = in_features_;
  if (input.ndim() != 4 || input.dim(1) != C || input.dim(3) != F) {
    return Error::make(ErrorKind::Shape, "VAD decoder input of %" PRIu64 " dimensions, expected [B, %" PRIu64
                       ", T, %" PRIu64 "]", input.ndim(), C, F);
  }
  MUREL_TRY(check_span(input, "VAD decoder input"));
  const uint64_t B = input.dim(0), T = input.dim(2);
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({B, T}));
  // Each frame's [C, F] map goes through the planned pass on its own: the blocks have no time
  // extent.
  const uint64_t map = (C * F + 15) / 16 * 16;  // keeps the pass's scratch on a 64-byte line
  MUREL_ASSIGN(Tensor scratch, arena.stack.alloc({map + scratch_}));
  float* frame = scratch.data();
  const uint64_t* st = input.strides4();
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t t = 0; t < T; ++t) {
      // Reads through the strides, so the input may be laid out in any order, while run() gets
      // packed rows.
      for (uint64_t c = 0; c < C; ++c)
        for (uint64_t f = 0; f < F; ++f) frame[c * F + f] = input.data()[b * st[0] + c * st[1] + t * st[2] + f * st[3]];
      out.data()[b * T + t] = run(arena, frame, frame + map);
    }
  scratch.release();
  input.release();
  return out;
}

}  // namespace murel
