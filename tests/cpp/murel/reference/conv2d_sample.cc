/*
 * Computes a 2-D convolution sample by sample. conv2d_forward derives the output extents, cuts a
 * batch into borrowed [C, H, W] views and joins the per-sample results in one heap tensor.
 * conv2d_forward_sample checks a view, allocates the output as a matrix of one row per output
 * channel, and hands it to the dense, grouped or depthwise runner. Bias and the final
 * three-dimensional shape are applied after the runner returns, in one place for all kinds. Column
 * matrices and product buffers come from the stack region and are released newest first where the
 * release is explicit.
 */
#include "conv2d_sample.h"

#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "murel/checked.h"
#include "murel/layers/conv2d/depthwise.h"
#include "murel/layers/conv2d/im2col.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel::reference {

namespace {

// Row-major relabel of an output block; shape lists the used extents.
void relabel(Tensor& t, std::initializer_list<uint64_t> used) {
  // The extents are right-aligned in four slots and the leading slots stay 1: {8, 5, 6} becomes
  // {1, 8, 5, 6} with strides {240, 30, 6, 1}. The data stays where it is, so the block must
  // already be row-major. At most four extents fit.
  uint64_t shape[4] = {1, 1, 1, 1};
  const uint64_t nd = used.size();
  uint64_t i = 4 - nd;
  for (uint64_t e : used) shape[i++] = e;
  uint64_t strides[4];
  row_major_strides(shape, strides);
  t.set_layout(nd, shape, strides, t.len());
}

// Multiplies the whole weight by the column matrix. A weight that is not f32 takes the first
// branch, where the kernels work on raw pointers and one shared scratch; an f32 weight goes
// through matmul.
Status run_dense(const Conv2d& conv, Arena& arena, Tensor input, const ConvGeometry& g, Tensor& out) {
  if (!conv.weight().is_f32()) {
    const uint64_t plane = g.oh * g.ow, k = conv.weight().dim(0), m = conv.config().out_channels;
    Tensor cols;
    // b points at the input itself unless the geometry calls for a column matrix, which then
    // replaces it.
    const float* b = input.data();
    if (!im2col_is_copy(g, input.dim(1), input.dim(2))) {
      MUREL_ASSIGN(cols, im2col(arena.stack, std::move(input), g));
      b = cols.data();
    }
    MUREL_ASSIGN(Tensor scratch, arena.stack.alloc({narrow_conv_scratch(k, m, plane)}));
    if (narrow_conv_direct(arena, conv.weight())) {
      narrow_conv_product(arena, conv, m, k, plane, b, out.data(), scratch.data());
    } else {
      dequantized_product(arena, conv.weight(), conv.dequantized(), m, k, plane, b, out.data(), scratch.data());
    }
    // The scratch was taken after the column matrix, so it goes back first.
    scratch.release();
    cols.release();
    input.release();
    return Status::Ok();
  }
  if (im2col_is_copy(g, input.dim(1), input.dim(2))) {
    // The column matrix would be a copy of the contiguous input: multiply the input itself.
    relabel(input, {input.dim(0), g.oh * g.ow});
    // The status is held so that the input is released whether or not the product succeeded.
    const Status s = matmul(arena, conv.weight(), input, out);
    input.release();
    return s;
  }
  MUREL_ASSIGN(Tensor cols, im2col(arena.stack, std::move(input), g));
  return matmul(arena, conv.weight(), cols, out);
}

// Runs one product per group over its own channels and weight rows. With 8 inputs, 4 outputs and 2
// groups, cg is 4 and og is 2: group 1 reads channels 4 to 7 and weight rows 2 to 3, and fills
// output rows 2 to 3.
Status run_grouped(const Conv2d& conv, Arena& arena, Tensor input, const ConvGeometry& g, Tensor& out) {
  const uint64_t groups = conv.config().groups;
  const uint64_t cg = conv.config().in_channels / groups;
  const uint64_t og = conv.config().out_channels / groups;
  const uint64_t plane = g.oh * g.ow;
  for (uint64_t k = 0; k < groups; ++k) {
    const int64_t c0 = static_cast<int64_t>(k * cg), o0 = static_cast<int64_t>(k * og);
    MUREL_ASSIGN(Tensor channels, input.view({{c0, c0 + int64_t(cg)}, kAll, kAll}));
    MUREL_ASSIGN(Tensor cols, im2col(arena.stack, std::move(channels), g));
    MUREL_ASSIGN(Tensor rows, conv.weight().view({{o0, o0 + int64_t(og)}, kAll}));
    MUREL_ASSIGN(Tensor scratch, arena.stack.alloc_2d(og, plane));
    MUREL_TRY(matmul(arena, rows, cols, scratch));
    // Group blocks follow one another in the output, each og rows of plane values, so group k
    // starts k * og * plane floats in.
    std::memcpy(out.data() + k * og * plane, scratch.data(), og * plane * sizeof(float));
    // The group product goes before its column matrix.
    scratch.release();
    cols.release();
  }
  // Every group takes its view from the input, so it can go only after the last one.
  input.release();
  return Status::Ok();
}

Status run_depthwise(const Conv2d& conv, Arena& arena, Tensor input, const ConvGeometry& g, Tensor& out) {
  // The kernel choice depends on kernel size, padding and dilation; the stride takes no part in it
  // and reaches either path through g.
  const DepthwiseKernel k = select_depthwise_kernel(g.kernel, g.padding, g.dilation);
  if (k == DepthwiseKernel::Generic) {
    MUREL_TRY(depthwise_generic(arena.stack, input, conv.weight(), g, out));
  } else {
    MUREL_TRY(depthwise_direct(arena.hardware().layers(), k, input, conv.weight(), g, out));
  }
  input.release();
  return Status::Ok();
}

}  // namespace

