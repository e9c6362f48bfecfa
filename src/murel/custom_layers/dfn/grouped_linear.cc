/*
 * Multiplies each equal slice of the input columns by a weight of its own and writes the results
 * side by side. The weights are either one Linear per slot or a single packed tensor, and packed_
 * tells run_rows() which form to use. run() and forward() both end in run_rows(): run() leaves the
 * widths to its caller, while forward() checks the shape and gathers columns that are not
 * adjacent.
 */
#include "murel/custom_layers/dfn/grouped_linear.h"

#include <cinttypes>

#include "murel/kernels/sgemm.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(GroupedLinear);

Result<GroupedLinear> GroupedLinear::create(const GroupedLinearConfig& config, const GroupedLinearParams& params) {
  const uint64_t G = config.groups;
  // Tested first, because G divides the widths below and indexes the fixed array of slots.
  if (G == 0 || G > kGroupedLinearSlots) {
    return Error::make(ErrorKind::Invalid, "GroupedLinear needs 1 to %zu groups, got %" PRIu64, kGroupedLinearSlots, G);
  }
  if (config.in_features == 0 || config.out_features == 0 || config.in_features % G != 0 ||
      config.out_features % G != 0) {
    return Error::make(ErrorKind::Invalid,
                       "GroupedLinear widths %" PRIu64 " -> %" PRIu64 " do not split into %" PRIu64 " non-empty equal groups",
                       config.in_features, config.out_features, G);
  }
  GroupedLinear g;
  g.groups_ = G;
  // For example, 256 -> 512 in 8 groups gives each Linear a 32 -> 64 weight.
  g.group_in_ = config.in_features / G;
  g.group_out_ = config.out_features / G;
  for (uint64_t k = 0; k < G; ++k) {
    const auto& slot = params.groups[k];
    if (!slot) return Error::make(ErrorKind::Invalid, "Params should exist");
    auto layer = Linear::create(*slot, g.group_in_, g.group_out_);
    if (!layer.ok()) {
      return Error::make(layer.error().kind(), "GroupedLinear group %" PRIu64 ": %s", k, layer.error().message());
    }
    g.group_layers_[k] = std::move(layer).value();
  }
  return g;
}

Result<GroupedLinear> GroupedLinear::create(uint64_t in_features, uint64_t out_features,
                                           const PackedGroupedLinearParams& params) {
  const Tensor& w = params.weight;
  // Any rank other than 3 sets G to 0, so the test below stops before it reads the extents.
  const uint64_t G = w.ndim() == 3 ? w.dim(0) : 0;
  if (G == 0 || w.dim(1) == 0 || w.dim(2) == 0 || G * w.dim(1) != in_features || G * w.dim(2) != out_features) {
    return Error::make(ErrorKind::Invalid, "packed grouped weight of %" PRIu64 " dimensions [%" PRIu64 ", %" PRIu64
                       ", %" PRIu64 "] does not split %" PRIu64 " -> %" PRIu64 " into equal groups",
                       w.ndim(), w.ndim() == 3 ? w.dim(0) : 0, w.ndim() >= 2 ? w.dim(-2) : 0, w.dim(-1),
                       in_features, out_features);
  }
  // run_rows() finds group k by a plain offset of k * in * out floats, which holds only for a
  // contiguous weight.
  if (!w.is_contiguous()) return Error::make(ErrorKind::Invalid, "packed grouped weight is not contiguous");
  MUREL_TRY(check_weight(w, "packed grouped weight"));
  GroupedLinear g;
  g.groups_ = G;
  g.group_in_ = w.dim(1);
  g.group_out_ = w.dim(2);
  // The weight is borrowed, so its storage has to outlive the layer.
  g.packed_ = w.borrow();
  return g;
}

void GroupedLinear::run(const Arena& arena, const float* x, float* y, uint64_t rows) const noexcept {
  run_rows(arena, x, static_cast<int64_t>(groups_ * group_in_), y, rows);
}

