#include "murel/layers/conv2d/im2col.h"

#include <cinttypes>
#include <cstring>

#include "murel/ops.h"

namespace murel {

namespace {

struct Sample {
  uint64_t c, h, w;
};

Result<Sample> checked_sample(const Tensor& input, const ConvGeometry& g) {
  if (input.ndim() != 3) {
    return Error::make(ErrorKind::Shape, "im2col needs a [C, H, W] input, got %" PRIu64 " dimensions", input.ndim());
  }
  const Sample s{input.dim(0), input.dim(1), input.dim(2)};
  MUREL_TRY(check_geometry(g, s.c, s.h, s.w));
  if (!input.is_contiguous() || input.len() < input.numel()) {
    return Error::make(ErrorKind::Shape, "im2col needs a contiguous input");
  }
  return s;
}

// The input zero-padded into a new stack slot, or a borrowed view of it when no padding is asked.
Result<Tensor> padded_source(StackArena& stack, const Tensor& input, const ConvGeometry& g) {
  if (g.padding.h == 0 && g.padding.w == 0) return input.borrow();
  return pad(stack, input, Padding{g.padding.w, g.padding.w, g.padding.h, g.padding.h});
}

// Row r of the matrix from tap (i, j) of channel c of a padded [C, hp, wp] source.
void fill_row(float* row, const float* src, uint64_t hp, uint64_t wp, uint64_t c, uint64_t i, uint64_t j,
              const ConvGeometry& g) {
  const float* plane = src + c * hp * wp;
  for (uint64_t y = 0; y < g.oh; ++y) {
    const float* in = plane + (y * g.stride.h + i * g.dilation.h) * wp + j * g.dilation.w;
    float* out = row + y * g.ow;
    if (g.stride.w == 1) {
      std::memcpy(out, in, g.ow * sizeof(float));
    } else {
      for (uint64_t x = 0; x < g.ow; ++x) out[x] = in[x * g.stride.w];
    }
  }
}

Result<Tensor> columns(StackArena& stack, Tensor input, const ConvGeometry& g, const Sample& s) {
  MUREL_ASSIGN(Tensor src, padded_source(stack, input, g));
  const uint64_t hp = s.h + 2 * g.padding.h, wp = s.w + 2 * g.padding.w;
  const uint64_t taps = g.kernel.h * g.kernel.w;
  MUREL_ASSIGN(Tensor cols, stack.alloc_2d(s.c * taps, g.oh * g.ow));
  const uint64_t plane = g.oh * g.ow;
  for (uint64_t r = 0; r < s.c * taps; ++r) {
    fill_row(cols.data() + r * plane, src.data(), hp, wp, r / taps, (r / g.kernel.w) % g.kernel.h,
             r % g.kernel.w, g);
  }
  // The padded slot is older than the matrix, so it stays taken until the matrix goes.
  src.release();
  input.release();
  return cols;
}

}  // namespace

bool im2col_is_copy(const ConvGeometry& g, uint64_t h, uint64_t w) {
  return g.kernel == Hw{1, 1} && g.dilation == Hw{1, 1} && g.stride == Hw{1, 1} && g.padding == Hw{0, 0} &&
         g.oh == h && g.ow == w;
}

Result<Tensor> im2col(StackArena& stack, Tensor input, const ConvGeometry& g) {
  MUREL_ASSIGN(const Sample s, checked_sample(input, g));
  if (im2col_is_copy(g, s.h, s.w)) {
    // Exactly C * P values: the input's span may reach beyond its last element.
    const uint64_t plane = g.oh * g.ow;
    MUREL_ASSIGN(Tensor cols, stack.alloc_2d(s.c, plane));
    std::memcpy(cols.data(), input.data(), s.c * plane * sizeof(float));
    input.release();
    return cols;
  }
  // The three-tap rows are the general walk with i = 0 and unit dilation.
  return columns(stack, std::move(input), g, s);
}

Result<Tensor> im2col_general(StackArena& stack, Tensor input, const ConvGeometry& g) {
  MUREL_ASSIGN(const Sample s, checked_sample(input, g));
  return columns(stack, std::move(input), g, s);
}

}  // namespace murel
