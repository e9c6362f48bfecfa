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

// A stack-arena copy of src with the same elements in row-major order, laid out as shape.
Result<Tensor> stack_copy_as(Arena& arena, const Tensor& src, std::initializer_list<uint64_t> shape) {
  MUREL_ASSIGN(Tensor t, arena.stack.alloc(shape));
  MUREL_TRY(copy_from(t, src));
  return t;
}

}  // namespace

Result<RnnFormerBlock> RnnFormerBlock::create(uint64_t H, uint64_t Q, uint64_t M, const RnnFormerBlockParams& p) {
  RnnFormerBlock b;
  GruConfig gc;
  gc.input_size = H;
  gc.hidden_size = H;
  gc.num_layers = 1;
  gc.batch_first = false;
  gc.bias = true;
  Status gru = build_into(b.gru_, [&] { return Gru::create(gc, p.gru); });
  if (!gru.ok()) return Error::make(gru.error().kind(), "RnnFormer block gru: %s", gru.error().message());
  MUREL_BUILD(b.gru_linear_, make_linear("gru_linear", p.gru_linear, H, H));
  MUREL_ASSIGN(b.freq_linear1_, make_linear("freq_linear1", p.freq_linear1, Q, M));
  MUREL_ASSIGN(b.freq_linear2_, make_linear("freq_linear2", p.freq_linear2, M, Q));
  MUREL_BUILD(b.channel_linear_, make_linear("channel_linear", p.channel_linear, H, H));
  return b;
}

Result<Tensor> RnnFormerBlock::forward(Arena& arena, Tensor x) {
  if (x.ndim() != 4) return Error::make(ErrorKind::Shape, "Unexpected shape");
  const uint64_t T = x.dim(0), B = x.dim(1), Q = x.dim(2), H = x.dim(3);

  // Time path: every (batch, bin) position is its own sequence.
  MUREL_ASSIGN(Tensor res, stack_copy(arena, x));
  MUREL_ASSIGN(Tensor g, stack_copy_as(arena, x, {T, B * Q, H}));
  x.release();
  std::optional<Tensor> state = std::move(state_);
  state_.reset();
  MUREL_ASSIGN(GruOutput go, gru_->forward(arena, std::move(g), std::move(state)));
  state_ = std::move(go.state);
  MUREL_ASSIGN(Tensor y, stack_copy_as(arena, go.output, {T, B, Q, H}));
  go.output.release();
  MUREL_ASSIGN(Tensor z, gru_linear_->forward(arena, std::move(y)));
  MUREL_TRY(add_inplace(z, res));
  res.release();

  // Frequency path.
  MUREL_ASSIGN(Tensor res2, stack_copy(arena, z));
  MUREL_ASSIGN(Tensor p, permute_in_stack(arena.stack, z, {0, 1, 3, 2}));
  z.release();
  MUREL_ASSIGN(Tensor q, freq_linear1_->forward(arena, std::move(p)));
  relu_inplace(q);
  MUREL_ASSIGN(q, freq_linear2_->forward(arena, std::move(q)));
  MUREL_ASSIGN(Tensor back, permute_in_stack(arena.stack, q, {0, 1, 3, 2}));
  q.release();
  MUREL_ASSIGN(Tensor u, channel_linear_->forward(arena, std::move(back)));
  MUREL_TRY(add_inplace(u, res2));
  res2.release();
  return u;
}

void RnnFormerBlock::reset() {
  if (!state_) return;
  float* d = state_->data();
  for (uint64_t i = 0; i < state_->len(); ++i) d[i] = 0.0f;
}

}  // namespace murel
