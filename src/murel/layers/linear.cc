/*
 * Matrix products with float32, bf16 or 8-bit right operands, and the linear layer built on them.
 * matmul checks shapes and storage before calling the unchecked routines, which choose a kernel by
 * element type, shape and hardware. Linear checks its parameters in create and each input in
 * forward or forward_2d; both then go through run, which multiplies and adds the bias. The 8-bit
 * path quantizes its input into arena.sgemm_scratch(), the area also handed to the float32 kernel,
 * so nothing kept there survives the next product.
 */
#include "murel/layers/linear.h"

#include "murel/kernels/matvec_narrow.h"
#include "murel/kernels/sgemm.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(Linear);

namespace {

// A two-dimensional view without its data: rs and cs are the distances, in values, between
// neighbouring rows and neighbouring columns.
struct Matrix {
  uint64_t rows, cols;
  int64_t rs, cs;
};

Result<Matrix> as_matrix(const Tensor& t, const char* what) {
  if (t.ndim() < 2) {
    return Error::make(ErrorKind::Shape, "%s of matrix product has %llu dimension(s), needs 2", what,
                       static_cast<unsigned long long>(t.ndim()));
  }
  const auto s = t.shape();
  const auto st = t.strides();
  return Matrix{s[0], s[1], static_cast<int64_t>(st[0]), static_cast<int64_t>(st[1])};
}

// Tests the last element addressed, which is the furthest one. A 3 x 4 matrix with rs 4 and cs 1
// ends at 2 * 4 + 3 = 11 and so needs 12 values. An empty matrix returns first, because rows - 1
// or cols - 1 would wrap.
Status check_matrix_span(const Tensor& t, const Matrix& m, const char* what) {
  if (m.rows == 0 || m.cols == 0) return Status::Ok();
  const uint64_t last = (m.rows - 1) * static_cast<uint64_t>(m.rs) + (m.cols - 1) * static_cast<uint64_t>(m.cs);
  if (last >= t.len()) {
    return Error::make(ErrorKind::SliceRange, "%s of matrix product addresses element %llu of %llu", what,
                       static_cast<unsigned long long>(last), static_cast<unsigned long long>(t.len()));
  }
  return Status::Ok();
}

}  // namespace

// Only b may hold narrow values; a and c are addressed as floats. All checks are done before
// anything is written to c.
Status matmul(Arena& arena, const Tensor& a, const Tensor& b, Tensor& c) {
  MUREL_ASSIGN(const Matrix ma, as_matrix(a, "left operand"));
  MUREL_ASSIGN(const Matrix mb, as_matrix(b, "right operand"));
  MUREL_ASSIGN(const Matrix mc, as_matrix(c, "destination"));
  if (mb.rows != ma.cols || mc.rows != ma.rows || mc.cols != mb.cols) {
    return Error::make(ErrorKind::Shape, "matrix product of [%llu, %llu] and [%llu, %llu] into [%llu, %llu]",
                       static_cast<unsigned long long>(ma.rows), static_cast<unsigned long long>(ma.cols),
                       static_cast<unsigned long long>(mb.rows), static_cast<unsigned long long>(mb.cols),
                       static_cast<unsigned long long>(mc.rows), static_cast<unsigned long long>(mc.cols));
  }
  MUREL_TRY(check_matrix_span(a, ma, "left operand"));
  MUREL_TRY(check_matrix_span(c, mc, "destination"));
  if (!b.is_f32()) {
    // Narrow weights are measured by the bytes of their packed layout, not by strides, so
    // check_matrix_span does not apply to b here.
    MUREL_TRY(check_weight(b, "right operand"));
    // Only the column strides must be 1; gaps between rows are handled by passing rs on.
    if (ma.cs == 1 && mc.cs == 1) {
      matmul_narrow(arena, b.element_type(), b.data(), ma.rows, ma.cols, mb.cols, a.data(), ma.rs, c.data(), mc.rs);
      return Status::Ok();
    }
    // The narrow kernels read and write whole rows: strided ones go through one row of stack scratch.
    MUREL_ASSIGN(Tensor row_a, arena.stack.alloc({ma.cols}));
    MUREL_ASSIGN(Tensor row_c, arena.stack.alloc({mb.cols}));
    for (uint64_t i = 0; i < ma.rows; ++i) {
      for (uint64_t k = 0; k < ma.cols; ++k) row_a.data()[k] = a.data()[i * ma.rs + k * ma.cs];
      // The row strides are 0 because each call handles a single row.
      matmul_narrow(arena, b.element_type(), b.data(), 1, ma.cols, mb.cols, row_a.data(), 0, row_c.data(), 0);
      for (uint64_t j = 0; j < mb.cols; ++j) c.data()[i * mc.rs + j * mc.cs] = row_c.data()[j];
    }
    // Slots are given back in the reverse order of their allocation.
    row_c.release();
    row_a.release();
    return Status::Ok();
  }
  MUREL_TRY(check_matrix_span(b, mb, "right operand"));
  matmul_unchecked(arena, ma.rows, ma.cols, mb.cols, a.data(), ma.rs, ma.cs, b.data(), mb.rs, mb.cs, c.data(), mc.rs,
                   mc.cs);
  return Status::Ok();
}