// in is the distance between input rows and may exceed the columns the groups use; output rows are
// packed tightly.
void GroupedLinear::run_rows(const Arena& arena, const float* x, int64_t in, float* y, uint64_t rows) const noexcept {
  const int64_t out = static_cast<int64_t>(groups_ * group_out_);
  // Weights of other element types take this path for any row count, since the code below reads
  // the weight as floats.
  if (packed_ && !packed_->is_f32()) {
    matmul_narrow_groups(arena, packed_->element_type(), packed_->data(), groups_, rows, group_in_, group_out_, x, in, y,
                         out);
    return;
  }
  // With a single row there is no row distance to respect, so the kernel is not given one.
  if (packed_ && rows == 1 && group_out_ >= kernels::kSgemmGroupsMinCols) {
    // One call for the groups: their small products overlap instead of each waiting on its own
    // chain of sums and weight lines.
    kernels::sgemm_groups(arena.hardware().sgemm(), groups_, group_in_, group_out_, x, packed_->data(), y);
    return;
  }
  // Groups are handled one after another, each stepping by whole rows. With 32 inputs and 64
  // outputs per group, group 2 reads columns 64 to 95, writes 128 to 191, and its packed weight
  // starts at 2 * 32 * 64 = 4096.
  for (uint64_t k = 0; k < groups_; ++k) {
    const float* xk = x + k * group_in_;
    float* yk = y + k * group_out_;
    if (packed_) {
      const float* w = packed_->data() + k * group_in_ * group_out_;
      const int64_t o = static_cast<int64_t>(group_out_);
      matmul_unchecked(arena, rows, group_in_, group_out_, xk, in, 1, w, o, 1, yk, out, 1);
    } else {
      group_layers_[k]->run(arena, xk, in, rows, yk, out);
    }
  }
}

Result<Tensor> GroupedLinear::forward(Arena& arena, Tensor input) const {
  const uint64_t nd = input.ndim();
  if (nd != 2 && nd != 3) {
    return Error::make(ErrorKind::Shape, "%" PRIu64 "-dimensional inputs are not supported", nd);
  }
  const uint64_t B = nd == 3 ? input.dim(0) : 1;
  const uint64_t T = nd == 3 ? input.dim(1) : input.dim(0);
  const uint64_t R = B * T, W = input.dim(-1);
  // Seen as [B*T, W] without a copy, which needs the row-major layout.
  if (nd == 3 && !input.is_contiguous()) {
    return Error::make(ErrorKind::Shape, "GroupedLinear needs a contiguous 3-dimensional input");
  }
  // Columns beyond the groups' are never read.
  if (W < groups_ * group_in_) {
    return Error::make(ErrorKind::SliceRange, "GroupedLinear input of %" PRIu64 " columns, its %" PRIu64
                       " groups read %" PRIu64, W, groups_, groups_ * group_in_);
  }
  MUREL_TRY(check_span(input, "GroupedLinear input"));
  // run() reads rows of unit column stride; a 2-D input of other columns is gathered once.
  Tensor copy;
  const float* x = input.data();
  // A 2-D input keeps its own row stride, so padded rows work without a copy. A contiguous 3-D
  // input has rows exactly W apart, even where W exceeds what the groups read.
  int64_t rsx = static_cast<int64_t>(nd == 3 ? W : input.strides()[0]);
  if (nd == 2 && input.strides()[1] != 1) {
    MUREL_ASSIGN(copy, arena.stack.alloc({R, W}));
    MUREL_TRY(copy_from(copy, input));
    x = copy.data();
    rsx = static_cast<int64_t>(W);
  }
  const uint64_t width = groups_ * group_out_;
  MUREL_ASSIGN(Tensor y, arena.heap.alloc_tensor({R, width}));
  if (R != 0) run_rows(arena, x, rsx, y.data(), R);
  // Only the layout changes: the R = B * T rows are already in [B, T, width] order. The leading 1
  // fills the unused fourth extent.
  if (nd == 3) {
    const uint64_t shape[4] = {1, B, T, width};
    uint64_t strides[4];
    row_major_strides(shape, strides);
    y.set_layout(3, shape, strides, y.len());
  }
  // Released after run_rows(), as x points into either the copy or the input.
  copy.release();
  input.release();
  return y;
}

}  // namespace murel