Result<Tensor> conv2d_forward(const Conv2d& conv, Arena& arena, Tensor input) {
  const uint64_t nd = input.ndim();
  if (nd != 3 && nd != 4) return Error::make(ErrorKind::Shape, "Conv2D only works for 3D and 4D inputs");
  // Negative indices count from the end, so these two lines serve both [C, H, W] and [N, C, H, W].
  // The flag is true for height and false for width.
  MUREL_ASSIGN(const uint64_t oh, conv.output_extent(input.dim(-2), true));
  MUREL_ASSIGN(const uint64_t ow, conv.output_extent(input.dim(-1), false));
  if (nd == 3) return conv2d_forward_sample(conv, arena, std::move(input), oh, ow);

  const uint64_t n = input.dim(0), c = input.dim(1), h = input.dim(2), w = input.dim(3);
  const uint64_t sample_shape[4] = {1, c, h, w};
  uint64_t sample_strides[4];
  row_major_strides(sample_shape, sample_strides);
  uint64_t sample_len;
  if (!checked_mul(c, h, &sample_len) || !checked_mul(sample_len, w, &sample_len)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2D sample size overflows 64-bit arithmetic");
  }
  const uint64_t* st = input.strides4();
  // Each sample is read as a contiguous [C, H, W] block.
  if (st[1] != sample_strides[1] || st[2] != sample_strides[2] || st[3] != 1) {
    return Error::make(ErrorKind::Shape, "Conv2D input must be contiguous in its last three dimensions");
  }
  // Gives sample i as a view that borrows the input's storage, which is why the input is released
  // only after the last sample has been computed. In a packed [2, 3, 4, 5] input, sample 1 spans
  // elements 60 to 120, and an end equal to the length is accepted.
  auto sample = [&](uint64_t i) -> Result<Tensor> {
    uint64_t off, end;
    if (!checked_mul(i, st[0], &off) || !checked_add(off, sample_len, &end) || end > input.len()) {
      return Error::make(ErrorKind::SliceRange, "Conv2D sample %" PRIu64 " lies outside the input's %" PRIu64 " elements",
                         i, input.len());
    }
    return Tensor::borrowed(input.data() + off, sample_len, 3, sample_shape, sample_strides);
  };
  const uint64_t oc = conv.config().out_channels;

  // A single sample needs no joining: its own output is relabeled to four dimensions and returned
  // without a copy.
  if (n == 1) {
    MUREL_ASSIGN(Tensor s, sample(0));
    MUREL_ASSIGN(Tensor out, conv2d_forward_sample(conv, arena, std::move(s), oh, ow));
    relabel(out, {1, oc, oh, ow});
    input.release();
    return out;
  }

  // The allocation refuses a product that overflows, so the block size below fits.
  MUREL_ASSIGN(Tensor result, arena.heap.alloc_tensor({n, oc, oh, ow}));
  const uint64_t block = oc * oh * ow;
  for (uint64_t i = 0; i < n; ++i) {
    MUREL_ASSIGN(Tensor s, sample(i));
    MUREL_ASSIGN(Tensor one, conv2d_forward_sample(conv, arena, std::move(s), oh, ow));
    // A flat copy is enough because conv2d_forward_sample returns its result in row-major order.
    std::memcpy(result.data() + i * block, one.data(), block * sizeof(float));
  }
  input.release();
  return result;
}

// Can be called directly, so it repeats the layout checks for its one sample. The caller's oh and
// ow enter the geometry, which check_geometry examines before any runner starts.
Result<Tensor> conv2d_forward_sample(const Conv2d& conv, Arena& arena, Tensor input, uint64_t oh, uint64_t ow) {
  if (input.ndim() != 3) {
    return Error::make(ErrorKind::Shape, "Conv2D sample must be [C, H, W], got %" PRIu64 " dimensions", input.ndim());
  }
  const uint64_t c = input.dim(0);
  if (c != conv.config().in_channels) {
    return Error::make(ErrorKind::Shape, "Conv2D input has %" PRIu64 " channels, the layer expects %" PRIu64, c,
                       conv.config().in_channels);
  }
  // The storage may be longer than the sample, but not shorter.
  if (!input.is_contiguous() || input.len() < input.numel()) {
    return Error::make(ErrorKind::Shape, "Conv2D sample must be contiguous");
  }
  const ConvGeometry g{conv.config().kernel, conv.config().stride, conv.config().padding, conv.config().dilation, oh, ow};
  MUREL_TRY(check_geometry(g, c, input.dim(1), input.dim(2)));
  const uint64_t plane = oh * ow;
  uint64_t n_out;
  if (!checked_mul(conv.config().out_channels, plane, &n_out)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2D output overflows 64-bit arithmetic");
  }

  // Allocated as [out_channels, plane] because the products write a matrix; the relabel at the end
  // splits plane into oh and ow without moving data.
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({conv.config().out_channels, plane}));
  switch (conv.config().kind) {
    case Conv2dKind::Dense:
      MUREL_TRY(run_dense(conv, arena, std::move(input), g, out));
      break;
    case Conv2dKind::Grouped:
      MUREL_TRY(run_grouped(conv, arena, std::move(input), g, out));
      break;
    case Conv2dKind::Depthwise:
      MUREL_TRY(run_depthwise(conv, arena, std::move(input), g, out));
      break;
  }
  conv.add_bias(out.data(), plane);
  relabel(out, {conv.config().out_channels, oh, ow});
  return out;
}

}  // namespace murel::reference
