/*
 * Carries one frame of features [C, F'] through a narrower [Q, H] view, where the recurrent blocks
 * work, and adds the input back at the end. build() creates the layers, stores the extents and
 * sizes one scratch block; prepare() then has the blocks take their states, and run() may follow
 * once per hop. In run() two maps swap roles as input and output, and the rest of the scratch is
 * lent to the convolutions and blocks in turn. What passes from hop to hop lives in the blocks'
 * states.
 */
#include "murel/custom_layers/fast_enhancer/rnn_former.h"

#include <algorithm>
#include <cinttypes>

#include "murel/activation.h"
#include "murel/custom_layers/fast_enhancer/encoder.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(RnnFormer);

namespace {

Error stage_error(const char* what, const Error& e) {
  return Error::make(e.kind(), "FastEnhancer RnnFormer %s: %s", what, e.message());
}

// Sets the channels, both paddings and the normalisation; the other fields keep the config's
// defaults. build() plans the result for a single frame of Q bins.
Result<Conv2dNormAct> pointwise_block(uint64_t in, uint64_t out, const Conv2dNormActParams& p) {
  Conv2dNormActConfig c;
  c.in_channels = in;
  c.out_channels = out;
  c.fpad = c.tpad = c.norm = true;
  return Conv2dNormAct::create(c, p);
}

}  // namespace

Result<RnnFormer> RnnFormer::create(const FastEnhancerConfig& c, uint64_t width, const RnnFormerParams& p) {
  return built<RnnFormer>(c, width, p);
}

Status RnnFormer::build(RnnFormer& r, const FastEnhancerConfig& c, uint64_t width, const RnnFormerParams& p) {
  const uint64_t C = c.channels, H = c.rnn_former_channels, Q = c.rnn_former_bins;
  Status freq_in = build_into(r.freq_in_, [&] { return Linear::create(p.freq_in, width, Q); });
  if (!freq_in.ok()) return stage_error("freq_in", freq_in.error());
  Status freq_out = build_into(r.freq_out_, [&] { return Linear::create(p.freq_out, Q, width); });
  if (!freq_out.ok()) return stage_error("freq_out", freq_out.error());
  Status conv_in = build_into(r.conv_in_, [&] { return pointwise_block(C, H, p.conv_in); });
  if (!conv_in.ok()) return stage_error("conv_in", conv_in.error());
  Status conv_out = build_into(r.conv_out_, [&] { return pointwise_block(H, C, p.conv_out); });
  if (!conv_out.ok()) return stage_error("conv_out", conv_out.error());
  for (uint64_t i = 0; i < c.rnn_former_blocks; ++i) {
    // The slot index is not checked here, so the block count must already be within the slots. An
    // empty slot below that count is an error.
    const auto& rec = p.blocks[i];
    if (!rec) return Error::make(ErrorKind::Invalid, "Item should exist");
    Status block = build_into(r.blocks_[i], [&] { return RnnFormerBlock::create(H, Q, c.freq_hidden_size, *rec); });
    if (!block.ok()) {
      return Error::make(block.error().kind(), "FastEnhancer block %" PRIu64 ": %s", i, block.error().message());
    }
  }
  // Set before the scratch loop below, which counts on it. A build that fails earlier leaves a
  // fresh object with a count of zero.
  r.block_count_ = c.rnn_former_blocks;
  r.channels_ = C;
  r.width_ = width;
  r.inner_channels_ = H;
  r.bins_ = Q;
  // One frame of Q bins through the pointwise blocks.
  Result<TimeFreq> in = r.conv_in_->plan(1, Q);
  if (!in.ok()) return stage_error("conv_in", in.error());
  Result<TimeFreq> out = r.conv_out_->plan(1, Q);
  if (!out.ok()) return stage_error("conv_out", out.error());
  // The convolutions and blocks run one after another on the same scratch, so the largest need
  // counts, not the sum.
  uint64_t most = std::max(r.conv_in_->planned().scratch, r.conv_out_->planned().scratch);
  for (uint64_t i = 0; i < r.block_count_; ++i) most = std::max(most, r.blocks_[i]->scratch_floats());
  // Each map must hold [C, Q] as well as [H, Q], hence the larger channel count, rounded up to 16
  // floats: C = 20, H = 16, Q = 5 gives 100, then 112. run() repeats this formula to place its
  // buffers, so the two must change together.
  const uint64_t map = (std::max(C, H) * Q + 15) / 16 * 16;
  r.scratch_ = 2 * map + most;
  return Status::Ok();
}

// Stops at the first failure. Blocks that already have a state keep it, so a repeated call goes on
// with the others.
Status RnnFormer::prepare(Arena& arena) {
  for (uint64_t i = 0; i < block_count_; ++i) MUREL_TRY(blocks_[i]->prepare(arena));
  return Status::Ok();
}

void RnnFormer::run(const Arena& arena, const float* h, float* out, float* scratch) const noexcept {
  const uint64_t C = channels_, H = inner_channels_, Q = bins_;
  const uint64_t map = (std::max(C, H) * Q + 15) / 16 * 16;
  float* a = scratch;
  float* b = a + map;
  float* s = b + map;
  // Frequency down to Q bins per channel, then the channels to H per bin.
  freq_in_->run(arena, h, static_cast<int64_t>(width_), C, a, static_cast<int64_t>(Q));
  conv_in_->run(arena, a, b, s);
  // [H, Q] -> [Q, H]: the blocks run along time for every bin.
  for (uint64_t c = 0; c < H; ++c)
    for (uint64_t k = 0; k < Q; ++k) a[k * H + c] = b[c * Q + k];
  for (uint64_t i = 0; i < block_count_; ++i) {
    blocks_[i]->run(arena, a, b, s);
    // Puts the newest result back in a, whatever the number of blocks; with none, a still holds
    // the transposed input.
    std::swap(a, b);
  }
  for (uint64_t k = 0; k < Q; ++k)
    for (uint64_t c = 0; c < H; ++c) b[c * Q + k] = a[k * H + c];
  conv_out_->run(arena, b, a, s);
  freq_out_->run(arena, a, static_cast<int64_t>(Q), C, out, static_cast<int64_t>(width_));
  // h is read again after out has been written, which is why the two must not overlap.
  for (uint64_t i = 0; i < C * width_; ++i) out[i] = out[i] + h[i];
}

void RnnFormer::reset() {
  for (uint64_t i = 0; i < block_count_; ++i) blocks_[i]->reset();
}

}  // namespace murel
