/*
 * Computes a one-dimensional convolution as a matrix product. conv1d_im2col lays each window of
 * the signal out as a column, and the weight, which keeps all taps of an output channel in one
 * row, multiplies that matrix. create settles the geometry and the overflow checks that later
 * arithmetic leans on; forward derives the output length once and runs forward_sample per sample,
 * which handles groups and bias. Results come from the heap arena, while the column matrices are
 * stack arena scratch released after their product.
 */
#include "murel/layers/conv1d.h"

#include <cstring>

#include "murel/checked.h"
#include "murel/layers/linear.h"
#include "murel/layers/vector_param.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(Conv1d);

namespace {

using ull = unsigned long long;

// A borrowed [C, L] view of sample n of an [N, C, L] tensor, keeping its strides.
Result<Tensor> sample_view(const Tensor& input, uint64_t n) {
  const int64_t i = static_cast<int64_t>(n);
  MUREL_ASSIGN(Tensor v, input.view({{i, i + 1}, kAll, kAll}));
  const uint64_t* s = v.shape4();
  const uint64_t* st = v.strides4();
  // The view is [1, C, L], with C and L in the last two of the four slots. Relabelling it as rank
  // 2 drops the sample axis without moving data, and the strides carry over so that a
  // non-contiguous input is still read correctly.
  const uint64_t shape[4] = {1, 1, s[2], s[3]};
  const uint64_t strides[4] = {st[0], st[1], st[2], st[3]};
  v.set_layout(2, shape, strides, v.len());
  return v;
}

}  // namespace

Result<Conv1d> Conv1d::create(const Conv1dParams& params, const Conv1dConfig& config) {
  const Conv1dConfig& c = config;
  if (c.kernel_size == 0 || c.stride == 0 || c.groups == 0) {
    return Error::make(ErrorKind::Invalid, "Conv1D kernel size %llu, stride %llu and groups %llu must be non-zero",
                       ull(c.kernel_size), ull(c.stride), ull(c.groups));
  }
  // The ungrouped path in forward_sample does not look at groups, so a larger count would be
  // silently ignored there.
  if (!c.grouped && c.groups != 1) {
    return Error::make(ErrorKind::Invalid, "Conv1D with %llu groups needs the grouped path", ull(c.groups));
  }
  if (c.in_channels % c.groups != 0 || c.out_channels % c.groups != 0) {
    return Error::make(ErrorKind::Invalid, "Conv1D channels %llu -> %llu do not split into %llu groups",
                       ull(c.in_channels), ull(c.out_channels), ull(c.groups));
  }
  // cols is the weight's width: 6 input channels in 2 groups with a kernel of 3 give 9. reach and
  // two_p are computed just to prove that they fit, so output_length can multiply the same terms
  // unchecked. kernel_size − 1 cannot wrap because zero was refused above.
  uint64_t cols = 0, reach = 0, two_p = 0;
  if (!checked_mul(c.in_channels / c.groups, c.kernel_size, &cols) ||
      !checked_mul(c.dilation, c.kernel_size - 1, &reach) || !checked_add(reach, 1, &reach) ||
      !checked_mul(c.padding, 2, &two_p)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv1D geometry overflows 64-bit arithmetic");
  }
  const Tensor& w = params.weight;
  if (w.ndim() != 2 || w.dim(0) != c.out_channels || w.dim(1) != cols) {
    return Error::make(ErrorKind::Invalid, "Conv1D weight of %llu dimensions [.., %llu, %llu] does not fit [%llu, %llu]",
                       ull(w.ndim()), ull(w.ndim() >= 2 ? w.dim(-2) : 1), ull(w.dim(-1)), ull(c.out_channels),
                       ull(cols));
  }
  MUREL_TRY(check_span(w, "Conv1D weight"));
  Conv1d layer;
  layer.weight_ = w.borrow();
  if (params.bias) {
    MUREL_TRY(check_vector_param(*params.bias, c.out_channels, "Conv1D bias"));
    layer.bias_ = params.bias->borrow();
  }
  layer.config_ = c;
  return layer;
}

Result<uint64_t> Conv1d::output_length(uint64_t length) const {
  const Conv1dConfig& c = config_;
  uint64_t padded = 0;
  if (!checked_add(length, 2 * c.padding, &padded)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv1D padded length overflows");
  }
  const uint64_t reach = c.dilation * (c.kernel_size - 1) + 1;
  if (padded < reach) {
    return Error::make(ErrorKind::Shape, "Conv1D input of length %llu (padded %llu) is shorter than the dilated kernel (%llu)",
                       ull(length), ull(padded), ull(reach));
  }
  // The division rounds down, so a last partial stride is dropped. Length 10, padding 1, kernel 3,
  // dilation 2 and stride 2 give padded 12 and reach 5, hence 7 / 2 + 1 = 4 positions. The test
  // above keeps padded − reach from wrapping.
  return (padded - reach) / c.stride + 1;
}

