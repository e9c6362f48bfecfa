/*
 * Runs a GRU between two grouped linear layers, the second of them optional, and keeps its hidden
 * state from call to call. Both forward(), for whole tensors, and run(), for one frame, go through
 * run_state(), so a row is computed the same way in either. The state in hidden_ is created by
 * prepare() or by the first forward(), updated in place, and cleared by reset(). run() does not
 * test for it, so one of the two has to come first.
 */
#include "murel/custom_layers/dfn/squeezed_gru.h"

#include <algorithm>
#include <cinttypes>

#include "murel/activation.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(SqueezedGru);

// The GRU is hidden_size wide on both sides, because the input layer has already changed the
// width.
Result<SqueezedGru> SqueezedGru::assemble(const SqueezedGruConfig& config, GroupedLinear input_layer,
                                          const GruParams& gru_params, std::optional<GroupedLinear> output_layer) {
  const GruConfig gru_config{config.hidden_size, config.hidden_size, config.num_layers, config.batch_first, true};
  MUREL_ASSIGN(Gru gru, Gru::create(gru_config, gru_params));
  SqueezedGru s(std::move(input_layer), std::move(gru));
  s.has_output_layer_ = output_layer.has_value();
  s.output_layer_ = std::move(output_layer);
  s.relu_ = config.relu;
  return s;
}

Result<SqueezedGru> SqueezedGru::create(const SqueezedGruConfig& config, const SqueezedGruParams& params) {
  MUREL_ASSIGN(GroupedLinear input_layer,
               GroupedLinear::create({config.input_size, config.hidden_size, config.groups}, params.input));
  std::optional<GroupedLinear> output_layer;
  // Output weights are used only if an output size is configured; this overload ignores them
  // otherwise, whereas the packed one refuses the mismatch.
  if (config.output_size) {
    if (!params.output) {
      return Error::make(ErrorKind::Invalid,
                         "SqueezedGru is configured with an output layer but no weights were provided");
    }
    MUREL_ASSIGN(output_layer, GroupedLinear::create({config.hidden_size, *config.output_size, config.groups},
                                                     *params.output));
  }
  return assemble(config, std::move(input_layer), params.gru, std::move(output_layer));
}

Result<SqueezedGru> SqueezedGru::create(const SqueezedGruConfig& config, const PackedSqueezedGruParams& params) {
  MUREL_ASSIGN(GroupedLinear input_layer, GroupedLinear::create(config.input_size, config.hidden_size, params.input));
  std::optional<GroupedLinear> output_layer;
  // Size and weights must be given together or not at all, which makes the dereference of
  // params.output below valid.
  if (config.output_size.has_value() != params.output.has_value()) {
    return Error::make(ErrorKind::Invalid, "SqueezedGru output layer: configured %s, weights %s",
                       config.output_size ? "yes" : "no", params.output ? "present" : "absent");
  }
  if (config.output_size) {
    MUREL_ASSIGN(output_layer, GroupedLinear::create(config.hidden_size, *config.output_size, *params.output));
  }
  return assemble(config, std::move(input_layer), params.gru, std::move(output_layer));
}