// Checks nothing: shapes, strides and storage are the caller's responsibility. sgemm_many_rows
// takes no column stride for b, so sgemm_many_rows_suits is given csb and decides whether that
// path may be used; the other path also needs the scratch area.
void matmul_unchecked(const Arena& arena, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
                      int64_t csa, const float* b, int64_t rsb, int64_t csb, float* c, int64_t rsc,
                      int64_t csc) noexcept {
  const SimdLevel build = arena.hardware().sgemm();
  if (kernels::sgemm_many_rows_suits(m, k, n, csb)) {
    kernels::sgemm_many_rows(build, m, k, n, a, rsa, csa, b, rsb, c, rsc, csc);
    return;
  }
  kernels::sgemm(build, arena.sgemm_scratch(), m, k, n, a, rsa, csa, b, rsb, csb, c, rsc, csc);
}

// Multiplies m float rows by a packed narrow matrix of k inputs and n outputs. Rows of a and c
// must have unit column stride, and w must have passed check_weight, since no size is tested here.
void matmul_narrow(const Arena& arena, ElementType type, const void* w, uint64_t m, uint64_t k, uint64_t n,
                   const float* a, int64_t rsa, float* c, int64_t rsc) noexcept {
  if (type == ElementType::Bf16) {
    const kernels::MatvecBf16 run = kernels::matvec_bf16(arena.hardware().layers());
    // The bf16 kernel takes the float row directly, so this path needs no scratch.
    for (uint64_t i = 0; i < m; ++i) run(static_cast<const uint16_t*>(w), k, n, a + i * rsa, c + i * rsc);
    return;
  }
  const kernels::Q8Build build = kernels::q8_build(arena.hardware());
  const kernels::MatvecQ8 run = kernels::matvec_q8(build);
  if (m > 1) {
    // Many rows (a convolution's positions) are quantized in batches as wide as the scratch holds:
    // the rows function takes blocks eight at a time where one row may have only two. Row r's
    // blocks are the ones quantize gives it alone.
    const uint64_t row_bytes = kernels::q8_input_bytes(kQ8Block) * q8_blocks(k);
    // Whole rows that fit in the scratch together. If 5 fit and m is 12, batch is 5 and the loop
    // below runs with i0 = 0, 5 and 10, taking 5, 5 and 2 rows.
    const uint64_t fit = kernels::kSgemmScratchFloats * sizeof(float) / row_bytes;
    const uint64_t batch = fit < m ? fit : m;
    // A batch of one gains nothing, so it falls through to the row-by-row loop at the end.
    if (batch > 1) {
      const kernels::QuantizeQ8Rows quantize_rows = kernels::quantize_q8_rows(build);
      const kernels::Q8Input x = kernels::q8_input_in(arena.sgemm_scratch(), batch * q8_blocks(k) * kQ8Block);
      for (uint64_t i0 = 0; i0 < m; i0 += batch) {
        const uint64_t rows = m - i0 < batch ? m - i0 : batch;
        quantize_rows(a + i0 * rsa, rows, k, static_cast<uint64_t>(rsa), x);
        for (uint64_t r = 0; r < rows; ++r) {
          // r counts within the batch for the quantized input, while the output row counts from
          // the start of c, hence i0 + r.
          run(static_cast<const uint8_t*>(w), k, n, kernels::q8_input_row(x, k, r), c + (i0 + r) * rsc);
        }
      }
      return;
    }
  }
  const kernels::QuantizeQ8 quantize = kernels::quantize_q8(build);
  // Room for one row, refilled on each pass. check_weight has refused 8-bit weights whose input
  // row would not fit.
  const kernels::Q8Input x = kernels::q8_input_in(arena.sgemm_scratch(), k);
  for (uint64_t i = 0; i < m; ++i) {
    quantize(a + i * rsa, k, x);
    run(static_cast<const uint8_t*>(w), k, n, x, c + i * rsc);
  }
}

