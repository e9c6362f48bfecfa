/*
 * Builds a stacked GRU over borrowed weights and steps its hidden state one frame at a time.
 * create does the shape and storage checks, so that run_frame can work on raw pointers without
 * repeating them. In run_frame each layer multiplies its input and its own state row by its two
 * matrices, the cell kernel combines both products into that state row, and the new row becomes
 * the next layer's input. State and scratch belong to the caller; check_state and zero_state
 * describe the same state layout, one by testing it and the other by allocating it.
 */
#include "murel/layers/gru.h"

#include <cinttypes>
#include <cstdio>
#include <span>

#include "murel/checked.h"
#include "murel/kernels/gru_cell_kernels.h"
#include "murel/kernels/sgemm.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(Gru);

namespace {

// Returned by value, so a shape can be formatted inside the argument list of Error::make: the
// temporary lives until that whole expression has ended.
struct ShapeText {
  char text[96];
};

// snprintf returns the length it wanted to write, so at can pass the end of the buffer. The tests
// of at come before each further subtraction, which would otherwise wrap to a huge size. A long
// shape is cut short but still terminated.
ShapeText shape_text(std::span<const uint64_t> shape) {
  ShapeText s{};
  size_t at = 0;
  at += std::snprintf(s.text + at, sizeof s.text - at, "[");
  for (size_t i = 0; i < shape.size() && at < sizeof s.text; ++i) {
    at += std::snprintf(s.text + at, sizeof s.text - at, i == 0 ? "%" PRIu64 : ", %" PRIu64, shape[i]);
  }
  if (at < sizeof s.text) std::snprintf(s.text + at, sizeof s.text - at, "]");
  return s;
}

// The shape is compared first, then check_weight tests that the storage holds it, for float32 and
// narrow element types alike.
Status check_matrix(const Tensor& w, uint64_t rows, uint64_t cols, uint64_t layer, const char* name) {
  if (w.ndim() != 2 || w.dim(0) != rows || w.dim(1) != cols) {
    const uint64_t want[2] = {rows, cols};
    return Error::make(ErrorKind::Invalid, "GRU layer %" PRIu64 " %s has shape %s, expected %s", layer, name,
                       shape_text(w.shape()).text, shape_text(want).text);
  }
  return check_weight(w, name);
}

// The cell reads a bias as one run of 3H values.
Status check_bias(const Tensor& b, uint64_t gates, uint64_t layer, const char* name) {
  // Only the number of values is compared, not the rank: with H = 4, both [12] and [1, 12] pass.
  if (b.numel() != gates || !b.is_contiguous()) {
    return Error::make(ErrorKind::Invalid, "GRU layer %" PRIu64 " %s has shape %s, expected %" PRIu64
                       " contiguous values", layer, name, shape_text(b.shape()).text, gates);
  }
  return check_span(b, name);
}

// A float32 matrix whose rows run_frame may leave out for zero inputs (checked once, here).
bool skips_zero_inputs(const Tensor& w) {
  // Narrow weights hold no float rows for the skipping kernel, so they stay on the general
  // product.
  if (!w.is_f32()) return false;
  const uint64_t* st = w.strides4();
  return kernels::sgemm_skips_zero_inputs(w.data(), w.dim(0), w.dim(1), static_cast<int64_t>(st[2]),
                                          static_cast<int64_t>(st[3]));
}

}  // namespace

Result<Gru> Gru::create(const GruConfig& config, const GruParams& params) {
  const uint64_t H = config.hidden_size;
  if (config.num_layers == 0) return Error::make(ErrorKind::Invalid, "GRU needs at least one layer");
  if (H == 0) return Error::make(ErrorKind::Invalid, "chunk size must be non-zero");
  uint64_t gates = 0;
  // run_frame computes 3 * H again without a check and relies on this one.
  if (!checked_mul(H, 3, &gates)) return Error::make(ErrorKind::CapacityOverflow, "GRU hidden size %" PRIu64 " too large", H);

  for (uint64_t l = 0; l < config.num_layers; ++l) {
    // Tested inside the loop, before the slot is read. A fault in an earlier layer is therefore
    // reported ahead of an excessive layer count.
    if (l >= kGruSlots) {
      return Error::make(ErrorKind::Invalid, "index out of range: GRU of %" PRIu64 " layers, parameters hold %zu",
                         config.num_layers, kGruSlots);
    }
    const auto& entry = params.layers[l];
    if (!entry) return Error::make(ErrorKind::Invalid, "GruParams missing layer parameters");
    if (config.bias && !entry->bias_ih) {
      return Error::make(ErrorKind::Invalid, "GRU layer was configured with bias but no input-hidden bias was provided");
    }
    if (config.bias && !entry->bias_hh) {
      return Error::make(ErrorKind::Invalid, "GRU layer was configured with bias but no hidden-hidden bias was provided");
    }
    // Only layer 0 sees the frame itself; later layers read the hidden row below them. With
    // input_size 64 and H = 32, weight_ih is [64, 96] in layer 0 and [32, 96] in layer 1.
    MUREL_TRY(check_matrix(entry->weight_ih, l == 0 ? config.input_size : H, gates, l, "weight_ih"));
    MUREL_TRY(check_matrix(entry->weight_hh, H, gates, l, "weight_hh"));
    // Depends on presence, not on config.bias, because run_frame also adds the biases whenever
    // both are there. A lone bias is neither checked nor applied.
    if (entry->bias_ih && entry->bias_hh) {
      MUREL_TRY(check_bias(*entry->bias_ih, gates, l, "bias_ih"));
      MUREL_TRY(check_bias(*entry->bias_hh, gates, l, "bias_hh"));
    }
  }

  Gru g;
  // Filled slots beyond num_layers are borrowed too and can be read through layer(), but run_frame
  // stops before them and their skip flags stay false.
  for (size_t l = 0; l < kGruSlots; ++l) {
    const auto& entry = params.layers[l];
    if (!entry) continue;
    GruLayer layer{entry->weight_ih.borrow(), entry->weight_hh.borrow(), std::nullopt, std::nullopt};
    if (entry->bias_ih) layer.bias_ih = entry->bias_ih->borrow();
    if (entry->bias_hh) layer.bias_hh = entry->bias_hh->borrow();
    // Only the layers that run were checked as matrices above.
    if (l < config.num_layers) {
      g.skip_ih_[l] = skips_zero_inputs(layer.weight_ih);
      g.skip_hh_[l] = skips_zero_inputs(layer.weight_hh);
    }
    g.layers_[l] = std::move(layer);
  }
  g.num_layers_ = config.num_layers;
  g.input_size_ = config.input_size;
  g.hidden_size_ = H;
  g.batch_first_ = config.batch_first;
  return g;
}

