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

Result<Tensor> columns(StackArena& stack, Tensor input, const ConvGeometry& g, const Sample& s) {
  const uint64_t taps = g.kernel.h * g.kernel.w;
  MUREL_ASSIGN(Tensor cols, stack.alloc_2d(s.c * taps, g.oh * g.ow));
  im2col_into(input.data(), s.c, s.h, s.w, g, cols.data());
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

void im2col_into(const float* x, uint64_t c, uint64_t h, uint64_t w, const ConvGeometry& g, float* cols) noexcept {
  im2col_into(x, c, h * w, h, w, g, cols, g.oh * g.ow);
}

void im2col_into(const float* x, uint64_t c, uint64_t channel_stride, uint64_t h, uint64_t w, const ConvGeometry& g,
                 float* cols, uint64_t ld) noexcept {
  const uint64_t sh = g.stride.h, sw = g.stride.w;
  for (uint64_t j = 0; j < g.kernel.w; ++j) {
    // Output columns [lo, hi) read inside the map; the rest fall in the padding. Input column
    // x·sw + j·dw − pw lies in [0, w) for x in [lo, hi).
    const uint64_t off = j * g.dilation.w;  // column of output 0 in the padded map
    const uint64_t lo_raw = off >= g.padding.w ? 0 : (g.padding.w - off + sw - 1) / sw;
    const uint64_t end = w + g.padding.w;  // padded column bound of the map's last column + 1
    const uint64_t hi_raw = off >= end ? 0 : (end - off + sw - 1) / sw;
    const uint64_t hi = hi_raw < g.ow ? hi_raw : g.ow;
    const uint64_t lo = lo_raw < hi ? lo_raw : hi;
    for (uint64_t ch = 0; ch < c; ++ch) {
      const float* map = x + ch * channel_stride;
      for (uint64_t i = 0; i < g.kernel.h; ++i) {
        float* row = cols + ((ch * g.kernel.h + i) * g.kernel.w + j) * ld;
        for (uint64_t y = 0; y < g.oh; ++y) {
          float* out = row + y * g.ow;
          const uint64_t py = y * sh + i * g.dilation.h;  // row in the padded map
          if (py < g.padding.h || py - g.padding.h >= h) {
            std::memset(out, 0, g.ow * sizeof(float));
            continue;
          }
          const float* in = map + (py - g.padding.h) * w;
          for (uint64_t q = 0; q < lo; ++q) out[q] = 0.0f;
          if (sw == 1) {
            std::memcpy(out + lo, in + (lo + off - g.padding.w), (hi - lo) * sizeof(float));
          } else {
            for (uint64_t q = lo; q < hi; ++q) out[q] = in[q * sw + off - g.padding.w];
          }
          for (uint64_t q = hi; q < g.ow; ++q) out[q] = 0.0f;
        }
      }
    }
  }
}

}  // namespace murel