Result<Tensor> SqueezedGru::forward(Arena& arena, Tensor input) {
  const uint64_t nd = input.ndim();
  if (nd != 2 && nd != 3) {
    return Error::make(ErrorKind::Shape, "%" PRIu64 "-dimensional inputs are not supported", nd);
  }
  if (nd == 3 && !input.is_contiguous()) {
    return Error::make(ErrorKind::Shape, "GroupedLinear needs a contiguous 3-dimensional input");
  }
  // Columns beyond the input layer's groups are never read.
  const uint64_t W = input.dim(-1), in = input_layer_.groups() * input_layer_.group_in_features();
  if (W < in) {
    return Error::make(ErrorKind::SliceRange, "GroupedLinear input of %" PRIu64 " columns, its %" PRIu64
                       " groups read %" PRIu64, W, input_layer_.groups(), in);
  }
  MUREL_TRY(check_span(input, "SqueezedGru input"));
  const bool bf = gru_.batch_first();
  // A 2-D input is one sequence whose rows are its steps.
  const uint64_t B = nd == 3 ? input.dim(bf ? 0 : 1) : 1, T = nd == 3 ? input.dim(bf ? 1 : 0) : input.dim(0);
  // A refused call leaves the kept state as it was.
  if (hidden_) MUREL_TRY(gru_.check_state(*hidden_, nd, B));
  const uint64_t H = gru_.hidden_size(), L = gru_.num_layers(), O = output_width();
  // Row r of the input, and of the output, is sequence r / T, step r % T batch first, and sequence
  // r % B, step r / B otherwise.
  // The input layer reads rows of unit column stride; a 2-D input of other columns is gathered.
  Tensor copy;
  const float* x = input.data();
  // The second to last stride is the distance between rows for either rank.
  uint64_t rs = input.strides()[nd - 2];
  if (nd == 2 && input.strides()[1] != 1) {
    MUREL_ASSIGN(copy, arena.stack.alloc(input.shape()));
    MUREL_TRY(copy_from(copy, input));
    x = copy.data();
    rs = W;
  }
  // Only the first nd entries are used: [rows, O] for a 2-D input, all three for a 3-D one.
  const uint64_t out_shape[3] = {input.dim(0), nd == 3 ? input.dim(1) : O, O};
  MUREL_ASSIGN(Tensor y, arena.heap.alloc_tensor(std::span<const uint64_t>(out_shape, nd)));
  // The sequences' states are [L, B, H]: one sequence's rows go through scratch when B > 1.
  MUREL_ASSIGN(Tensor scratch, arena.stack.alloc({scratch_floats() + (B > 1 ? L * H : 0)}));
  // The state is created after the other allocations, so a call that fails in one of them leaves
  // none behind. Later calls continue from it.
  if (!hidden_) {
    MUREL_ASSIGN(hidden_, gru_.zero_state(arena, nd, B));
  }
  float* const kept = hidden_->data();
  for (uint64_t b = 0; b < B; ++b) {
    float* state = kept;
    // run_state() needs one sequence's layers in consecutive rows, but the kept state interleaves
    // the sequences. With L = 2, B = 3 and H = 256, sequence 1 lies at offsets 256 and 1024. The
    // gathered copy sits behind the part of scratch that run_state() uses.
    if (B > 1) {
      state = scratch.data() + scratch_floats();
      for (uint64_t l = 0; l < L; ++l) std::copy_n(kept + (l * B + b) * H, H, state + l * H);
    }
    // Steps must run in ascending order, as each one reads the state the previous one left.
    for (uint64_t t = 0; t < T; ++t) {
      // For B = 2 and T = 3, step 0 of sequence 1 is row 3 batch first and row 1 otherwise.
      const uint64_t r = bf ? b * T + t : t * B + b;
      run_state(arena, x + r * rs, y.data() + r * O, scratch.data(), state);
    }
    // Returns the final state to its interleaved place; a single sequence has been updated there
    // directly.
    if (B > 1) {
      for (uint64_t l = 0; l < L; ++l) std::copy_n(state + l * H, H, kept + (l * B + b) * H);
    }
  }
  scratch.release();
  copy.release();
  input.release();
  return y;
}

Status SqueezedGru::prepare(Arena& arena) {
  // Existing state is kept as it is, so a repeated call neither allocates again nor clears the
  // history.
  if (hidden_) return Status::Ok();
  // The layout a batch-first [1, T, F] call gives: [num_layers, 1, H].
  MUREL_ASSIGN(Tensor zero, arena.bump.alloc_zeroed(gru_.num_layers(), gru_.hidden_size()));
  const uint64_t shape[4] = {1, gru_.num_layers(), 1, gru_.hidden_size()};
  uint64_t strides[4];
  row_major_strides(shape, strides);
  zero.set_layout(3, shape, strides, zero.len());
  hidden_ = std::move(zero);
  return Status::Ok();
}

// Without an output layer the last GRU layer's state is the output, so its width applies. Callers
// size y by this value.
uint64_t SqueezedGru::output_width() const {
  return output_layer_ ? output_layer_->groups() * output_layer_->group_out_features() : gru_.hidden_size();
}

// Uses hidden_ directly as one sequence's state, so it suits the layout prepare() makes, not one
// left by a forward() over several sequences.
void SqueezedGru::run(const Arena& arena, const float* x, float* y, float* scratch) noexcept {
  run_state(arena, x, y, scratch, hidden_->data());
}

void SqueezedGru::run_state(const Arena& arena, const float* x, float* y, float* scratch,
                            float* state) const noexcept {
  const uint64_t H = gru_.hidden_size();
  // The first H floats of scratch hold the GRU's input, and the GRU works in the space behind
  // them, so the two do not overlap.
  float* t = scratch;
  input_layer_.run(arena, x, t, 1);
  if (relu_) relu_n(t, H);
  gru_.run_frame(arena, t, state, scratch + H);
  // The frame's output is read from the state: run_frame() has just updated it, and its last H
  // floats belong to the top layer.
  const float* h = state + (gru_.num_layers() - 1) * H;
  if (!output_layer_) {
    // The hidden state is copied out unchanged; relu_ affects only the results of the linear
    // layers.
    std::copy(h, h + H, y);
    return;
  }
  output_layer_->run(arena, h, y, 1);
  if (relu_) relu_n(y, output_width());
}

// Zeroes the values of all layers and sequences but keeps the allocation and its batch size.
// Before the first state exists there is nothing to clear.
void SqueezedGru::reset() {
  if (!hidden_) return;
  std::fill(hidden_->data(), hidden_->data() + hidden_->len(), 0.0f);
}

}  // namespace murel
