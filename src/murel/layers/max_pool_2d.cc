/*
 * Slides a dilated window over the height and width of each plane and writes the largest value it
 * covers. Settings are checked once at creation, and the output extents are then worked out from
 * them in signed arithmetic. One route checks the input, allocates the result and pools a strided
 * tensor; the other pools contiguous planes with extents planned beforehand and reports nothing.
 * Both end in the same loop, which writes the output strictly in order, so the extents passed to
 * it must be the planned ones.
 */
#include "murel/layers/max_pool_2d.h"

#include <limits>

#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(MaxPool2d);

namespace {

// Pool settings stay far below the range where window positions could overflow.
constexpr uint64_t kMaxSetting = uint64_t{1} << 31;

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 / 2
// gives 0 with remainder -1, and the result is -1. This matters when the input is one short of the
// kernel: extent 2, kernel 3 and stride 2 must give -1 + 1 = 0 outputs, not 1.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

Error overflow_error() { return Error::make(ErrorKind::CapacityOverflow, "max pool output size overflows"); }

}  // namespace

Result<MaxPool2d> MaxPool2d::create(UsizePair kernel, UsizePair stride, UsizePair padding, UsizePair dilation,
                                    bool ceil_mode) {
  if (kernel.first == 0 || kernel.second == 0) {
    return Error::make(ErrorKind::Invalid, "max pool kernel %llux%llu has a zero extent",
                       static_cast<unsigned long long>(kernel.first), static_cast<unsigned long long>(kernel.second));
  }
  if (stride.first == 0 || stride.second == 0) {
    return Error::make(ErrorKind::Invalid, "max pool stride %llux%llu has a zero extent",
                       static_cast<unsigned long long>(stride.first), static_cast<unsigned long long>(stride.second));
  }
  // Bounding each setting at 2^31 makes the later casts to signed exact and keeps the product of
  // dilation and kernel - 1 below 2^62.
  for (uint64_t v : {kernel.first, kernel.second, stride.first, stride.second, padding.first, padding.second,
                     dilation.first, dilation.second}) {
    if (v > kMaxSetting) {
      return Error::make(ErrorKind::Invalid, "max pool setting %llu is out of range", static_cast<unsigned long long>(v));
    }
  }
  MaxPool2d p;
  p.kernel_ = kernel;
  p.stride_ = stride;
  p.padding_ = padding;
  p.dilation_ = dilation;
  p.ceil_mode_ = ceil_mode;
  return p;
}

Result<int64_t> MaxPool2d::output_size(bool ceil_mode, int64_t in, int64_t kernel, int64_t stride, int64_t padding,
                                       int64_t dilation) {
  if (stride == 0) return Error::make(ErrorKind::Invalid, "attempt to divide by zero");
  int64_t two_p = 0, span = 0, num = 0;
  // num becomes in + 2 * padding - dilation * (kernel - 1) - 1, the furthest start a window can
  // have, counted from the padded edge, while still fitting. span first holds kernel - 1, then its
  // dilated width.
  if (__builtin_mul_overflow(padding, 2, &two_p) || __builtin_sub_overflow(kernel, 1, &span) ||
      __builtin_mul_overflow(dilation, span, &span) || __builtin_add_overflow(in, two_p, &num) ||
      __builtin_sub_overflow(num, span, &num) || __builtin_sub_overflow(num, 1, &num)) {
    return overflow_error();
  }
  if (!ceil_mode) return floor_div(num, stride) + 1;
  int64_t up = 0, in_p = 0, q_s = 0;
  // Adding stride - 1 before the floor division rounds the quotient up.
  if (__builtin_add_overflow(num, stride - 1, &up)) return overflow_error();
  const int64_t q = floor_div(up, stride);
  // The last window must start inside the input or its leading padding.
  if (__builtin_mul_overflow(q, stride, &q_s) || __builtin_add_overflow(in, padding, &in_p)) return overflow_error();
  // With extent 5, kernel 2, stride 2 and no padding, num is 3 and q is 2; window 2 starts at 4 <
  // 5, so there are 3 outputs where floor mode gives 2. With extent 4, stride 3 and padding 1, q
  // is again 2, but 6 is not below 5 and that window is dropped.
  return q_s < in_p ? q + 1 : q;
}

