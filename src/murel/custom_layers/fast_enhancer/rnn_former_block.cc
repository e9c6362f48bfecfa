/*
 * Updates one frame [Q, H] in two steps, first along time within each bin, then across the bins of
 * each channel, each step with its own residual. create() fixes the extents, prepare() takes the
 * GRU state, and run() needs that state to exist because it reads it unchecked. The state is the
 * one thing a hop leaves behind for the next.
 */
#include "murel/custom_layers/fast_enhancer/rnn_former_block.h"

#include "murel/activation.h"
#include "murel/custom_layers/fast_enhancer/encoder.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(RnnFormerBlock);

namespace {

Result<Linear> make_linear(const char* name, const LinearParams& p, uint64_t in, uint64_t out) {
  auto l = Linear::create(p, in, out);
  if (!l.ok()) return Error::make(l.error().kind(), "RnnFormer block %s: %s", name, l.error().message());
  return l;
}

}  // namespace

Result<RnnFormerBlock> RnnFormerBlock::create(uint64_t H, uint64_t Q, uint64_t M, const RnnFormerBlockParams& p) {
  RnnFormerBlock b;
  GruConfig gc;
  gc.input_size = H;
  gc.hidden_size = H;
  // With a single layer the new state is also the layer's output, which run() relies on when it
  // feeds the state to gru_linear_.
  gc.num_layers = 1;
  gc.batch_first = false;
  gc.bias = true;
  Status gru = build_into(b.gru_, [&] { return Gru::create(gc, p.gru); });
  if (!gru.ok()) return Error::make(gru.error().kind(), "RnnFormer block gru: %s", gru.error().message());
  MUREL_BUILD(b.gru_linear_, make_linear("gru_linear", p.gru_linear, H, H));
  MUREL_ASSIGN(b.freq_linear1_, make_linear("freq_linear1", p.freq_linear1, Q, M));
  MUREL_ASSIGN(b.freq_linear2_, make_linear("freq_linear2", p.freq_linear2, M, Q));
  MUREL_BUILD(b.channel_linear_, make_linear("channel_linear", p.channel_linear, H, H));
  b.channels_ = H;
  b.bins_ = Q;
  b.freq_hidden_ = M;
  return b;
}

Status RnnFormerBlock::prepare(Arena& arena) {
  // A second call keeps the state with its contents instead of taking another buffer or clearing
  // it.
  if (state_) return Status::Ok();
  MUREL_ASSIGN(state_, gru_->zero_state(arena, 3, bins_));
  return Status::Ok();
}

uint64_t RnnFormerBlock::scratch_floats() const {
  const uint64_t QH = bins_ * channels_;
  // Matches the buffers run() lays out: z, p and t of Q * H each, r of H * M, and 6 * H for the
  // GRU. Q = 24, H = 20, M = 32 gives 1440 + 640 + 120 = 2200 floats.
  return 3 * QH + channels_ * freq_hidden_ + 6 * channels_;
}

void RnnFormerBlock::run(const Arena& arena, const float* x, float* y, float* scratch) const noexcept {
  const uint64_t H = channels_, Q = bins_, M = freq_hidden_, QH = Q * H;
  const int64_t h = static_cast<int64_t>(H), q = static_cast<int64_t>(Q), m = static_cast<int64_t>(M);
  float* z = scratch;       // [Q, H]
  float* p = z + QH;        // [H, Q], then [Q, H]
  float* t = p + QH;        // [H, Q]
  float* r = t + QH;        // [H, M]
  float* g = r + H * M;     // the GRU's own
  // Time path: each bin is a sequence of its own, one step per hop; the step's output is its state.
  float* state = state_->data();
  for (uint64_t k = 0; k < Q; ++k) gru_->run_frame(arena, x + k * H, state + k * H, g);
  // Reads the state and writes elsewhere, so neither the linear layer nor the residual feeds back
  // into the next hop's GRU step.
  gru_linear_->run(arena, state, h, Q, z, h);
  for (uint64_t i = 0; i < QH; ++i) z[i] = z[i] + x[i];
  // Frequency path, across the bins of each channel.
  for (uint64_t k = 0; k < Q; ++k)
    for (uint64_t c = 0; c < H; ++c) p[c * Q + k] = z[k * H + c];
  freq_linear1_->run(arena, p, q, H, r, m);
  relu_n(r, H * M);
  freq_linear2_->run(arena, r, m, H, t, q);
  // The channel linear takes rows of H, so the map is turned back. p can be reused because
  // freq_linear1_ has already consumed it.
  for (uint64_t c = 0; c < H; ++c)
    for (uint64_t k = 0; k < Q; ++k) p[k * H + c] = t[c * Q + k];
  channel_linear_->run(arena, p, h, Q, y, h);
  // The second residual adds the time path's result z, not the input x, so z must stay untouched
  // through the frequency path.
  for (uint64_t i = 0; i < QH; ++i) y[i] = y[i] + z[i];
}

// The buffer stays in place, so run() may follow without another prepare().
void RnnFormerBlock::reset() {
  if (!state_) return;
  float* d = state_->data();
  for (uint64_t i = 0; i < state_->len(); ++i) d[i] = 0.0f;
}

}  // namespace murel
