// Matrix product over strided tensors, and the fully connected layer built on it.
#pragma once

#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// c = a · b over the first two used dimensions of each operand: a [M, K], b [K, N], c [M, N].
// c is overwritten, never read. Shapes and spans are checked; nothing is allocated. The product
// runs the arena's matrix-product build and packs its panels in the arena's scratch.
Status matmul(Arena& arena, const Tensor& a, const Tensor& b, Tensor& c);
// The same product on raw operands (a [m, k], b [k, n], c [m, n] with element strides) that the
// caller checked when it was built; nothing to report.
void matmul_unchecked(const Arena& arena, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
                      int64_t csa, const float* b, int64_t rsb, int64_t csb, float* c, int64_t rsc,
                      int64_t csc) noexcept;
// The same with b a record's 2-D weight tensor, whose strides it reads.
void matmul_unchecked(const Arena& arena, uint64_t m, const float* a, int64_t rsa, const Tensor& b, float* c,
                      int64_t rsc) noexcept;

// The same product with b a narrow weight matrix [k, n] (murel/element_type.h) at w: a and c have
// unit column strides (matmul copies strided rows through stack scratch). An 8-bit product quantizes
// each row of a in the arena's scratch.
void matmul_narrow(const Arena& arena, ElementType type, const void* w, uint64_t m, uint64_t k, uint64_t n,
                   const float* a, int64_t rsa, float* c, int64_t rsc) noexcept;
// A grouped layer's products: g narrow matrices [k, n] one after another from w, row i of a holding
// the groups' inputs side by side (group j's k values at a + i * rsa + j * k) and row i of c their
// outputs (group j's n at c + i * rsc + j * n). Each output is what matmul_narrow gives for its
// group; the 8-bit groups of a row are quantized and multiplied in one pass where the scratch holds
// all their inputs.
void matmul_narrow_groups(const Arena& arena, ElementType type, const void* w, uint64_t g, uint64_t m, uint64_t k,
                          uint64_t n, const float* a, int64_t rsa, float* c, int64_t rsc) noexcept;
// A weight matrix [k, n], or [g, k, n] for g groups, fit for the products: a float32 one within its
// span; a narrow one within its bytes, with an input width the arena's scratch can quantize.
Status check_weight(const Tensor& w, const char* what);

class Linear {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(Linear);
  // Borrows the record's weight [in, out] and bias [out]; refuses a weight or bias that does not fit.
  static Result<Linear> create(const LinearParams& params);
  // As above, also requiring the given widths.
  static Result<Linear> create(const LinearParams& params, uint64_t in_features, uint64_t out_features);

  // [.., F] -> [.., O] from the heap arena; consumes the input.
  Result<Tensor> forward(Arena& arena, Tensor input) const;
  // [R, F] into a caller-provided [R, O] tensor (possibly a strided view); consumes the input.
  Status forward_2d(Arena& arena, Tensor input, Tensor& out) const;
  // rows rows of x (row stride rsx) into rows of y (row stride rsy), bias added; the widths were
  // checked when the caller was built.
  void run(const Arena& arena, const float* x, int64_t rsx, uint64_t rows, float* y, int64_t rsy) const noexcept;

  uint64_t in_features() const { return in_features_; }
  uint64_t out_features() const { return out_features_; }
  const Tensor& weight() const { return weight_; }
  const std::optional<Tensor>& bias() const { return bias_; }

 private:
  Tensor weight_;
  std::optional<Tensor> bias_;
  uint64_t in_features_ = 0;
  uint64_t out_features_ = 0;
};

}  // namespace murel
