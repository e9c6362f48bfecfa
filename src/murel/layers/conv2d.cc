/*
 * Validates a convolution layer's configuration and weight, prepares the extra data a narrow
 * weight needs, and runs the dense kind. create borrows the float32 or narrow weight; for a narrow
 * one it also builds the dequantized copy and, for 8-bit blocks, the sums the direct product
 * reads. A planned pass calls plan_dense first, sizes its buffer with dense_cols_floats, then
 * calls run_dense_unchecked, which repeats none of the checks. That pass lays the windows out as
 * columns, multiplies them by the weight and adds the bias last.
 */
#include "murel/layers/conv2d.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>

#include "murel/checked.h"
#include "murel/kernels/matvec_narrow.h"
#include "murel/layers/conv2d/im2col.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(Conv2d);

namespace {

const char* kind_name(Conv2dKind k) {
  switch (k) {
    case Conv2dKind::Dense:
      return "Dense";
    case Conv2dKind::Grouped:
      return "Grouped";
    case Conv2dKind::Depthwise:
      return "Depthwise";
  }
  return "unknown";
}

// The order matters: the zero tests come before the modulus by groups and before kernel - 1, which
// would wrap for a zero kernel.
Status check_config(const Conv2dConfig& c) {
  if (c.kernel.h == 0 || c.kernel.w == 0) {
    return Error::make(ErrorKind::Invalid, "Conv2D kernel must be at least 1x1, got %" PRIu64 "x%" PRIu64,
                       c.kernel.h, c.kernel.w);
  }
  if (c.stride.h == 0 || c.stride.w == 0) {
    return Error::make(ErrorKind::Invalid, "Conv2D stride must be at least 1, got (%" PRIu64 ", %" PRIu64 ")",
                       c.stride.h, c.stride.w);
  }
  if (c.dilation.h == 0 || c.dilation.w == 0) {
    return Error::make(ErrorKind::Invalid, "Conv2D dilation must be at least 1, got (%" PRIu64 ", %" PRIu64 ")",
                       c.dilation.h, c.dilation.w);
  }
  if (c.in_channels == 0 || c.out_channels == 0) {
    return Error::make(ErrorKind::Invalid, "Conv2D needs at least one channel, got %" PRIu64 " in and %" PRIu64 " out",
                       c.in_channels, c.out_channels);
  }
  if (c.groups == 0) return Error::make(ErrorKind::Invalid, "Conv2D groups must be at least 1");
  if (c.in_channels % c.groups != 0 || c.out_channels % c.groups != 0) {
    return Error::make(ErrorKind::Invalid,
                       "Conv2D channels (%" PRIu64 " in, %" PRIu64 " out) are not divisible by %" PRIu64 " groups",
                       c.in_channels, c.out_channels, c.groups);
  }
  if (c.kind == Conv2dKind::Dense && c.groups != 1) {
    return Error::make(ErrorKind::Invalid, "Dense Conv2D needs 1 group, got %" PRIu64, c.groups);
  }
  if (c.kind == Conv2dKind::Depthwise && c.groups != c.in_channels) {
    return Error::make(ErrorKind::Invalid, "Depthwise Conv2D needs groups equal to its %" PRIu64 " input channels, got %" PRIu64,
                       c.in_channels, c.groups);
  }
  // An enum over uint8_t can hold a value outside its named constants, so the kind is tested by
  // value as well.
  if (c.kind != Conv2dKind::Dense && c.kind != Conv2dKind::Grouped && c.kind != Conv2dKind::Depthwise) {
    return Error::make(ErrorKind::Invalid, "Conv2D kind %u is unknown", static_cast<unsigned>(c.kind));
  }
  // The reach of the dilated kernel and the padded extent must fit 64-bit arithmetic.
  uint64_t t;
  // output_extent later computes d * (k - 1) + 1 and 2 * p with plain arithmetic because of this
  // test. The products themselves are dropped; t is only a place to put them.
  if (!checked_mul(c.kernel.h - 1, c.dilation.h, &t) || !checked_add(t, 1, &t) ||
      !checked_mul(c.kernel.w - 1, c.dilation.w, &t) || !checked_add(t, 1, &t) ||
      !checked_mul(c.padding.h, 2, &t) || !checked_mul(c.padding.w, 2, &t)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2D kernel, dilation or padding overflows 64-bit arithmetic");
  }
  return Status::Ok();
}

// Element k of t in row-major order of its shape.
float element(const Tensor& t, uint64_t k) {
  const uint64_t* s = t.shape4();
  const uint64_t* st = t.strides4();
  uint64_t off = 0;
  // Peels indices off from the innermost dimension outwards. In a [2, 3] tensor, k = 4 gives
  // column 4 % 3 = 1, then k = 1 gives row 1, so the offset is one column stride plus one row
  // stride.
  for (int d = 3; d >= 0; --d) {
    off += (k % s[d]) * st[d];
    k /= s[d];
  }
  return t.data()[off];
}

}  // namespace