// Each row of a holds the inputs of g groups side by side, and each group has its own matrix,
// packed one after another in w. With g = 2, k = 3 and n = 4, group 1 reads values 3 to 5 of a row
// and writes outputs 4 to 7.
void matmul_narrow_groups(const Arena& arena, ElementType type, const void* w, uint64_t g, uint64_t m, uint64_t k,
                          uint64_t n, const float* a, int64_t rsa, float* c, int64_t rsc) noexcept {
  uint64_t one = 0;
  matrix_bytes(type, k, n, &one);  // checked with the weight
  const auto* tiles = static_cast<const uint8_t*>(w);
  // Each group is quantized into blocks of its own, so this is g times the blocks of k values, not
  // the blocks of one run of g * k values.
  const uint64_t blocks = g * q8_blocks(k);
  // Other element types, and 8-bit inputs too large to be held for all groups at once, go group by
  // group; the scratch then needs to hold only one group's input at a time.
  if (type != ElementType::Q8 || kernels::q8_input_bytes(blocks * kQ8Block) > kernels::kSgemmScratchFloats * sizeof(float)) {
    for (uint64_t j = 0; j < g; ++j) matmul_narrow(arena, type, tiles + j * one, m, k, n, a + j * k, rsa, c + j * n, rsc);
    return;
  }
  const kernels::Q8Build build = kernels::q8_build(arena.hardware());
  const kernels::MatvecQ8Groups run = kernels::matvec_q8_groups(build);
  const kernels::QuantizeQ8Rows quantize = kernels::quantize_q8_rows(build);
  const kernels::Q8Input x = kernels::q8_input_in(arena.sgemm_scratch(), blocks * kQ8Block);
  for (uint64_t i = 0; i < m; ++i) {
    // One row of a is presented as g rows of k values lying k apart, which gives every group
    // separate blocks.
    quantize(a + i * rsa, g, k, k, x);
    run(tiles, g, k, n, x, c + i * rsc);
  }
}

// The storage test behind the unchecked products. float32 weights are tested through their
// strides, narrow ones through their packed size, where a third, leading extent counts groups of
// equal matrices.
Status check_weight(const Tensor& w, const char* what) {
  if (w.is_f32()) return check_span(w, what);
  const uint64_t groups = w.ndim() == 3 ? w.dim(0) : 1;
  uint64_t one = 0;
  uint64_t bytes = 0;
  // The rank is tested first, so the extents are used only for 2 or 3 dimensions. len() counts
  // four-byte units here: 240 packed bytes need a len() of at least 60.
  if (w.ndim() < 2 || w.ndim() > 3 || !matrix_bytes(w.element_type(), w.dim(-2), w.dim(-1), &one) ||
      !checked_mul(one, groups, &bytes) || bytes / 4 > w.len()) {
    return Error::make(ErrorKind::SliceRange, "%s of %s values does not hold its %llu-dimensional layout", what,
                       element_type_name(w.element_type()), static_cast<unsigned long long>(w.ndim()));
  }
  // matmul_narrow quantizes a whole input row into the scratch and has no way to report failure,
  // so the limit has to be enforced here.
  if (w.element_type() == ElementType::Q8 &&
      kernels::q8_input_bytes(w.dim(-2)) > kernels::kSgemmScratchFloats * sizeof(float)) {
    return Error::make(ErrorKind::Unsupported, "%s: %llu inputs are too many for 8-bit weights", what,
                       static_cast<unsigned long long>(w.dim(-2)));
  }
  return Status::Ok();
}

