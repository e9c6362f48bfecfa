// Shape operations, activations and element-wise arithmetic on tensors.
#pragma once

#include <array>
#include <cstdint>

#include "murel/activation.h"
#include "murel/arena.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// ---- copies and rearrangements (sources are only read) ----

// Copies src into dst in each tensor's row-major order; the element counts must match.
Status copy_from(Tensor& dst, const Tensor& src);
// A stack-arena copy of any (possibly strided) tensor.
Result<Tensor> stack_copy(Arena& arena, const Tensor& src);
// dst (contiguous, permuted shape) receives src permuted; perm[a] = source dim of result dim a; n = src ndim.
Status permute_copy(const Tensor& src, Tensor& dst, const uint64_t* perm, uint64_t n);
Result<Tensor> permute_in_stack(StackArena& stack, const Tensor& src, std::array<uint64_t, 4> perm);
Result<Tensor> permute_in_heap(HeapArena& heap, const Tensor& src, std::array<uint64_t, 4> perm);

Result<std::array<uint64_t, 4>> transposed_shape(std::span<const uint64_t> shape, uint64_t dim1, uint64_t dim2);
Result<Tensor> transpose(StackArena& stack, const Tensor& src, uint64_t dim1, uint64_t dim2);
Status transpose_copy(const Tensor& src, Tensor& dst, uint64_t dim1, uint64_t dim2);
Status transpose_copy_general(const Tensor& src, Tensor& dst, uint64_t dim1, uint64_t dim2);

// (left, right) pad the innermost dimension, (top, bottom) the one before it.
struct Padding {
  uint64_t left, right, top, bottom;
};
Result<Tensor> pad(StackArena& stack, const Tensor& src, Padding p);
Status pad_into(const Tensor& src, Tensor& dst, Padding p);

// Joins a and b along dim (negative: the innermost used dimension).
Result<Tensor> concat(StackArena& stack, const Tensor& a, const Tensor& b, int64_t dim);

// ---- in-place shape changes (contiguous tensors; data and storage kept) ----

Status flatten(Tensor& t);
Status reshape(Tensor& t, std::array<int64_t, 4> new_shape);
Status unsqueeze(Tensor& t, uint64_t dim);
Status squeeze(Tensor& t, int64_t dim);

// ---- helpers ----

// Largest element offset addressed by t, plus one; 0 for an empty tensor.
uint64_t addressed_span(const Tensor& t);
// Fails unless every element of t addresses inside its len.
Status check_span(const Tensor& t, const char* what);

// Calls f(offset) for each element of t in row-major order of its 4-entry shape.
template <class F>
inline void for_each_offset(const Tensor& t, F&& f) {
  const uint64_t* s = t.shape4();
  const uint64_t* st = t.strides4();
  for (uint64_t i0 = 0; i0 < s[0]; ++i0)
    for (uint64_t i1 = 0; i1 < s[1]; ++i1)
      for (uint64_t i2 = 0; i2 < s[2]; ++i2) {
        const uint64_t base = i0 * st[0] + i1 * st[1] + i2 * st[2];
        for (uint64_t i3 = 0; i3 < s[3]; ++i3) f(base + i3 * st[3]);
      }
}

}  // namespace murel
