#include "murel/custom_layers/dfn/grouped_linear.h"

#include <cinttypes>

#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(GroupedLinear);

Result<GroupedLinear> GroupedLinear::create(const GroupedLinearConfig& config, const GroupedLinearParams& params) {
  const uint64_t G = config.groups;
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
  const uint64_t G = w.ndim() == 3 ? w.dim(0) : 0;
  if (G == 0 || w.dim(1) == 0 || w.dim(2) == 0 || G * w.dim(1) != in_features || G * w.dim(2) != out_features) {
    return Error::make(ErrorKind::Invalid, "packed grouped weight of %" PRIu64 " dimensions [%" PRIu64 ", %" PRIu64
                       ", %" PRIu64 "] does not split %" PRIu64 " -> %" PRIu64 " into equal groups",
                       w.ndim(), w.ndim() == 3 ? w.dim(0) : 0, w.ndim() >= 2 ? w.dim(-2) : 0, w.dim(-1),
                       in_features, out_features);
  }
  if (!w.is_contiguous()) return Error::make(ErrorKind::Invalid, "packed grouped weight is not contiguous");
  MUREL_TRY(check_weight(w, "packed grouped weight"));
  GroupedLinear g;
  g.groups_ = G;
  g.group_in_ = w.dim(1);
  g.group_out_ = w.dim(2);
  g.packed_ = w.borrow();
  return g;
}

const void* GroupedLinear::packed_group(uint64_t k) const {
  uint64_t bytes = 0;
  matrix_bytes(packed_->element_type(), group_in_, group_out_, &bytes);  // checked at creation
  return reinterpret_cast<const uint8_t*>(packed_->data()) + k * bytes;
}

void GroupedLinear::run(const Arena& arena, const float* x, float* y, uint64_t rows) const noexcept {
  const int64_t in = static_cast<int64_t>(groups_ * group_in_), out = static_cast<int64_t>(groups_ * group_out_);
  for (uint64_t k = 0; k < groups_; ++k) {
    const float* xk = x + k * group_in_;
    float* yk = y + k * group_out_;
    if (packed_ && !packed_->is_f32()) {
      matmul_narrow(arena, packed_->element_type(), packed_group(k), rows, group_in_, group_out_, xk, in, yk, out);
    } else if (packed_) {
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
  const uint64_t R = B * T;
  if (nd == 3) {
    // Seen as [B*T, W] without a copy, which needs the row-major layout.
    if (!input.is_contiguous()) {
      return Error::make(ErrorKind::Shape, "GroupedLinear needs a contiguous 3-dimensional input");
    }
    const uint64_t shape[4] = {1, 1, R, input.dim(-1)};
    uint64_t strides[4];
    row_major_strides(shape, strides);
    input.set_layout(2, shape, strides, input.len());
  }
  const uint64_t width = groups_ * group_out_;
  MUREL_ASSIGN(Tensor y, arena.heap.alloc_tensor({R, width}));
  // An input without rows has nothing to compute and no column windows to form.
  for (uint64_t k = 0; R != 0 && k < groups_; ++k) {
    if (!packed_ && k >= kGroupedLinearSlots) {
      return Error::make(ErrorKind::SliceRange, "index out of range: group %" PRIu64 " of %zu slots", k,
                         kGroupedLinearSlots);
    }
    const int64_t i = static_cast<int64_t>(group_in_), o = static_cast<int64_t>(group_out_);
    const int64_t kk = static_cast<int64_t>(k);
    MUREL_ASSIGN(Tensor x_k, input.view({kAll, {kk * i, (kk + 1) * i}}));
    MUREL_ASSIGN(Tensor y_k, y.view({kAll, {kk * o, (kk + 1) * o}}));
    if (packed_ && !packed_->is_f32()) {
      matmul_narrow(arena, packed_->element_type(), packed_group(k), R, group_in_, group_out_, x_k.data(),
                    static_cast<int64_t>(x_k.strides()[0]), y_k.data(), static_cast<int64_t>(y_k.strides()[0]));
      continue;
    }
    if (packed_) {
      // Group k's [in/G, out/G] block of the packed weight, checked whole at creation.
      Tensor w_k = Tensor::borrowed(packed_->data() + k * group_in_ * group_out_, {group_in_, group_out_});
      MUREL_TRY(matmul(arena, x_k, w_k, y_k));
      continue;
    }
    const auto& layer = group_layers_[k];
    if (!layer) return Error::make(ErrorKind::Internal, "Layer should exist");
    MUREL_TRY(layer->forward_2d(arena, std::move(x_k), y_k));
  }
  if (nd == 3) {
    const uint64_t shape[4] = {1, B, T, width};
    uint64_t strides[4];
    row_major_strides(shape, strides);
    y.set_layout(3, shape, strides, y.len());
  }
  input.release();
  return y;
}

}  // namespace murel