// Accepts a right operand of any element type, laid out as [inputs, outputs]. Rows of a and c must
// have unit column stride, as the narrow path has no parameter for another.
void matmul_unchecked(const Arena& arena, uint64_t m, const float* a, int64_t rsa, const Tensor& b, float* c,
                      int64_t rsc) noexcept {
  if (!b.is_f32()) {
    matmul_narrow(arena, b.element_type(), b.data(), m, b.dim(0), b.dim(1), a, rsa, c, rsc);
    return;
  }
  // The last two of the four strides belong to the rows and columns of b.
  const uint64_t* st = b.strides4();
  matmul_unchecked(arena, m, b.dim(0), b.dim(1), a, rsa, 1, b.data(), static_cast<int64_t>(st[2]),
                   static_cast<int64_t>(st[3]), c, rsc, 1);
}

Result<Linear> Linear::create(const LinearParams& params) {
  if (params.weight.ndim() != 2) {
    return Error::make(ErrorKind::Invalid, "linear weight has %llu dimensions, expected 2",
                       static_cast<unsigned long long>(params.weight.ndim()));
  }
  // The sizes come from the weight itself, so the size comparison in the other overload cannot
  // fail; its storage and bias checks still matter.
  return create(params, params.weight.dim(0), params.weight.dim(1));
}

Result<Linear> Linear::create(const LinearParams& params, uint64_t in_features, uint64_t out_features) {
  const Tensor& w = params.weight;
  if (w.ndim() != 2 || w.dim(0) != in_features || w.dim(1) != out_features) {
    return Error::make(ErrorKind::Invalid, "linear weight of shape [%llu, %llu] does not fit %llu inputs and %llu outputs",
                       static_cast<unsigned long long>(w.ndim() >= 2 ? w.dim(-2) : 1),
                       static_cast<unsigned long long>(w.dim(-1)), static_cast<unsigned long long>(in_features),
                       static_cast<unsigned long long>(out_features));
  }
  MUREL_TRY(check_weight(w, "linear weight"));
  Linear l;
  // Weight and bias are borrowed, so the storage behind params must outlive the layer.
  l.weight_ = w.borrow();
  l.in_features_ = in_features;
  l.out_features_ = out_features;
  if (params.bias) {
    const Tensor& b = *params.bias;
    // Compared by count only; the bias may be strided, which run allows for.
    if (b.numel() != out_features) {
      return Error::make(ErrorKind::Invalid, "linear bias of %llu elements for %llu outputs",
                         static_cast<unsigned long long>(b.numel()), static_cast<unsigned long long>(out_features));
    }
    MUREL_TRY(check_span(b, "linear bias"));
    l.bias_ = b.borrow();
  }
  return l;
}

// Treats all leading extents as rows of one matrix. With 8 inputs and 3 outputs, an input of [2,
// 5, 8] becomes 10 rows, and the [10, 3] result is relabelled [2, 5, 3].
Result<Tensor> Linear::forward(Arena& arena, Tensor input) const {
  const uint64_t nd = input.ndim();
  if (nd < 2) return Error::make(ErrorKind::Shape, "1-dimensional inputs are not supported");
  if (input.dim(-1) != in_features_) {
    return Error::make(ErrorKind::Shape, "linear input width %llu, layer expects %llu",
                       static_cast<unsigned long long>(input.dim(-1)), static_cast<unsigned long long>(in_features_));
  }
  uint64_t shape[4] = {1, 1, 1, 1};
  uint64_t rows = 1;
  for (uint64_t i = 0; i + 1 < nd; ++i) {
    // Extents are placed at the end of the four: for [2, 5, 8], shape becomes {1, 2, 5, 3} once
    // the output width is set.
    shape[4 - nd + i] = input.shape()[i];
    rows *= input.shape()[i];
  }
  shape[3] = out_features_;
  // run() reads rows of unit column stride: a 2-D input's rows as they lie, a contiguous input as
  // one matrix, anything else gathered once into the stack.
  Tensor copy;
  const float* x = input.data();
  int64_t rsx = static_cast<int64_t>(in_features_);
  if ((nd == 2 && input.strides()[1] == 1) || input.is_contiguous()) {
    MUREL_TRY(check_span(input, "linear input"));
    // Rows of a 2-D input may have gaps between them, so its own row stride is used. In the other
    // cases the rows are tight and in_features_ stands.
    if (nd == 2) rsx = static_cast<int64_t>(input.strides()[0]);
  } else {
    MUREL_ASSIGN(copy, arena.stack.alloc(input.shape()));
    MUREL_TRY(copy_from(copy, input));
    x = copy.data();
  }
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({rows, out_features_}));
  // With no rows the product is skipped, but an empty tensor of the right shape is still returned.
  if (rows != 0) run(arena, x, rsx, rows, out.data(), static_cast<int64_t>(out_features_));
  if (nd > 2) {
    // Only the labels change: the values already lie in row-major order.
    uint64_t strides[4];
    row_major_strides(shape, strides);
    out.set_layout(nd, shape, strides, out.len());
  }
  copy.release();
  input.release();
  return out;
}

