/*
 * Convolves each input channel with its own filters, either through a fixed-window SIMD kernel or
 * through a column matrix per channel. select_depthwise_kernel picks the way, and depthwise_direct
 * refuses a kernel that differs from that choice. Both paths run check_operands before touching
 * raw pointers, and share the layout in which the outputs of one input channel lie next to each
 * other.
 */
#include "murel/layers/conv2d/depthwise.h"

#include <cinttypes>

#include "murel/kernels/depthwise_conv.h"
#include "murel/layers/conv2d/im2col.h"

namespace murel {

namespace {

// Input channels c, and outputs per input channel m.
struct Channels {
  uint64_t c, m;
};

// The shapes both paths rely on; a layer has checked them already, direct callers may not have.
Result<Channels> check_operands(const Tensor& input, const Tensor& weight, const ConvGeometry& g, const Tensor& out) {
  if (input.ndim() != 3 || !input.is_contiguous() || input.len() < input.numel()) {
    return Error::make(ErrorKind::Shape, "depthwise convolution needs a contiguous [C, H, W] input");
  }
  const uint64_t c = input.dim(0);
  MUREL_TRY(check_geometry(g, c, input.dim(1), input.dim(2)));
  // check_geometry accepts zero channels, so the divisor is tested here. A non-zero c also means
  // its overflow test covers kh * kw alone.
  if (c == 0) return Error::make(ErrorKind::Invalid, "attempt to divide by zero");
  const uint64_t c_out = out.ndim() == 2 ? out.dim(0) : 0;
  // The division rounds down, so the test below multiplies back: 7 outputs over 3 inputs give m =
  // 2, and 6 != 7 is refused. An output that is not 2-D ends up with m = 0.
  const uint64_t m = c_out / c;
  const uint64_t taps = g.kernel.h * g.kernel.w;
  if (m == 0 || c_out != c * m || out.dim(-1) != g.oh * g.ow || !out.is_contiguous() || out.len() < out.numel()) {
    return Error::make(ErrorKind::Shape,
                       "depthwise output [%" PRIu64 ", %" PRIu64 "] does not fit %" PRIu64 " input channels and %" PRIu64
                       " positions",
                       out.ndim() >= 2 ? out.dim(-2) : 1, out.dim(-1), c, g.oh * g.ow);
  }
  if (weight.ndim() != 2 || weight.dim(0) != c_out || weight.dim(1) != taps || !weight.is_contiguous() ||
      weight.len() < weight.numel()) {
    return Error::make(ErrorKind::Shape, "depthwise weight does not fit [%" PRIu64 ", %" PRIu64 "]", c_out, taps);
  }
  return Channels{c, m};
}

}  // namespace

DepthwiseKernel select_depthwise_kernel(Hw kernel, Hw padding, Hw dilation) {
  if (dilation != Hw{1, 1}) return DepthwiseKernel::Generic;
  // A padded 1x1 window goes to the generic path, while the 1x3 and 3x3 choices accept any
  // padding.
  if (kernel == Hw{1, 1}) return padding == Hw{0, 0} ? DepthwiseKernel::K1x1 : DepthwiseKernel::Generic;
  if (kernel == Hw{1, 3}) return DepthwiseKernel::K1x3;
  if (kernel == Hw{3, 3}) return DepthwiseKernel::K3x3;
  return DepthwiseKernel::Generic;
}

Status depthwise_direct(SimdLevel level, DepthwiseKernel kernel, const Tensor& input, const Tensor& weight,
                        const ConvGeometry& g, Tensor& out) {
  if (kernel == DepthwiseKernel::Generic || select_depthwise_kernel(g.kernel, g.padding, g.dilation) != kernel) {
    return Error::make(ErrorKind::Invalid, "no direct depthwise kernel serves a %" PRIu64 "x%" PRIu64 " window",
                       g.kernel.h, g.kernel.w);
  }
  MUREL_TRY(check_operands(input, weight, g, out));
  const DepthwiseConvTable& table = depthwise_conv_table(level);
  // The last arm can only be K3x3, since the test above let through nothing but the selector's own
  // non-generic choice.
  const DepthwiseConvFn fn = kernel == DepthwiseKernel::K1x1   ? table.conv_1x1
                             : kernel == DepthwiseKernel::K1x3 ? table.conv_1x3
                                                               : table.conv_3x3;
  // Dilation is not passed on; the selector has already limited these windows to adjacent taps.
  const DepthwiseConvArgs args{
      {input.data(), input.len()},
      {input.dim(0), input.dim(1), input.dim(2)},
      {weight.data(), weight.len()},
      {g.stride.h, g.stride.w},
      {g.padding.h, g.padding.w},
      {out.data(), out.len()},
      {out.dim(0), g.oh, g.ow},
  };
  return fn(args);
}

Status depthwise_generic(StackArena& stack, const Tensor& input, const Tensor& weight, const ConvGeometry& g,
                         Tensor& out) {
  MUREL_ASSIGN(const Channels ch, check_operands(input, weight, g, out));
  const uint64_t taps = g.kernel.h * g.kernel.w;
  const uint64_t plane = g.oh * g.ow;
  for (uint64_t c = 0; c < ch.c; ++c) {
    // The view keeps a leading dimension of 1, so im2col yields a [taps, plane] matrix. It
    // consumes the view, not the caller's input.
    MUREL_ASSIGN(Tensor channel, input.view({{int64_t(c), int64_t(c + 1)}, kAll, kAll}));
    MUREL_ASSIGN(Tensor cols, im2col(stack, std::move(channel), g));
    const float* col = cols.data();
    for (uint64_t j = 0; j < ch.m; ++j) {
      // With m = 3, output 1 of input channel 2 is row 2 * 3 + 1 = 7 of both weight and output.
      const uint64_t o = c * ch.m + j;
      const float* w = weight.data() + o * taps;
      float* row = out.data() + o * plane;
      // The tap loop accumulates, so whatever the output held before must be cleared first.
      for (uint64_t q = 0; q < plane; ++q) row[q] = 0.0f;
      // Each tap sweeps the whole plane, so memory is read in sequence. Changing the tap order
      // could change the rounding of the sums.
      for (uint64_t k = 0; k < taps; ++k) {
        const float t = w[k];
        const float* src = col + k * plane;
        for (uint64_t q = 0; q < plane; ++q) row[q] = row[q] + t * src[q];
      }
    }
  }
  return Status::Ok();
}

}  // namespace murel