namespace {
// One row times a layer matrix [F, 3H] into out (3H values).
void product(const Arena& arena, const float* x, const Tensor& w, bool skip_zeros, float* out) {
  if (skip_zeros) {
    kernels::sgemm_skipping_zero_inputs(arena.hardware().sgemm(), w.dim(0), w.dim(1), x, 1, w.data(),
                                        static_cast<int64_t>(w.strides4()[2]), out);
    return;
  }
  // With a single row the row strides have no second row to reach, so the plain widths will do.
  matmul_unchecked(arena, 1, x, static_cast<int64_t>(w.dim(0)), w, out, static_cast<int64_t>(w.dim(1)));
}
}  // namespace

void Gru::run_frame(const Arena& arena, const float* x, float* state, float* scratch) const noexcept {
  const uint64_t H = hidden_size_;
  const kernels::GruCellRows cell = kernels::gru_cell_rows(arena.hardware().layers());
  float* gx = scratch;
  // The two products share scratch: with H = 2, gx takes values 0 to 5 and gh values 6 to 11.
  float* gh = scratch + 3 * H;
  const float* in = x;
  for (uint64_t l = 0; l < num_layers_; ++l) {
    const GruLayer& layer = *layers_[l];
    float* h = state + l * H;
    // A rectified input (a SqueezedGru's first layer) is often zero in a third of its values or more;
    // their weight rows need not be read.
    product(arena, in, layer.weight_ih, skip_ih_[l], gx);
    // Must come before the cell call, which overwrites h: this product needs the state left by the
    // previous frame.
    product(arena, h, layer.weight_hh, skip_hh_[l], gh);
    const bool biased = layer.bias_ih && layer.bias_hh;
    // Biases count only as a pair; if either is missing, both pointers are null.
    cell({gx, gh, biased ? layer.bias_ih->data() : nullptr, biased ? layer.bias_hh->data() : nullptr, h, 1, H});
    in = h;
  }
}

Status Gru::check_state(const Tensor& state, uint64_t ndim, uint64_t batch) const {
  const uint64_t want3[3] = {num_layers_, batch, hidden_size_};
  const uint64_t want2[2] = {num_layers_, hidden_size_};
  const std::span<const uint64_t> want = ndim == 3 ? std::span<const uint64_t>(want3) : std::span<const uint64_t>(want2);
  bool same = state.ndim() == ndim;
  // The rank is compared before this loop, so a state of another rank is refused without its
  // extents being read.
  for (uint64_t i = 0; same && i < ndim; ++i) same = state.shape()[i] == want[i];
  // run_frame finds layer l at state + l * H, which holds only for a state without gaps.
  if (!same || !state.is_contiguous() || state.len() < state.numel()) {
    return Error::make(ErrorKind::Shape, "GRU state has shape %s, expected a contiguous %s",
                       shape_text(state.shape()).text, shape_text(want).text);
  }
  return Status::Ok();
}

Result<Tensor> Gru::zero_state(Arena& arena, uint64_t ndim, uint64_t batch) const {
  uint64_t cols = hidden_size_;
  // Allocated as a matrix and relabelled below: 2 layers, batch 3 and H = 4 give [2, 12], then [2,
  // 3, 4] over the same 24 values. For other ndim the batch is ignored.
  if (ndim == 3 && !checked_mul(batch, hidden_size_, &cols)) return arena_error(ArenaError::TooManyElements);
  MUREL_ASSIGN(Tensor zero, arena.bump.alloc_zeroed(num_layers_, cols));
  if (ndim == 3) {
    // set_layout is given four extents with the used ones last, hence the leading 1.
    const uint64_t shape[4] = {1, num_layers_, batch, hidden_size_};
    uint64_t strides[4];
    row_major_strides(shape, strides);
    zero.set_layout(3, shape, strides, zero.len());
  }
  return zero;
}

}  // namespace murel
