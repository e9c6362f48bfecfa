/*
 * Runs a GRU over a whole sequence, layer by layer and, within a layer, step by step. gru_forward
 * brings the input to time-first order, and gru_step advances one layer's hidden rows, which are a
 * view into the state tensor. Each new set of hidden rows is copied into the output, and a
 * finished layer's output becomes the next layer's input. The order of time steps matters because
 * each step reads the hidden rows the previous one wrote.
 */
#include "gru_sequence.h"

#include <cinttypes>
#include <span>

#include "murel/checked.h"
#include "murel/kernels/gru_cell.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel::reference {

namespace {

// Index i of dimension 0 with that dimension removed, strides kept.
Result<Tensor> index0(const Tensor& t, uint64_t i) {
  const Range all[4] = {{static_cast<int64_t>(i), static_cast<int64_t>(i) + 1}, kAll, kAll, kAll};
  MUREL_ASSIGN(Tensor v, t.view(std::span<const Range>(all, t.ndim())));
  // A 2-D tensor keeps its leading extent of 1, so gru_step still receives a matrix of one row.
  if (t.ndim() == 2) return v;
  uint64_t shape[4], strides[4];
  // Shapes are right-aligned in four slots. Index 3 of [10, 2, 8] views as {1, 1, 2, 8} with three
  // dimensions; lowering the count to two leaves [2, 8].
  for (int k = 3; k > 0; --k) {
    shape[k] = v.shape4()[k];
    strides[k] = v.strides4()[k];
  }
  shape[0] = 1;
  strides[0] = strides[1] * shape[1];
  v.set_layout(v.ndim() - 1, shape, strides, v.len());
  return v;
}

}  // namespace

Status gru_step(uint64_t hidden_size, Arena& arena, Tensor& h, const Tensor& x, const GruLayer& layer) {
  const uint64_t rows = x.dim(0);
  // The hidden rows must be contiguous because the gate update receives them as one flat span of
  // rows * hidden_size values.
  if (x.ndim() != 2 || h.ndim() != 2 || h.dim(0) != rows || h.dim(1) != hidden_size || !h.is_contiguous()) {
    return Error::make(ErrorKind::Shape, "GRU step of %" PRIu64 " hidden rows and %" PRIu64 " input rows",
                       h.ndim() == 2 ? h.dim(0) : 0, rows);
  }
  // Both products hold three gate blocks per row, so a hidden size of 256 gives 768 columns.
  uint64_t gates = 0;
  if (!checked_mul(hidden_size, 3, &gates)) return arena_error(ArenaError::TooManyElements);
  MUREL_ASSIGN(Tensor gx, arena.stack.alloc_2d(rows, gates));
  MUREL_ASSIGN(Tensor gh, arena.stack.alloc_2d(rows, gates));
  MUREL_TRY(matmul(arena, x, layer.weight_ih, gx));
  // Both products must be complete before the update, which overwrites h.
  MUREL_TRY(matmul(arena, h.borrow(), layer.weight_hh, gh));
  std::optional<GruBias> bias;
  // Bias takes part only when both halves are present.
  if (layer.bias_ih && layer.bias_hh) {
    bias = GruBias{{layer.bias_ih->data(), layer.bias_ih->numel()}, {layer.bias_hh->data(), layer.bias_hh->numel()}};
  }
  MUREL_TRY(gru_cell_table(arena.hardware().layers())
                .update({gx.data(), gx.len()}, {gh.data(), gh.len()}, bias, {h.data(), rows * hidden_size},
                        hidden_size));
  // Released in the reverse of the order they were taken.
  gh.release();
  gx.release();
  return Status::Ok();
}

Result<GruOutput> gru_forward(const Gru& gru, Arena& arena, Tensor input, std::optional<Tensor> state) {
  const uint64_t nd = input.ndim();
  if (nd != 2 && nd != 3) return Error::make(ErrorKind::Shape, "Input must have 2 or 3 dimensions");
  const bool transposed = nd == 3 && gru.batch_first();
  const uint64_t H = gru.hidden_size();
  if (input.dim(-1) != gru.input_size()) {
    return Error::make(ErrorKind::Shape, "GRU input has %" PRIu64 " features, layer expects %" PRIu64, input.dim(-1),
                       gru.input_size());
  }
  // With batch_first, [2, 10, 8] gives T = 10 and B = 2; a 2-D input counts as a batch of one.
  const uint64_t T = transposed ? input.dim(1) : input.dim(0);
  const uint64_t B = nd == 3 ? (transposed ? input.dim(0) : input.dim(1)) : 1;
  if (state) MUREL_TRY(gru.check_state(*state, nd, B));

  Tensor cur;
  if (transposed) {
    MUREL_ASSIGN(cur, transpose(arena.stack, input, 0, 1));
    input.release();
  } else {
    cur = std::move(input);
  }

  if (!state) {
    MUREL_ASSIGN(state, gru.zero_state(arena, nd, B));
  }

  MUREL_ASSIGN(Tensor out, nd == 3 ? arena.heap.alloc_tensor({T, B, H}) : arena.heap.alloc_tensor({T, H}));
  for (uint64_t l = 0; l < gru.num_layers(); ++l) {
    // h is a view, so the steps write straight into the state, which holds this layer's final
    // hidden rows once the time loop ends.
    MUREL_ASSIGN(Tensor h, index0(*state, l));
    if (!gru.layer(l)) return Error::make(ErrorKind::Internal, "Layer parameters should be present");
    for (uint64_t t = 0; t < T; ++t) {
      MUREL_ASSIGN(const Tensor x, index0(cur, t));
      MUREL_TRY(gru_step(H, arena, h, x, *gru.layer(l)));
      const Range row[3] = {{static_cast<int64_t>(t), static_cast<int64_t>(t) + 1}, kAll, kAll};
      MUREL_ASSIGN(Tensor dst, out.view(std::span<const Range>(row, nd)));
      MUREL_TRY(copy_from(dst, h));
    }
    // All layers write to the same out, so its rows are copied to form the next layer's input. The
    // last layer needs no such copy.
    if (l + 1 < gru.num_layers()) {
      MUREL_ASSIGN(Tensor next, arena.stack.alloc(out.shape()));
      MUREL_TRY(copy_from(next, out));
      cur.release();
      cur = std::move(next);
    }
  }

  if (transposed) {
    MUREL_ASSIGN(const auto shape, transposed_shape(out.shape(), 0, 1));
    // Skips the unused leading slot of the four: an output of [10, 2, 256] goes back as [2, 10,
    // 256].
    MUREL_ASSIGN(Tensor back, arena.heap.alloc_tensor(std::span<const uint64_t>(shape.data() + 1, 3)));
    MUREL_TRY(transpose_copy(out, back, 0, 1));
    out.release();
    out = std::move(back);
  }
  GruOutput result{std::move(out), std::move(*state)};
  cur.release();
  return result;
}

}  // namespace murel::reference
