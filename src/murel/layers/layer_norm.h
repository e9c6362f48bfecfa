// Normalisation of each row of the trailing extents to zero mean and unit variance, with an
// optional per-feature scale and offset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr float kLayerNormEps = 1e-5f;

class LayerNorm {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(LayerNorm);
  // normalized_shape: 1 to 4 trailing extents, none zero. A present weight or bias must hold
  // exactly their product of values; eps must be positive and finite.
  static Result<LayerNorm> create(std::span<const uint64_t> normalized_shape, const std::optional<Tensor>& weight,
                                  const std::optional<Tensor>& bias, float eps = kLayerNormEps);

  // A row-major HeapArena tensor of the input's shape; the input's trailing extents must equal the
  // normalized shape. Consumes the input; a strided input is first copied into the StackArena.
  Result<Tensor> forward(Arena& arena, Tensor input) const;
  // rows contiguous rows of size() values from x_rows into y_rows (the same or apart).
  void run(const float* x_rows, float* y_rows, uint64_t rows) const noexcept;

  std::span<const uint64_t> normalized_shape() const { return {shape_, count_}; }
  uint64_t size() const { return size_; }
  float eps() const { return eps_; }

 private:
  uint64_t shape_[4] = {};
  uint64_t count_ = 0;
  uint64_t size_ = 0;
  std::optional<Tensor> weight_;
  std::optional<Tensor> bias_;
  float eps_ = kLayerNormEps;
};

}  // namespace murel
