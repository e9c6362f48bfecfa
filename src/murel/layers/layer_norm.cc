/*
 * Normalizes rows made of a tensor's trailing extents, then applies the optional scale and offset.
 * create establishes what run depends on: a non-zero row size, a positive finite epsilon and
 * parameters that passed check_vector_param. forward checks the input's shape, gathers a strided
 * input into contiguous storage and folds the leading extents into a row count. run then works on
 * bare pointers and checks nothing itself.
 */
#include "murel/layers/layer_norm.h"

#include <cmath>

#include "murel/checked.h"
#include "murel/layers/vector_param.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(LayerNorm);

namespace {
using ull = unsigned long long;
}

Result<LayerNorm> LayerNorm::create(std::span<const uint64_t> normalized_shape, const std::optional<Tensor>& weight,
                                    const std::optional<Tensor>& bias, float eps) {
  if (normalized_shape.empty() || normalized_shape.size() > 4) {
    return Error::make(ErrorKind::Invalid, "LayerNorm normalizes %zu extents, expected 1 to 4",
                       normalized_shape.size());
  }
  uint64_t size = 0;
  if (!checked_product(normalized_shape.begin(), normalized_shape.end(), &size)) {
    return Error::make(ErrorKind::CapacityOverflow, "LayerNorm size overflows");
  }
  // A zero row size would divide by zero when counting rows.
  if (size == 0) return Error::make(ErrorKind::Invalid, "LayerNorm normalized shape has a zero extent");
  // Without a positive epsilon a constant row is 0 / 0.
  if (!(eps > 0.0f && std::isfinite(eps))) {
    // A NaN epsilon ends here too, since it fails the comparison with zero.
    return Error::make(ErrorKind::Invalid, "LayerNorm epsilon %g is not a positive number", static_cast<double>(eps));
  }
  LayerNorm n;
  // shape_ has four places; the limit on the number of extents above keeps this copy inside it.
  for (size_t i = 0; i < normalized_shape.size(); ++i) n.shape_[i] = normalized_shape[i];
  n.count_ = normalized_shape.size();
  n.size_ = size;
  n.eps_ = eps;
  if (weight) {
    MUREL_TRY(check_vector_param(*weight, size, "LayerNorm weight"));
    n.weight_ = weight->borrow();
  }
  if (bias) {
    MUREL_TRY(check_vector_param(*bias, size, "LayerNorm bias"));
    n.bias_ = bias->borrow();
  }
  return n;
}

Result<Tensor> LayerNorm::forward(Arena& arena, Tensor input) const {
  const auto in_shape = input.shape();
  bool fits = in_shape.size() >= count_;
  // Compares from the innermost extents outwards in position: for input [2, 5, 8] and normalized
  // shape [5, 8], input extents 1 and 2 are tested. The rank test before it keeps the index from
  // wrapping below zero.
  for (uint64_t i = 0; fits && i < count_; ++i) fits = in_shape[in_shape.size() - count_ + i] == shape_[i];
  if (!fits) {
    return Error::make(ErrorKind::Shape, "LayerNorm input of %llu dimensions (innermost %llu) does not end in the "
                       "normalized shape of %llu values", ull(input.ndim()), ull(input.dim(-1)), ull(size_));
  }
  Tensor copy;
  const Tensor* src = &input;
  if (!input.is_contiguous()) {
    MUREL_ASSIGN(copy, arena.stack.alloc(in_shape));
    MUREL_TRY(copy_from(copy, input));
    src = &copy;
  }
  MUREL_TRY(check_span(*src, "LayerNorm input"));
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor(in_shape));

  // The same [2, 5, 8] input gives 80 / 40 = 2 rows.
  run(src->data(), out.data(), src->numel() / size_);
  copy.release();
  input.release();
  return out;
}

// Both sums are complete before the first y[k] is written, and each y[k] needs only x[k] after
// that, which is why x_rows and y_rows may be the same. The variance divides by the full row size:
// the row [1, 3] has mean 2 and variance 1, and becomes about [-1, 1] before scale and offset.
void LayerNorm::run(const float* x_rows, float* y_rows, uint64_t rows) const noexcept {
  const float r = 1.0f / static_cast<float>(size_);
  const float* w = weight_ ? weight_->data() : nullptr;
  const float* b = bias_ ? bias_->data() : nullptr;
  // The parameters may be strided, so value k is read at k times the stride.
  const uint64_t ws = weight_ ? vector_stride(*weight_) : 0;
  const uint64_t bs = bias_ ? vector_stride(*bias_) : 0;
  for (uint64_t row = 0; row < rows; ++row) {
    const float* x = x_rows + row * size_;
    float* y = y_rows + row * size_;
    float sum = 0.0f;
    for (uint64_t k = 0; k < size_; ++k) sum += x[k];
    const float mean = sum * r;
    float sq = 0.0f;
    for (uint64_t k = 0; k < size_; ++k) {
      const float d = x[k] - mean;
      sq += d * d;
    }
    const float var = sq * r;
    // Epsilon sits inside the root, so a variance of zero still gives a finite factor.
    const float s = 1.0f / std::sqrt(var + eps_);
    for (uint64_t k = 0; k < size_; ++k) {
      float v = (x[k] - mean) * s;
      if (w) v = v * w[k * ws];
      if (b) v = v + b[k * bs];
      y[k] = v;
    }
  }
}

}  // namespace murel