// A null kernel from conv_q8 means this build has no direct 8-bit product; narrow_conv_product
// calls the same pointer without testing it.
bool narrow_conv_direct(const Arena& arena, const Tensor& w) {
  return w.element_type() == ElementType::Q8 && kernels::conv_q8(kernels::q8_build(arena.hardware())) != nullptr;
}

uint64_t narrow_conv_scratch(uint64_t k, uint64_t m, uint64_t n) {
  // The larger of the two ways' needs, and room to align the start to 64 bytes.
  const uint64_t columns = k * n, direct = (kernels::conv_q8_scratch_bytes(k, m) + 3) / 4;
  // Byte needs are rounded up to whole floats, so 10 bytes count as 3. The 16 extra floats are 64
  // bytes, more than the alignment step in narrow_conv_product can skip.
  return (columns > direct ? columns : direct) + 16;
}

void narrow_conv_product(const Arena& arena, const Conv2d& layer, uint64_t m, uint64_t k, uint64_t n, const float* b,
                         float* c, float* scratch, const float* bias, const float* norm, bool relu) noexcept {
  // Rounds the address up to a multiple of 64: 100 becomes 128, and 128 stays. The caller's buffer
  // must include the padding narrow_conv_scratch adds, or the kernel would run past its end.
  scratch = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(scratch) + 63) & ~uintptr_t{63});
  const kernels::ConvQ8 product = kernels::conv_q8(kernels::q8_build(arena.hardware()));
  product(reinterpret_cast<const uint8_t*>(layer.weight().data()), layer.q8_weight_sums(), k, m, n, b, c, scratch, bias,
          norm, relu);
}

void quantized_columns(const Arena& arena, const float* b, uint64_t k, uint64_t n, float* out) noexcept {
  kernels::quantize_q8_columns(kernels::q8_build(arena.hardware()))(b, k, n, out);
}

void dequantized_product(const Arena& arena, const Tensor& w, const float* dequantized, uint64_t m, uint64_t k,
                         uint64_t n, const float* b, float* c, float* scratch) noexcept {
  // Only 8-bit weights have their input quantized and multiplied back; for other narrow weights b
  // is used as it came and scratch stays untouched.
  if (w.element_type() == ElementType::Q8) {
    quantized_columns(arena, b, k, n, scratch);
    b = scratch;
  }
  // create stored the dequantized values as [m, k], the reverse of the narrow weight's own [k, m],
  // so the row stride is k and no transposition is needed here.
  matmul_unchecked(arena, m, k, n, dequantized, static_cast<int64_t>(k), 1, b, static_cast<int64_t>(n), 1, c,
                   static_cast<int64_t>(n), 1);
}

