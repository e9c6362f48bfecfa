// The column matrix of a convolution: one row per (channel, kernel row, kernel column), one
// column per output position, so that a convolution becomes one matrix product.
#pragma once

#include "murel/arena.h"
#include "murel/layers/conv2d/geometry.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// [C * kh * kw, OH * OW] in a new stack slot from a contiguous [C, H, W] input: row
// (c * kh + i) * kw + j, column y * OW + x holds input[c][y*sh + i*dh - ph][x*sw + j*dw - pw], or
// 0.0 in the padding. Takes the plain-copy path for an unpadded 1x1 window at stride 1 and the
// three-tap path for 1x3; consumes the input.
Result<Tensor> im2col(StackArena& stack, Tensor input, const ConvGeometry& g);
// The same matrix into cols from a contiguous [c, h, w] map read in place, the padding taken as
// bounds rather than a zero-padded copy. No checks: the caller checked g (check_geometry).
void im2col_into(const float* x, uint64_t c, uint64_t h, uint64_t w, const ConvGeometry& g, float* cols) noexcept;
// The same from a map whose channels lie channel_stride floats apart, into a matrix whose rows lie
// ld (>= OH * OW) floats apart: several maps' matrices side by side, for one product over all.
void im2col_into(const float* x, uint64_t c, uint64_t channel_stride, uint64_t h, uint64_t w, const ConvGeometry& g,
                 float* cols, uint64_t ld) noexcept;
// True when the matrix of a [C, h, w] input is the input itself (unpadded 1x1 window, stride 1).
bool im2col_is_copy(const ConvGeometry& g, uint64_t h, uint64_t w);
// The same matrix by the general walk, whatever the shape.
Result<Tensor> im2col_general(StackArena& stack, Tensor input, const ConvGeometry& g);

}  // namespace murel