Result<Hw> MaxPool2d::plan(uint64_t H, uint64_t W) const {
  // Larger extents would turn negative in the casts below.
  if (H > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      W > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return overflow_error();
  }
  const auto as_i = [](uint64_t v) { return static_cast<int64_t>(v); };
  MUREL_ASSIGN(const int64_t oh, output_size(ceil_mode_, as_i(H), as_i(kernel_.first), as_i(stride_.first),
                                             as_i(padding_.first), as_i(dilation_.first)));
  MUREL_ASSIGN(const int64_t ow, output_size(ceil_mode_, as_i(W), as_i(kernel_.second), as_i(stride_.second),
                                             as_i(padding_.second), as_i(dilation_.second)));
  if (oh < 1 || ow < 1) {
    return Error::make(ErrorKind::Shape,
                       "max pool of a %llux%llu plane gives an output of %lldx%lld: the input is smaller than the "
                       "dilated kernel",
                       static_cast<unsigned long long>(H), static_cast<unsigned long long>(W),
                       static_cast<long long>(oh), static_cast<long long>(ow));
  }
  return Hw{static_cast<uint64_t>(oh), static_cast<uint64_t>(ow)};
}

Result<Tensor> MaxPool2d::forward(Arena& arena, Tensor input) const {
  const uint64_t nd = input.ndim();
  if (nd != 3 && nd != 4) {
    return Error::make(ErrorKind::Internal,
                       "internal error: entered unreachable code: input dimensionality was checked above");
  }
  const uint64_t* s = input.shape4();
  MUREL_ASSIGN(const Hw o, plan(s[2], s[3]));
  MUREL_TRY(check_span(input, "max pool input"));
  uint64_t out_shape[4] = {s[0], s[1], o.h, o.w};
  // A 3-D input has a leading extent of 1 in its four-entry shape; starting the span at 4 - nd
  // leaves it out of the result.
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor(std::span<const uint64_t>(out_shape + 4 - nd, nd)));
  pool(input.data(), s, input.strides4(), o, out.data());
  return out;
}

void MaxPool2d::run(const float* x, float* y, uint64_t planes, uint64_t H, uint64_t W, Hw out) const noexcept {
  // Presents the planes as the channels of a single batch entry with row-major strides, the form
  // the shared loop takes.
  const uint64_t s[4] = {1, planes, H, W};
  const uint64_t st[4] = {planes * H * W, H * W, W, 1};
  pool(x, s, st, out, y);
}

void MaxPool2d::pool(const float* x, const uint64_t* s, const uint64_t* st, Hw out, float* y) const noexcept {
  const auto as_i = [](uint64_t v) { return static_cast<int64_t>(v); };
  const int64_t H = as_i(s[2]), W = as_i(s[3]), oh = as_i(out.h), ow = as_i(out.w);
  const int64_t kh = as_i(kernel_.first), kw = as_i(kernel_.second);
  const int64_t sh = as_i(stride_.first), sw = as_i(stride_.second);
  const int64_t ph = as_i(padding_.first), pw = as_i(padding_.second);
  const int64_t dh = as_i(dilation_.first), dw = as_i(dilation_.second);
  for (uint64_t n = 0; n < s[0]; ++n)
    for (uint64_t c = 0; c < s[1]; ++c) {
      const float* plane = x + n * st[0] + c * st[1];
      for (int64_t i = 0; i < oh; ++i)
        for (int64_t j = 0; j < ow; ++j) {
          // Minus infinity loses to any greater value, and it remains when a window meets no input
          // cell: extent 1, padding 1, kernel 2 and dilation 2 look at positions -1 and 1, both
          // outside.
          float m = -std::numeric_limits<float>::infinity();
          for (int64_t a = 0; a < kh; ++a) {
            const int64_t r = i * sh + a * dh - ph;
            // Padding cells are skipped rather than read as zero, so they cannot beat negative
            // inputs. The test also has to precede the unsigned cast in the element address.
            if (r < 0 || r >= H) continue;
            for (int64_t b = 0; b < kw; ++b) {
              const int64_t col = j * sw + b * dw - pw;
              if (col < 0 || col >= W) continue;
              m = pool_max(m, plane[static_cast<uint64_t>(r) * st[2] + static_cast<uint64_t>(col) * st[3]]);
            }
          }
          *y++ = m;
        }
    }
}

}  // namespace murel