Result<Conv2d> Conv2d::create(const Conv2dConfig& config, const Conv2dParams& params) {
  MUREL_TRY(check_config(config));
  uint64_t cols;
  // The division is exact, since check_config refused any remainder. With 64 input channels, 4
  // groups and a 3x3 kernel, each filter has 16 * 9 = 144 values.
  if (!checked_mul(config.in_channels / config.groups, config.kernel.h, &cols) ||
      !checked_mul(cols, config.kernel.w, &cols)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2D weight extent overflows 64-bit arithmetic");
  }
  const Tensor& w = params.weight;
  if (!w.is_f32()) {
    // A narrow weight is the product's [cols, out_channels] matrix; only a dense layer has one.
    if (config.kind != Conv2dKind::Dense) {
      return Error::make(ErrorKind::Invalid, "%s Conv2D weight holds %s values; only a dense layer's may be narrower "
                         "than float32", kind_name(config.kind), element_type_name(w.element_type()));
    }
    // The extents are the reverse of the float32 layout. For 3 input channels, a 3x3 kernel and 16
    // outputs, a narrow weight is [27, 16] and a float32 one [16, 27].
    if (w.ndim() != 2 || w.dim(0) != cols || w.dim(1) != config.out_channels) {
      return Error::make(ErrorKind::Invalid,
                         "Dense Conv2D weight of %s values and shape [%" PRIu64 ", %" PRIu64 "] does not fit [%" PRIu64
                         ", %" PRIu64 "]", element_type_name(w.element_type()), w.ndim() >= 2 ? w.dim(-2) : 1,
                         w.dim(-1), cols, config.out_channels);
    }
    MUREL_TRY(check_weight(w, "Conv2D weight"));
  } else if (w.ndim() != 2) {
    return Error::make(ErrorKind::Invalid, "%s Conv2D weight has %" PRIu64 " dimensions, expected 2",
                       kind_name(config.kind), w.ndim());
  }
  if (w.is_f32() && (w.dim(0) != config.out_channels || w.dim(1) != cols)) {
    return Error::make(ErrorKind::Invalid,
                       "%s Conv2D weight of shape [%" PRIu64 ", %" PRIu64 "] does not fit [%" PRIu64 ", %" PRIu64 "]",
                       kind_name(config.kind), w.dim(0), w.dim(1), config.out_channels, cols);
  }
  if (w.is_f32()) MUREL_TRY(check_span(w, "Conv2D weight"));
  // The direct kernels and the per-channel path read each filter as one flat row.
  if (config.kind == Conv2dKind::Depthwise && !w.is_contiguous()) {
    return Error::make(ErrorKind::Invalid, "Depthwise Conv2D weight must be contiguous");
  }
  Conv2d layer;
  if (!w.is_f32()) {
    // The product of the levels without the 8-bit kernel runs on these values (see narrow_conv_direct).
    const uint64_t m = config.out_channels;
    // create is given no arena and so cannot ask narrow_conv_direct which product will run; the
    // copy is made for every narrow weight. The nothrow form turns a failed allocation into a
    // returned error.
    layer.dequantized_.reset(new (std::nothrow) float[m * cols]);
    if (!layer.dequantized_) return Error::make(ErrorKind::OutOfMemory, "out of memory dequantizing a Conv2D weight");
    const auto* bytes = reinterpret_cast<const uint8_t*>(w.data());
    for (uint64_t i = 0; i < cols; ++i)
      for (uint64_t o = 0; o < m; ++o) {
        float v;
        // A Bf16 value is the upper half of a float32, so shifting it left by 16 bits restores it
        // exactly: 0x3F80 becomes 0x3F800000, which is 1.0. memcpy avoids misaligned reads and
        // type punning.
        if (w.element_type() == ElementType::Bf16) {
          uint16_t h;
          std::memcpy(&h, bytes + 2 * (i * m + o), 2);
          const uint32_t bits = uint32_t{h} << 16;
          std::memcpy(&v, &bits, 4);
        } else {
          // Tiles run along the reduction first: each group of kQ8Columns outputs owns
          // q8_blocks(cols) tiles in a row, one per kQ8Block inputs. The scales follow the tile's
          // quants, one float per output column.
          const uint8_t* tile = bytes + ((o / kQ8Columns) * q8_blocks(cols) + i / kQ8Block) * kQ8TileBytes;
          float scale;
          std::memcpy(&scale, tile + kQ8TileQuants + 4 * (o % kQ8Columns), 4);
          // Inside a tile, four consecutive inputs of one output sit side by side, and each group
          // of four inputs takes 64 bytes. Input 6 and output 2 of a tile are at 1 * 64 + 2 * 4 +
          // 2 = 74.
          const uint8_t q = tile[((i % kQ8Block) / 4) * 64 + (o % kQ8Columns) * 4 + i % 4];
          // The stored byte is signed: 0xFF stands for -1, and without the inner cast it would
          // scale as 255.
          v = scale * static_cast<float>(static_cast<int8_t>(q));
        }
        // Writing at o * cols + i transposes the values, giving one contiguous row per output
        // channel.
        layer.dequantized_[o * cols + i] = v;
      }
    if (w.element_type() == ElementType::Q8) {
      // The direct product's block sums, once for every call.
      layer.q8_sums_.reset(new (std::nothrow) int32_t[kernels::conv_q8_weight_sum_count(cols, m)]);
      if (!layer.q8_sums_) return Error::make(ErrorKind::OutOfMemory, "out of memory summing a Conv2D weight");
      kernels::conv_q8_weight_sums(bytes, cols, m, layer.q8_sums_.get());
    }
  }
  // The weight and bias are only borrowed, whereas the dequantized values and block sums belong to
  // the layer.
  layer.weight_ = w.borrow();
  layer.config_ = config;
  if (params.bias) {
    MUREL_TRY(check_span(*params.bias, "Conv2D bias"));
    layer.bias_ = params.bias->borrow();
  }
  return layer;
}

