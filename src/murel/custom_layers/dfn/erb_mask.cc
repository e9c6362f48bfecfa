/*
 * Applies band gains to a complex spectrum: the gains are floored, spread from bands to bins by a
 * matrix product with erb_inverse, and multiplied into both channels. The last step relies on
 * broadcast_mul(), which repeats an extent of 1 by giving it a stride of 0.
 */
#include "murel/custom_layers/dfn/erb_mask.h"

#include <cinttypes>

#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

Result<Tensor> broadcast_mul(Arena& arena, const Tensor& a, const Tensor& b) {
  uint64_t shape[4], as[4], bs[4];
  for (int i = 0; i < 4; ++i) {
    const uint64_t ea = a.shape4()[i], eb = b.shape4()[i];
    // The target is the larger extent, so an extent of 0 against 1 ends in the error below and not
    // in an empty result.
    shape[i] = ea > eb ? ea : eb;
  }
  const Tensor* ops[2] = {&a, &b};
  uint64_t* strides[2] = {as, bs};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 4; ++i) {
      const uint64_t e = ops[k]->shape4()[i];
      if (e == shape[i]) {
        strides[k][i] = ops[k]->strides4()[i];
      } else if (e == 1) {
        // A zero stride rereads the same element: [1, 2, T, F] times [1, 1, T, F] uses one gain
        // for the real and the imaginary part.
        strides[k][i] = 0;
      } else {
        return Error::make(ErrorKind::Shape, "Cannot broadcast dimension %d: original=%" PRIu64 " target=%" PRIu64, i,
                           e, shape[i]);
      }
    }
  }
  // The result takes the higher rank of the two, using the last nd of the four extents.
  const uint64_t nd = a.ndim() > b.ndim() ? a.ndim() : b.ndim();
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor(std::span<const uint64_t>(shape + 4 - nd, nd)));
  // Each operand's largest address bounds all of its reads.
  uint64_t a_last = 0, b_last = 0;
  for (int i = 0; i < 4; ++i) {
    // An empty result returns here, before shape[i] - 1 could wrap around below zero.
    if (shape[i] == 0) return out;
    a_last += (shape[i] - 1) * as[i];
    b_last += (shape[i] - 1) * bs[i];
  }
  if (a_last >= a.len() || b_last >= b.len()) {
    return Error::make(ErrorKind::SliceRange, "index out of bounds: broadcast operand too short");
  }
  const float* ad = a.data();
  const float* bd = b.data();
  float* o = out.data();
  uint64_t k = 0;
  for (uint64_t i0 = 0; i0 < shape[0]; ++i0)
    for (uint64_t i1 = 0; i1 < shape[1]; ++i1)
      for (uint64_t i2 = 0; i2 < shape[2]; ++i2) {
        const uint64_t ao = i0 * as[0] + i1 * as[1] + i2 * as[2];
        const uint64_t bo = i0 * bs[0] + i1 * bs[1] + i2 * bs[2];
        for (uint64_t i3 = 0; i3 < shape[3]; ++i3) o[k++] = ad[ao + i3 * as[3]] * bd[bo + i3 * bs[3]];
      }
  return out;
}

Result<Tensor> apply_erb_mask(Arena& arena, const Tensor& erb_inverse, const Tensor& spectrum, Tensor gains) {
  // Drops the two leading extents, leaving the [T, E] matrix that matmul() takes.
  MUREL_TRY(squeeze(gains, 0));
  MUREL_TRY(squeeze(gains, 0));
  float* m = gains.data();
  // The floor acts on the bands, before erb_inverse mixes them into bins.
  for (uint64_t i = 0; i < gains.len(); ++i) {
    if (m[i] < kMinErbGain) m[i] = kMinErbGain;
  }
  if (spectrum.ndim() != 4) {
    return Error::make(ErrorKind::Shape, "index out of bounds: ERB mask needs a 4-D spectrum");
  }
  const uint64_t T = spectrum.dim(2), F = spectrum.dim(3);
  MUREL_ASSIGN(Tensor g, arena.stack.alloc_2d(T, F));
  MUREL_TRY(matmul(arena, gains, erb_inverse, g));
  // Two leading extents of 1 line g up with the spectrum's time and frequency axes.
  MUREL_TRY(unsqueeze(g, 0));
  MUREL_TRY(unsqueeze(g, 0));
  MUREL_ASSIGN(Tensor y, broadcast_mul(arena, spectrum, g));
  g.release();
  gains.release();
  return y;
}

}  // namespace murel