Result<Tensor> conv1d_im2col(Arena& arena, Tensor input, uint64_t kernel_size, uint64_t stride, uint64_t padding,
                             uint64_t dilation, uint64_t l_out) {
  if (input.ndim() != 2) {
    return Error::make(ErrorKind::Shape, "Conv1D im2col input has %llu dimensions, expected 2", ull(input.ndim()));
  }
  MUREL_TRY(check_span(input, "Conv1D input"));
  const uint64_t C = input.dim(0), L = input.dim(1);
  const uint64_t rs = input.strides4()[2], cs = input.strides4()[3];
  uint64_t rows = 0;
  if (!checked_mul(C, kernel_size, &rows)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv1D im2col rows overflow");
  }
  MUREL_ASSIGN(Tensor cols, arena.stack.alloc_2d(rows, l_out));
  const float* x = input.data();
  float* out = cols.data();
  for (uint64_t c = 0; c < C; ++c) {
    const float* row = x + c * rs;
    // Output row c * kernel_size + j holds tap j of channel c, which must match the order of the
    // weight's columns. For the signal 1 2 3 4 with kernel 2, padding 1, stride 1 and dilation 1,
    // the two rows are 0 1 2 3 4 and 1 2 3 4 0.
    for (uint64_t j = 0; j < kernel_size; ++j, out += l_out) {
      for (uint64_t t = 0; t < l_out; ++t) {
        // Unsigned positions: taps before the signal compare below the padding.
        const uint64_t pos = t * stride + j * dilation;
        out[t] = (pos >= padding && pos - padding < L) ? row[(pos - padding) * cs] : 0.0f;
      }
    }
  }
  input.release();
  return cols;
}

Result<Tensor> Conv1d::forward_sample(Arena& arena, Tensor input, uint64_t l_out) const {
  const Conv1dConfig& c = config_;
  if (input.ndim() != 2 || input.dim(0) != c.in_channels) {
    return Error::make(ErrorKind::Shape, "Conv1D sample of %llu dimensions with %llu channels, layer expects [%llu, L]",
                       ull(input.ndim()), ull(input.dim(input.ndim() >= 2 ? -2 : -1)), ull(c.in_channels));
  }
  const uint64_t O = c.out_channels;
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({O, l_out}));
  if (!c.grouped) {
    MUREL_ASSIGN(Tensor cols,
                 conv1d_im2col(arena, std::move(input), c.kernel_size, c.stride, c.padding, c.dilation, l_out));
    MUREL_TRY(matmul(arena, weight_, cols, out));
    cols.release();
  } else {
    const int64_t cg = static_cast<int64_t>(c.in_channels / c.groups);
    const int64_t og = static_cast<int64_t>(O / c.groups);
    // Group g pairs its own slice of input channels with its own weight rows and fills the
    // matching output rows. With 4 inputs, 6 outputs and 2 groups, counting from zero, group 1
    // reads channels 2 and 3, uses weight rows 3 to 5 and writes from offset 3 * l_out. The
    // weight's columns already span just one group's channels, so they are not sliced.
    for (int64_t g = 0; g < static_cast<int64_t>(c.groups); ++g) {
      MUREL_ASSIGN(Tensor rows, input.view({{g * cg, (g + 1) * cg}, kAll}));
      MUREL_ASSIGN(Tensor cols,
                   conv1d_im2col(arena, std::move(rows), c.kernel_size, c.stride, c.padding, c.dilation, l_out));
      MUREL_ASSIGN(const Tensor w, weight_.view({{g * og, (g + 1) * og}, kAll}));
      MUREL_ASSIGN(Tensor scratch, arena.stack.alloc_2d(static_cast<uint64_t>(og), l_out));
      MUREL_TRY(matmul(arena, w, cols, scratch));
      float* dst = out.data() + static_cast<uint64_t>(g * og) * l_out;
      std::memcpy(dst, scratch.data(), static_cast<uint64_t>(og) * l_out * sizeof(float));
      scratch.release();
      cols.release();
    }
  }
  if (bias_) {
    const float* b = bias_->data();
    const uint64_t bs = vector_stride(*bias_);
    float* y = out.data();
    for (uint64_t o = 0; o < O; ++o, y += l_out) {
      const float v = b[o * bs];
      for (uint64_t t = 0; t < l_out; ++t) y[t] += v;
    }
  }
  input.release();
  return out;
}

Result<Tensor> Conv1d::forward(Arena& arena, Tensor input) const {
  const uint64_t nd = input.ndim();
  if (nd != 2 && nd != 3) return Error::make(ErrorKind::Shape, "Conv1D only works for 2D and 3D inputs");
  MUREL_ASSIGN(const uint64_t l_out, output_length(input.dim(-1)));
  if (nd == 2) return forward_sample(arena, std::move(input), l_out);

  const uint64_t N = input.dim(0), O = config_.out_channels;
  // A single sample needs no gathering: its [O, l_out] result is relabelled [1, O, l_out] and
  // returned, which saves a second allocation and a copy.
  if (N == 1) {
    MUREL_ASSIGN(Tensor sample, sample_view(input, 0));
    MUREL_ASSIGN(Tensor out, forward_sample(arena, std::move(sample), l_out));
    const uint64_t shape[4] = {1, 1, O, l_out};
    uint64_t strides[4];
    row_major_strides(shape, strides);
    out.set_layout(3, shape, strides, out.len());
    input.release();
    return out;
  }
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({N, O, l_out}));
  const uint64_t per_sample = O * l_out;
  for (uint64_t n = 0; n < N; ++n) {
    MUREL_ASSIGN(Tensor sample, sample_view(input, n));
    MUREL_ASSIGN(Tensor r, forward_sample(arena, std::move(sample), l_out));
    if (r.numel() != per_sample) {
      return Error::make(ErrorKind::Internal, "Conv1D sample result of %llu elements, expected %llu", ull(r.numel()),
                         ull(per_sample));
    }
    std::memcpy(out.data() + n * per_sample, r.data(), per_sample * sizeof(float));
    // Given back before the next sample runs, so that per-sample results do not pile up in the
    // heap arena.
    r.release();
  }
  input.release();
  return out;
}

}  // namespace murel