Result<uint64_t> Conv2d::output_extent(uint64_t extent, bool height) const {
  const uint64_t k = height ? config_.kernel.h : config_.kernel.w;
  const uint64_t d = height ? config_.dilation.h : config_.dilation.w;
  const uint64_t p = height ? config_.padding.h : config_.padding.w;
  const uint64_t s = height ? config_.stride.h : config_.stride.w;
  const uint64_t reach = d * (k - 1) + 1;  // fits: checked at construction
  uint64_t padded;
  if (!checked_add(extent, 2 * p, &padded)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2D padded input extent overflows 64-bit arithmetic");
  }
  // This test also keeps the unsigned subtraction below from wrapping to a huge extent.
  if (padded < reach) {
    return Error::make(ErrorKind::Shape,
                       "Conv2D input %s %" PRIu64 " with padding %" PRIu64 " is smaller than the dilated kernel's %" PRIu64,
                       height ? "height" : "width", extent, p, reach);
  }
  // The division rounds down, so trailing positions that do not fill a whole stride are left out.
  // Extent 224 with padding 1, kernel 3 and stride 2 gives (226 - 3) / 2 + 1 = 112.
  return (padded - reach) / s + 1;
}

void Conv2d::add_bias(float* out, uint64_t plane, bool relu) const {
  // A bias shorter than the output channels covers only its own channels.
  const uint64_t n = !bias_ ? 0 : bias_->numel() < config_.out_channels ? bias_->numel() : config_.out_channels;
  // A contiguous bias (every record's) is read in place, without index arithmetic per channel.
  const float* flat = n && bias_->is_contiguous() ? bias_->data() : nullptr;
  // Without a bias n is 0, so the loop never touches the empty optional.
  for (uint64_t o = 0; o < n; ++o) {
    const float b = flat ? flat[o] : element(*bias_, o);
    float* row = out + o * plane;
    if (relu) {
      for (uint64_t q = 0; q < plane; ++q) {
        // The comparison is written so that a NaN sum fails it and becomes zero, as does -0.0.
        const float v = row[q] + b;
        row[q] = v > 0.0f ? v : 0.0f;
      }
    } else {
      for (uint64_t q = 0; q < plane; ++q) row[q] += b;
    }
  }
  // Channels past the end of the bias get no addition but still need the clamp. With 8 outputs and
  // a bias of 6, this covers the last 2 planes; without a bias it covers the whole output.
  if (relu) relu_n(out + n * plane, (config_.out_channels - n) * plane);
}