// Expects checked arguments and unit column stride in x and y. The product fills y first and the
// bias is added to it in a second pass.
void Linear::run(const Arena& arena, const float* x, int64_t rsx, uint64_t rows, float* y, int64_t rsy) const noexcept {
  matmul_unchecked(arena, rows, x, rsx, weight_, y, rsy);
  if (!bias_) return;
  const float* b = bias_->data();
  // The stride of the innermost extent, which steps through the bias values.
  const int64_t bs = static_cast<int64_t>(bias_->strides()[bias_->ndim() - 1]);
  for (uint64_t i = 0; i < rows; ++i, y += rsy)
    for (uint64_t j = 0; j < out_features_; ++j) y[j] += b[static_cast<int64_t>(j) * bs];
}

// Like forward, but for 2-D inputs only and into a tensor the caller provides, whose shape must
// already match. Nothing is taken from the heap region.
Status Linear::forward_2d(Arena& arena, Tensor input, Tensor& out) const {
  if (input.ndim() != 2) {
    return Error::make(ErrorKind::Shape, "%llu-dimensional inputs are not supported",
                       static_cast<unsigned long long>(input.ndim()));
  }
  const uint64_t rows = input.dim(0);
  if (input.dim(1) != in_features_ || out.ndim() != 2 || out.dim(0) != rows || out.dim(1) != out_features_) {
    return Error::make(ErrorKind::Shape, "linear layer of %llu inputs and %llu outputs from [%llu, %llu] into "
                       "%llu-dimensional [%llu, %llu]", static_cast<unsigned long long>(in_features_),
                       static_cast<unsigned long long>(out_features_), static_cast<unsigned long long>(rows),
                       static_cast<unsigned long long>(input.dim(1)), static_cast<unsigned long long>(out.ndim()),
                       static_cast<unsigned long long>(out.dim(0)), static_cast<unsigned long long>(out.dim(-1)));
  }
  MUREL_TRY(check_span(input, "linear input"));
  MUREL_TRY(check_span(out, "linear output"));
  if (rows == 0) return Status::Ok();
  // Rows of unit column stride are read and written in place; others go through the stack.
  Tensor x_copy, y_rows;
  const float* x = input.data();
  int64_t rsx = static_cast<int64_t>(input.strides()[0]);
  // Only a column stride other than 1 forces a copy; a gap between rows is covered by rsx.
  if (input.strides()[1] != 1) {
    MUREL_ASSIGN(x_copy, arena.stack.alloc({rows, in_features_}));
    MUREL_TRY(copy_from(x_copy, input));
    x = x_copy.data();
    rsx = static_cast<int64_t>(in_features_);
  }
  float* y = out.data();
  int64_t rsy = static_cast<int64_t>(out.strides()[0]);
  if (out.strides()[1] != 1) {
    // Not filled from out, because run writes every value before adding the bias.
    MUREL_ASSIGN(y_rows, arena.stack.alloc({rows, out_features_}));
    y = y_rows.data();
    rsy = static_cast<int64_t>(out_features_);
  }
  run(arena, x, rsx, rows, y, rsy);
  // A null pointer means that run wrote into out directly. Otherwise the tight rows are spread
  // back over the strides of out, before their slot is released.
  if (y_rows.data() != nullptr) MUREL_TRY(copy_from(out, y_rows));
  y_rows.release();
  x_copy.release();
  input.release();
  return Status::Ok();
}

}  // namespace murel
