#include "murel/custom_layers/fast_enhancer/rnn_former.h"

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
    const auto& rec = p.blocks[i];
    if (!rec) return Error::make(ErrorKind::Invalid, "Item should exist");
    Status block = build_into(r.blocks_[i], [&] { return RnnFormerBlock::create(H, Q, c.freq_hidden_size, *rec); });
    if (!block.ok()) {
      return Error::make(block.error().kind(), "FastEnhancer block %" PRIu64 ": %s", i, block.error().message());
    }
  }
  r.block_count_ = c.rnn_former_blocks;
  return Status::Ok();
}

Result<Tensor> RnnFormer::forward(Arena& arena, Tensor h) {
  MUREL_ASSIGN(Tensor r, stack_copy(arena, h));
  MUREL_ASSIGN(Tensor x, permute_in_stack(arena.stack, h, {0, 2, 1, 3}));
  h.release();
  MUREL_ASSIGN(Tensor f, freq_in_->forward(arena, std::move(x)));
  MUREL_ASSIGN(x, permute_in_stack(arena.stack, f, {0, 2, 1, 3}));
  f.release();
  MUREL_ASSIGN(Tensor y, conv_in_->forward(arena, std::move(x)));
  // [B, H, T, Q] -> [T, B, Q, H]: the blocks run along time for every (batch, bin).
  MUREL_ASSIGN(x, permute_in_stack(arena.stack, y, {2, 0, 3, 1}));
  y.release();
  for (uint64_t i = 0; i < block_count_ && i < kFastEnhancerLayerSlots; ++i) {
    if (!blocks_[i]) return Error::make(ErrorKind::Internal, "Item should exist");
    MUREL_ASSIGN(x, blocks_[i]->forward(arena, std::move(x)));
  }
  MUREL_ASSIGN(Tensor b, permute_in_stack(arena.stack, x, {1, 3, 0, 2}));
  x.release();
  MUREL_ASSIGN(y, conv_out_->forward(arena, std::move(b)));
  MUREL_ASSIGN(x, permute_in_stack(arena.stack, y, {0, 2, 1, 3}));
  y.release();
  MUREL_ASSIGN(f, freq_out_->forward(arena, std::move(x)));
  MUREL_ASSIGN(Tensor out, permute_in_heap(arena.heap, f, {0, 2, 1, 3}));
  f.release();
  MUREL_TRY(add_inplace(out, r));
  r.release();
  return out;
}

void RnnFormer::reset() {
  for (uint64_t i = 0; i < block_count_ && i < kFastEnhancerLayerSlots; ++i) {
    if (blocks_[i]) blocks_[i]->reset();
  }
}

}  // namespace murel