Result<Hw> Conv2d::plan_dense(uint64_t h, uint64_t w) const {
  // run_dense_unchecked takes every input channel into each filter and never divides by groups, so
  // any other kind would be read with the wrong weight width.
  if (config_.kind != Conv2dKind::Dense) {
    return Error::make(ErrorKind::Invalid, "a planned Conv2D pass takes a dense layer, not a %s one", kind_name(config_.kind));
  }
  MUREL_ASSIGN(const uint64_t oh, output_extent(h, true));
  MUREL_ASSIGN(const uint64_t ow, output_extent(w, false));
  const ConvGeometry g{config_.kernel, config_.stride, config_.padding, config_.dilation, oh, ow};
  // Bounds in_channels * kh * kw * oh * ow, the product dense_cols_floats and run_dense_unchecked
  // form unchecked. It knows nothing of out_channels, hence the separate output test below.
  MUREL_TRY(check_geometry(g, config_.in_channels, h, w));
  uint64_t n_out;
  if (!checked_mul(config_.out_channels, oh, &n_out) || !checked_mul(n_out, ow, &n_out)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2D output overflows 64-bit arithmetic");
  }
  return Hw{oh, ow};
}

uint64_t Conv2d::dense_cols_floats(uint64_t h, uint64_t w, Hw out_hw) const {
  const ConvGeometry g{config_.kernel, config_.stride, config_.padding, config_.dilation, out_hw.h, out_hw.w};
  // check_geometry bounded the matrix.
  const uint64_t k = config_.in_channels * config_.kernel.h * config_.kernel.w, plane = out_hw.h * out_hw.w;
  const uint64_t cols = im2col_is_copy(g, h, w) ? 0 : k * plane;
  // For 3 input channels, a 3x3 kernel and a 32x32 output, the column matrix takes 27 * 1024 =
  // 27648 floats; a narrow weight adds its scratch on top.
  return weight_.is_f32() ? cols : cols + narrow_conv_scratch(k, config_.out_channels, plane);
}

void Conv2d::run_dense_unchecked(const Arena& arena, const float* in, uint64_t h, uint64_t w, Hw out_hw, float* cols,
                                 float* out) const noexcept {
  const ConvGeometry g{config_.kernel, config_.stride, config_.padding, config_.dilation, out_hw.h, out_hw.w};
  const uint64_t plane = out_hw.h * out_hw.w;
  const uint64_t k = config_.in_channels * config_.kernel.h * config_.kernel.w;
  // A column matrix that would copy the input is the input itself.
  const float* b = in;
  // This must be the same test dense_cols_floats makes: when it holds for a float32 weight, cols
  // may have no room at all.
  if (!im2col_is_copy(g, h, w)) {
    im2col_into(in, config_.in_channels, h, w, g, cols);
    b = cols;
  }
  // When the input itself serves as the column matrix, nothing was reserved for columns and the
  // scratch starts at cols.
  if (!weight_.is_f32()) {
    // The narrow product's scratch follows the column matrix (dense_cols_floats counted both).
    float* scratch = b == cols ? cols + k * plane : cols;
    if (narrow_conv_direct(arena, weight_)) {
      narrow_conv_product(arena, *this, config_.out_channels, k, plane, b, out, scratch);
    } else {
      dequantized_product(arena, weight_, dequantized_.get(), config_.out_channels, k, plane, b, out, scratch);
    }
    // Neither narrow product was given the bias, so it is added here once for both.
    add_bias(out, plane);
    return;
  }
  // The last two strides are the matrix's row and column steps. Passing them on lets a float32
  // dense weight be non-contiguous.
  const uint64_t* st = weight_.strides4();
  matmul_unchecked(arena, config_.out_channels, k, plane, weight_.data(), static_cast<int64_t>(st[2]),
                   static_cast<int64_t>(st[3]), b, static_cast<int64_t>(plane), 1, out, static_cast<int64_t>(plane), 1);
  add_bias(out, plane);
}

}  // namespace murel
