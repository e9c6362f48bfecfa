#include "murel/custom_layers/common/conv2d_norm_act.h"

#include <algorithm>
#include <cinttypes>
#include <new>
#include <numeric>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "murel/checked.h"
#include "murel/kernels/depthwise_conv_kernels.h"
#include "murel/kernels/sgemm.h"
#include "murel/layers/conv2d/depthwise.h"
#include "murel/layers/conv2d/geometry.h"
#include "murel/layers/conv2d/im2col.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(ConvBlockStages);
MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(Conv2dNormAct);
MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(Conv2dNormActPixelShuffle);
MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(Conv2dNormActTransposed);

namespace {

constexpr const char* kNoPointwise = "Conv2dNormAct is configured with a separable layer but no weights were provided";
constexpr const char* kNoNorm = "Conv2dNormAct is configured with a norm layer but no weights were provided";

Conv2dKind kind_for(uint64_t groups, uint64_t in, uint64_t out) {
  if (groups == 1) return Conv2dKind::Dense;
  if (groups == in && out % in == 0) return Conv2dKind::Depthwise;
  return Conv2dKind::Grouped;
}

Result<Conv2d> make_conv(Conv2dConfig c, const Conv2dParams& p) {
  c.kind = kind_for(c.groups, c.in_channels, c.out_channels);
  return Conv2d::create(c, p);
}

// Every activation but LeakyReLU, which the blocks refuse; the exponential-based ones run the
// vector build `hardware` selects.
void activate(Tensor& t, Activation a, const Hardware& hardware) {
  switch (a) {
    case Activation::ReLU:
      relu_inplace(t);
      break;
    case Activation::GELU:
      gelu_inplace(t);
      break;
    case Activation::Sigmoid:
      sigmoid_inplace(t, hardware);
      break;
    case Activation::SiLU:
      silu_inplace(t, hardware);
      break;
    case Activation::Tanh:
      tanh_inplace(t, hardware);
      break;
    case Activation::LeakyReLU:
    case Activation::Linear:
      break;
  }
}

// The stages of a block as its planned pass sees them.
struct Stages {
  const Padding* padding;  // null when the block pads nothing itself
  const Conv2d& conv;
  const Conv2d* pointwise;
  const BatchNorm2d* norm;
  std::optional<Activation> activation;
  const float* pointwise_t = nullptr;  // the pointwise weights transposed, for maps of a few bins
};

uint64_t final_channels(const Stages& s) {
  return s.pointwise ? s.pointwise->out_channels() : s.conv.out_channels();
}

Result<ConvBlockPlan> plan_stages(const Stages& s, uint64_t t, uint64_t f) {
  const Conv2dConfig& c = s.conv.config();
  ConvBlockPlan p;
  p.in_t = t;
  p.in_f = f;
  uint64_t tp = t, fp = f;
  if (s.padding) {
    if (!checked_add(t, s.padding->top + s.padding->bottom, &tp) ||
        !checked_add(f, s.padding->left + s.padding->right, &fp)) {
      return Error::make(ErrorKind::CapacityOverflow, "Conv2dNormAct padded extent overflows");
    }
    p.top = s.padding->top;
    p.left = s.padding->left;
  }
  MUREL_ASSIGN(p.out_t, s.conv.output_extent(tp, true));
  MUREL_ASSIGN(p.out_f, s.conv.output_extent(fp, false));
  const ConvGeometry g{c.kernel, c.stride, c.padding, c.dilation, p.out_t, p.out_f};
  MUREL_TRY(check_geometry(g, c.in_channels, tp, fp));
  p.top += c.padding.h;
  p.left += c.padding.w;
  uint64_t plane = 0, conv_len = 0, cols_len = 0;
  if (!checked_mul(p.out_t, p.out_f, &plane) || !checked_mul(plane, c.out_channels, &conv_len) ||
      !checked_mul(c.in_channels * c.kernel.h * c.kernel.w, plane, &cols_len)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2dNormAct planned maps overflow");
  }
  p.conv_channels = final_channels(s);
  if (s.pointwise) {
    const Conv2dConfig& pc = s.pointwise->config();
    if (pc.kind != Conv2dKind::Dense || pc.in_channels != c.out_channels || pc.kernel != Hw{1, 1} ||
        pc.stride != Hw{1, 1} || pc.padding != Hw{0, 0}) {
      return Error::make(ErrorKind::Invalid, "Conv2dNormAct pointwise layer does not take the convolution's %" PRIu64
                         " channels one position at a time", c.out_channels);
    }
  }
  if (s.norm) MUREL_TRY(check_batch_norm_channels(s.norm->channels(), p.conv_channels, "BatchNorm2d"));
  // Dense and grouped layers read a column matrix unless it would be a copy of the input: a 1x1
  // kernel, or a one-bin kernel as tall as the unpadded input (one output frame; the DF pathway),
  // whose rows (channel, tap) are the input's rows in order.
  const bool unpadded = tp == t && fp == f && p.top == 0 && p.left == 0;
  const bool whole_frames = unpadded && c.kernel.w == 1 && c.stride.w == 1 && c.dilation.h == 1 &&
                            c.kernel.h == t && p.out_t == 1;
  const bool cols = c.kind != Conv2dKind::Depthwise && !(im2col_is_copy(g, tp, fp) && tp == t && fp == f) &&
                    !whole_frames;
  // Whole frames read through a table of rows sum each element as the planned product does when
  // that product is one chain over the depth.
  const uint64_t og = c.out_channels / c.groups, depth = (c.in_channels / c.groups) * c.kernel.h * c.kernel.w;
  p.frame_rows = whole_frames && s.conv.weight().is_f32() && c.kind != Conv2dKind::Depthwise &&
                 depth <= kernels::kSgemmManyRowsMaxDepth &&
                 (og <= 4 || kernels::sgemm_many_rows_suits(og, depth, plane < 256 ? plane : 256, 1));
  uint64_t at = 0;
  p.cols_at = at;
  if (cols) at += cols_len;
  p.conv_at = at;
  if (s.pointwise) at += conv_len;
  // Narrow weights take scratch of their own (narrow_conv_scratch).
  uint64_t narrow = 0;
  if (!s.conv.weight().is_f32()) narrow = narrow_conv_scratch(depth, c.out_channels, plane);
  if (s.pointwise && !s.pointwise->weight().is_f32()) {
    narrow = std::max(narrow, narrow_conv_scratch(c.out_channels, p.conv_channels, plane));
  }
  p.narrow_at = at;
  at += narrow;
  p.wide_at = at;
  p.scratch = at;
  p.ready = true;
  return p;
}

// C = A x B for a contiguous B [k, n] into a contiguous C [m, n]: the kernel matmul picks. A
// block's map is one frame of at most a few hundred bins, so row blocks that stream B from L1
// beat packing it at any width sgemm_many_rows takes (the VAD head's 512-bin maps).
// The pass after a product or convolution: bias[row] added (when not null), then each sum clamped
// at zero (when relu). Folded into the stores where the kernel can, so the block sweeps its map once.
struct Finish {
  const float* bias = nullptr;
  bool relu = false;
  const float* norm = nullptr;  // a batch norm's (scale, shift) per row, between bias and ReLU; products only
  bool any() const { return bias != nullptr || relu || norm != nullptr; }
  Finish rows_from(uint64_t row) const {
    return Finish{bias ? bias + row : nullptr, relu, norm ? norm + 2 * row : nullptr};
  }
};

// The finish a layer's add_bias(out, plane, relu) amounts to, when its bias is one a kernel can
// read (contiguous, one value per channel: every record's); nullopt when add_bias must run.
std::optional<Finish> finish_of(const Conv2d& layer, bool relu) {
  const std::optional<Tensor>& b = layer.bias();
  if (!b) return Finish{nullptr, relu};
  if (!b->is_contiguous() || b->numel() < layer.out_channels()) return std::nullopt;
  return Finish{b->data(), relu};
}

// The finish as its own pass over rows [m, n], for products whose kernel takes none.
void finish_rows(float* c, uint64_t m, uint64_t n, const Finish& f) {
  if (!f.any()) return;
  for (uint64_t i = 0; i < m; ++i) {
    float* row = c + i * n;
    const float b = f.bias ? f.bias[i] : 0.0f;
    for (uint64_t q = 0; q < n; ++q) {
      float v = row[q];
      if (f.bias) v = v + b;
      if (f.norm) v = v * f.norm[2 * i] + f.norm[2 * i + 1];
      row[q] = f.relu ? (v > 0.0f ? v : 0.0f) : v;
    }
  }
}

// Maps the narrow kernel takes: those the many-rows kernel would, of at most 8 columns and rows
// in whole 16-row vectors.
bool narrow_suits(uint64_t m, uint64_t k, uint64_t n) {
  return n <= kernels::kSgemmNarrowCols && m % 16 == 0 && kernels::sgemm_many_rows_suits(m, k, n, 1);
}

// With `at` (A transposed, [k, m]), maps of a few columns on the AVX-512 build take the narrow
// kernel: the same sums, each B value broadcast for 16 rows at once.
void product(const Arena& arena, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa, int64_t csa,
             const float* b, float* c, const Finish& fin, const float* at = nullptr) {
  const SimdLevel build = arena.hardware().sgemm();
  const int64_t ld = static_cast<int64_t>(n);
  if (at && build == SimdLevel::Avx512 && !fin.norm && narrow_suits(m, k, n)) {
    kernels::sgemm_narrow_finished_avx512(m, k, n, at, b, c, fin.bias, fin.relu);
    return;
  }
  if (kernels::sgemm_many_rows_suits(m, k, n < 256 ? n : 256, 1)) {
    kernels::sgemm_many_rows_finished(build, m, k, n, a, rsa, csa, b, ld, c, ld, 1, fin.bias, fin.relu, fin.norm);
  } else {
    kernels::sgemm(build, arena.sgemm_scratch(), m, k, n, a, rsa, csa, b, ld, 1, c, ld, 1);
    finish_rows(c, m, n, fin);
  }
}

// A dense layer's product with a narrow weight (conv2d.h): the 8-bit kernel where the build has it,
// else the float32 product over the dequantized weight (`at` its transpose, as for product()) and
// the column matrix as the 8-bit products see it.
void narrow_product(const Arena& arena, const Conv2d& layer, uint64_t m, uint64_t k, uint64_t n, const float* b,
                    float* c, float* scratch, const Finish& fin, const float* at = nullptr) {
  const Tensor& w = layer.weight();
  if (narrow_conv_direct(arena, w)) {
    narrow_conv_product(arena, layer, m, k, n, b, c, scratch, fin.bias, fin.norm, fin.relu);
    return;
  }
  if (w.element_type() == ElementType::Q8) {
    quantized_columns(arena, b, k, n, scratch);
    b = scratch;
  }
  product(arena, m, k, n, layer.dequantized(), static_cast<int64_t>(k), 1, b, c, fin, at);
}

// Value at padded position (y, x) of a [tp, fp] plane whose input starts at (top, left).
inline float padded_at(const float* plane, const ConvBlockPlan& p, int64_t y, int64_t x) {
  y -= static_cast<int64_t>(p.top);
  x -= static_cast<int64_t>(p.left);
  if (y < 0 || x < 0 || y >= static_cast<int64_t>(p.in_t) || x >= static_cast<int64_t>(p.in_f)) return 0.0f;
  return plane[y * static_cast<int64_t>(p.in_f) + x];
}

// Dense and grouped layers with one output frame at stride 1 (the mask block's 64 channels by
// 3 taps, the ERB input block): row (channel, i, j) of the column matrix is input row i shifted by
// tap j, so the product reads the rows of a zero-bordered copy of the input through a table of
// row starts instead of a column matrix. The same products, summed in the same order: taken only
// where the block's product sums each element as one chain over the depth (few rows, or the
// many-rows kernel). False when the layer does not qualify.
bool convolve_rows_in_place(const Arena& arena, const Conv2d& conv, const ConvBlockPlan& p, const float* x,
                            float* dst, float* scratch, const Finish& fin) {
  const Conv2dConfig& c = conv.config();
  const uint64_t plane = p.out_t * p.out_f, groups = c.groups, og = c.out_channels / groups;
  const uint64_t cg = c.in_channels / groups, kh = c.kernel.h, kw = c.kernel.w, depth = cg * kh * kw;
  if (!conv.weight().is_f32() || p.out_t != 1 || c.stride.w != 1 || p.conv_at == p.cols_at || depth == 0 ||
      depth > kernels::kSgemmManyRowsMaxDepth ||
      !(og <= 4 || kernels::sgemm_many_rows_suits(og, depth, plane < 256 ? plane : 256, 1))) {
    return false;
  }
  // A bordered row: element e is input bin e - left; it spans every tap's reach.
  const int64_t dw = static_cast<int64_t>(c.dilation.w), dh = static_cast<int64_t>(c.dilation.h);
  const int64_t width = static_cast<int64_t>(p.out_f) + static_cast<int64_t>(kw - 1) * dw;
  if (static_cast<uint64_t>(width) * kh * c.in_channels > p.conv_at - p.cols_at) return false;
  const int64_t in_f = static_cast<int64_t>(p.in_f), left = static_cast<int64_t>(p.left);
  const int64_t lo = left < width ? left : width, hi = left + in_f < width ? left + in_f : width;
  float* bordered = scratch + p.cols_at;
  for (uint64_t ch = 0; ch < c.in_channels; ++ch)
    for (uint64_t i = 0; i < kh; ++i) {
      float* row = bordered + (ch * kh + i) * static_cast<uint64_t>(width);
      const int64_t yy = static_cast<int64_t>(i) * dh - static_cast<int64_t>(p.top);
      if (yy < 0 || yy >= static_cast<int64_t>(p.in_t)) {
        std::fill(row, row + width, 0.0f);
        continue;
      }
      const float* in = x + ch * p.in_t * p.in_f + static_cast<uint64_t>(yy) * p.in_f;
      std::fill(row, row + lo, 0.0f);
      if (hi > lo) std::copy(in + (lo - left), in + (hi - left), row + lo);
      std::fill(row + (hi > lo ? hi : lo), row + width, 0.0f);
    }
  const float* rows[kernels::kSgemmManyRowsMaxDepth];
  const Tensor& w = conv.weight();
  const int64_t rs = static_cast<int64_t>(w.strides4()[2]), cs = static_cast<int64_t>(w.strides4()[3]);
  for (uint64_t g = 0; g < groups; ++g) {
    uint64_t q = 0;
    for (uint64_t ch = g * cg; ch < (g + 1) * cg; ++ch)
      for (uint64_t i = 0; i < kh; ++i)
        for (uint64_t j = 0; j < kw; ++j) rows[q++] = bordered + (ch * kh + i) * static_cast<uint64_t>(width) + j * dw;
    const Finish f = fin.rows_from(g * og);
    kernels::sgemm_rows_finished(arena.hardware().sgemm(), og, depth, plane, w.data() + static_cast<int64_t>(g * og) * rs,
                                 rs, cs, rows, dst + g * og * plane, static_cast<int64_t>(plane), f.bias, f.relu,
                                 f.norm);
  }
  return true;
}

// The convolution into dst [out_channels, plane], then `fin`. With `rows` (plans with frame_rows),
// the input's frame rows come from that table instead of x.
void convolve(const Arena& arena, const Conv2d& conv, const ConvBlockPlan& p, const float* x, float* dst,
              float* scratch, const Finish& fin, const float* const* rows = nullptr) {
  const Conv2dConfig& c = conv.config();
  const uint64_t plane = p.out_t * p.out_f, taps = c.kernel.h * c.kernel.w, in_plane = p.in_t * p.in_f;
  const Tensor& w = conv.weight();
  const int64_t sh = static_cast<int64_t>(c.stride.h), sw = static_cast<int64_t>(c.stride.w);
  const int64_t dh = static_cast<int64_t>(c.dilation.h), dw = static_cast<int64_t>(c.dilation.w);
  if (c.kind == Conv2dKind::Depthwise) {
    const uint64_t m = c.out_channels / c.in_channels;
    const DepthwiseKernel k = select_depthwise_kernel(c.kernel, Hw{p.top, p.left}, c.dilation);
    if (k != DepthwiseKernel::Generic) {
      const kernels::DepthwiseRowTable& table = kernels::depthwise_row_table(arena.hardware().layers());
      const kernels::DepthwisePlan dp{x, w.data(), dst, c.out_channels, m, in_plane, plane,
                                      static_cast<int64_t>(p.in_t), static_cast<int64_t>(p.in_f),
                                      static_cast<int64_t>(p.out_t), static_cast<int64_t>(p.out_f), sh, sw,
                                      static_cast<int64_t>(p.top), static_cast<int64_t>(p.left), fin.bias,
                                      fin.relu};
      (k == DepthwiseKernel::K1x1 ? table.k1x1 : k == DepthwiseKernel::K1x3 ? table.k1x3 : table.k3x3)(dp);
      return;
    }
    // Every tap in increasing order from +0.0, zeros outside the input included, as the
    // column-matrix path sums them.
    for (uint64_t o = 0; o < c.out_channels; ++o) {
      const float* src = x + (o / m) * in_plane;
      const float* wr = w.data() + o * taps;
      float* out = dst + o * plane;
      for (uint64_t y = 0; y < p.out_t; ++y)
        for (uint64_t xo = 0; xo < p.out_f; ++xo) {
          float acc = 0.0f;
          for (uint64_t i = 0; i < c.kernel.h; ++i)
            for (uint64_t j = 0; j < c.kernel.w; ++j)
              acc += wr[i * c.kernel.w + j] * padded_at(src, p, static_cast<int64_t>(y) * sh + static_cast<int64_t>(i) * dh,
                                                         static_cast<int64_t>(xo) * sw + static_cast<int64_t>(j) * dw);
          out[y * p.out_f + xo] = acc;
        }
    }
    finish_rows(dst, c.out_channels, plane, fin);
    return;
  }
  if (rows) {
    const uint64_t groups = c.groups, og = c.out_channels / groups, depth = (c.in_channels / groups) * taps;
    const int64_t rs = static_cast<int64_t>(w.strides4()[2]), cs = static_cast<int64_t>(w.strides4()[3]);
    for (uint64_t k = 0; k < groups; ++k) {
      const Finish f = fin.rows_from(k * og);
      kernels::sgemm_rows_finished(arena.hardware().sgemm(), og, depth, plane,
                                   w.data() + static_cast<int64_t>(k * og) * rs, rs, cs, rows + k * depth,
                                   dst + k * og * plane, static_cast<int64_t>(plane), f.bias, f.relu, f.norm);
    }
    return;
  }
  if (convolve_rows_in_place(arena, conv, p, x, dst, scratch, fin)) return;
  const float* cols = x;
  if (p.conv_at != p.cols_at) {
    float* m = scratch + p.cols_at;
    // Row (channel, i, j) of the matrix; no division per row but for strides above one.
    float* row = m;
    const int64_t kh = static_cast<int64_t>(c.kernel.h), kw = static_cast<int64_t>(c.kernel.w);
    const int64_t in_f = static_cast<int64_t>(p.in_f), out_f = static_cast<int64_t>(p.out_f);
    for (uint64_t ch = 0; ch < c.in_channels; ++ch)
      for (int64_t i = 0; i < kh; ++i)
        for (int64_t j = 0; j < kw; ++j, row += plane) {
          const float* src = x + ch * in_plane;
          // The outputs whose tap lands inside the input's bins: xo * sw + j * dw - left in [0, in_f).
          const int64_t shift = j * dw - static_cast<int64_t>(p.left);
          int64_t lo, hi;
          if (sw == 1) {
            lo = shift >= 0 ? 0 : -shift;
            hi = in_f - shift <= 0 ? 0 : in_f - shift;
          } else {
            lo = shift >= 0 ? 0 : (-shift + sw - 1) / sw;
            hi = in_f - shift <= 0 ? 0 : (in_f - shift - 1) / sw + 1;
          }
          lo = lo < out_f ? lo : out_f;
          hi = hi < lo ? lo : (hi < out_f ? hi : out_f);
          for (uint64_t y = 0; y < p.out_t; ++y) {
            float* out = row + y * p.out_f;
            const int64_t yy = static_cast<int64_t>(y) * sh + i * dh - static_cast<int64_t>(p.top);
            if (yy < 0 || yy >= static_cast<int64_t>(p.in_t)) {
              std::fill(out, out + p.out_f, 0.0f);
              continue;
            }
            const float* in = src + yy * in_f;
            std::fill(out, out + lo, 0.0f);
            if (sw == 1) {
              std::copy(in + lo + shift, in + hi + shift, out + lo);
            } else {
              for (int64_t xo = lo; xo < hi; ++xo) out[xo] = in[xo * sw + shift];
            }
            std::fill(out + hi, out + out_f, 0.0f);
          }
        }
    cols = m;
  }
  const uint64_t groups = c.groups, og = c.out_channels / groups, depth = (c.in_channels / groups) * taps;
  if (!w.is_f32()) {
    narrow_product(arena, conv, c.out_channels, depth, plane, cols, dst, scratch + p.narrow_at, fin);
    return;
  }
  const int64_t rs = static_cast<int64_t>(w.strides4()[2]), cs = static_cast<int64_t>(w.strides4()[3]);
  for (uint64_t k = 0; k < groups; ++k) {
    product(arena, og, depth, plane, w.data() + static_cast<int64_t>(k * og) * rs, rs, cs, cols + k * depth * plane,
            dst + k * og * plane, fin.rows_from(k * og));
  }
}

// The whole block into y [final channels, plane], the norm and a ReLU in one sweep per channel.
void run_stages(const Arena& arena, const Stages& s, const ConvBlockPlan& p, const float* in, float* y,
                float* scratch, const float* const* rows = nullptr) {
  const uint64_t plane = p.out_t * p.out_f;
  const Conv2d& last = s.pointwise ? *s.pointwise : s.conv;
  // The bias, a norm and a ReLU go into the last step's stores when it is a product that can take
  // them; otherwise the ReLU goes into the bias sweep, or with a norm into the norm's.
  const bool relu = s.activation == Activation::ReLU;
  const bool norm_stored = s.norm && (s.pointwise || s.conv.kind() != Conv2dKind::Depthwise);
  static_assert(sizeof(BatchNormChannels::ScaleShift) == 2 * sizeof(float));
  std::optional<Finish> last_fin = finish_of(last, relu && (!s.norm || norm_stored));
  if (last_fin && norm_stored) last_fin->norm = reinterpret_cast<const float*>(s.norm->channels().pairs());
  const Finish fin = last_fin.value_or(Finish{});
  if (s.pointwise) {
    float* d = scratch + p.conv_at;
    const std::optional<Finish> first = finish_of(s.conv, false);
    convolve(arena, s.conv, p, in, d, scratch, first.value_or(Finish{}), rows);
    if (!first) s.conv.add_bias(d, plane);
    const Tensor& w = s.pointwise->weight();
    if (!w.is_f32()) {
      narrow_product(arena, *s.pointwise, p.conv_channels, s.conv.out_channels(), plane, d, y, scratch + p.narrow_at,
                     fin, s.pointwise_t);
    } else {
      product(arena, p.conv_channels, s.conv.out_channels(), plane, w.data(), static_cast<int64_t>(w.strides4()[2]),
              static_cast<int64_t>(w.strides4()[3]), d, y, fin, s.pointwise_t);
    }
  } else {
    convolve(arena, s.conv, p, in, y, scratch, fin, rows);
  }
  const uint64_t C = p.conv_channels;
  if (!last_fin) last.add_bias(y, plane, relu && !s.norm);
  if (s.norm && !(last_fin && norm_stored)) s.norm->normalise_unchecked(y, C, plane, relu);
  if (!s.activation || relu) return;
  Tensor t = Tensor::borrowed(y, {C * plane});
  activate(t, *s.activation, arena.hardware());
}

// The extents a block's forward() gives, with the plan of its pass.
struct SamplePlan {
  ConvBlockPlan plan;
  uint64_t channels, t, f;
};

// forward() of every block: the planned pass once per sample of an [N, C, T, F] input of the
// block's channels, into a row-major heap tensor; plan_for(T, F) gives the pass and its extents.
// A strided input is copied into the stack first.
template <class PlanFor, class Run>
Result<Tensor> forward_samples(Arena& arena, Tensor input, const char* what, uint64_t channels, PlanFor plan_for,
                               Run run) {
  if (input.ndim() != 4) {
    return Error::make(ErrorKind::Shape, "%s input has %" PRIu64 " dimensions, expected 4", what, input.ndim());
  }
  if (input.dim(1) != channels) {
    return Error::make(ErrorKind::Shape, "%s input of %" PRIu64 " channels, the block takes %" PRIu64, what,
                       input.dim(1), channels);
  }
  const uint64_t n = input.dim(0), t = input.dim(2), f = input.dim(3);
  MUREL_ASSIGN(const SamplePlan sp, plan_for(t, f));
  Tensor copy;
  const float* x = input.data();
  if (input.is_contiguous()) {
    MUREL_TRY(check_span(input, what));
  } else {
    MUREL_ASSIGN(copy, arena.stack.alloc(input.shape()));
    MUREL_TRY(copy_from(copy, input));
    x = copy.data();
  }
  MUREL_ASSIGN(Tensor y, arena.heap.alloc_tensor({n, sp.channels, sp.t, sp.f}));
  Tensor scratch;
  if (sp.plan.scratch) {
    MUREL_ASSIGN(scratch, arena.stack.alloc({sp.plan.scratch}));
  }
  // The plan bounds every extent, so a sample's size fits.
  const uint64_t in = channels * t * f, out = sp.channels * sp.t * sp.f;
  for (uint64_t i = 0; i < n; ++i) run(sp.plan, x + i * in, y.data() + i * out, scratch.data());
  scratch.release();
  copy.release();
  input.release();
  return y;
}

}  // namespace

Conv2dNormActConfig dfn_block_config(UsizePair kernel, uint64_t in, uint64_t out, uint64_t fstride, bool tpad,
                                     bool separable, bool norm, std::optional<Activation> activation,
                                     uint64_t lookahead) {
  return Conv2dNormActConfig{.kernel_t = kernel.first, .kernel_f = kernel.second, .in_channels = in,
                             .out_channels = out, .lookahead = lookahead, .fstride = fstride, .dilation = 1,
                             .activation = activation, .fpad = true, .tpad = tpad, .separable = separable,
                             .norm = norm};
}

Result<Conv2dNormAct> Conv2dNormAct::create(const Conv2dNormActConfig& c, const Conv2dNormActParams& params) {
  if (c.kernel_t == 0 || c.kernel_f == 0 || c.dilation == 0) {
    return Error::make(ErrorKind::Invalid, "Conv2dNormAct kernel (%" PRIu64 ", %" PRIu64 ") and dilation %" PRIu64
                       " must be at least 1", c.kernel_t, c.kernel_f, c.dilation);
  }
  if (c.tpad && c.lookahead > c.kernel_t - 1) {
    return Error::make(ErrorKind::Invalid, "Conv2dNormAct lookahead %" PRIu64 " exceeds the time kernel %" PRIu64
                       " minus one", c.lookahead, c.kernel_t);
  }
  uint64_t total_f = 0;
  if (c.fpad && !checked_mul(c.kernel_f - 1, c.dilation, &total_f)) {
    return Error::make(ErrorKind::CapacityOverflow, "Conv2dNormAct frequency padding overflows");
  }
  const uint64_t left = total_f / 2, right = total_f - left;
  // Symmetric frequency padding is left to the convolution itself.
  const bool symmetric = left == right;
  Padding pad{symmetric ? 0 : left, symmetric ? 0 : right, c.tpad ? c.kernel_t - 1 - c.lookahead : 0,
              c.tpad ? c.lookahead : 0};

  const uint64_t groups = c.separable ? std::gcd(c.in_channels, c.out_channels) : 1;
  const bool with_pointwise = c.separable && groups > 1 && !(c.kernel_t == 1 && c.kernel_f == 1);

  Conv2dNormAct b;
  if (pad.left || pad.right || pad.top || pad.bottom) b.padding_ = pad;
  if (with_pointwise) {
    if (!params.pointwise) return Error::make(ErrorKind::Invalid, "%s", kNoPointwise);
    Conv2dConfig pc;
    pc.in_channels = pc.out_channels = c.out_channels;
    MUREL_BUILD(b.pointwise_, make_conv(pc, *params.pointwise));
  }
  if (c.norm) {
    if (!params.norm) return Error::make(ErrorKind::Invalid, "%s", kNoNorm);
    MUREL_BUILD(b.norm_, BatchNorm2d::create(*params.norm, c.out_channels));
  }
  Conv2dConfig cc;
  cc.in_channels = c.in_channels;
  cc.out_channels = c.out_channels;
  cc.groups = groups == 0 ? 1 : groups;
  cc.padding = {0, symmetric ? left : 0};
  cc.dilation = {1, c.dilation};
  cc.stride = {1, c.fstride};
  cc.kernel = {c.kernel_t, c.kernel_f};
  MUREL_BUILD(b.conv_, make_conv(cc, params.conv));
  b.activation_ = c.activation;
  b.out_channels_ = c.out_channels;
  return b;
}

Result<TimeFreq> Conv2dNormAct::output_extents(uint64_t t, uint64_t f) const {
  if (padding_) {
    if (!checked_add(t, padding_->top + padding_->bottom, &t) || !checked_add(f, padding_->left + padding_->right, &f)) {
      return Error::make(ErrorKind::CapacityOverflow, "Conv2dNormAct padded extent overflows");
    }
  }
  MUREL_ASSIGN(const uint64_t ot, conv_->output_extent(t, true));
  MUREL_ASSIGN(const uint64_t of, conv_->output_extent(f, false));
  return TimeFreq{ot, of};
}

Result<ConvBlockPlan> Conv2dNormAct::plan_for(uint64_t t, uint64_t f) const {
  if (plan_.ready && plan_.in_t == t && plan_.in_f == f) return plan_;
  if (activation_ == Activation::LeakyReLU) {
    return Error::make(ErrorKind::Unsupported, "LeakyReLU activation is not supported in Conv2dNormAct");
  }
  const Stages s{padding_ ? &*padding_ : nullptr, *conv_, pointwise_ ? &*pointwise_ : nullptr,
                 norm_ ? &*norm_ : nullptr, activation_};
  return plan_stages(s, t, f);
}

Result<TimeFreq> Conv2dNormAct::plan(uint64_t t, uint64_t f) {
  MUREL_ASSIGN(plan_, plan_for(t, f));
  // A pointwise product over a few bins reads its weights transposed (see product()).
  pointwise_t_.reset();
  const uint64_t plane = plan_.out_t * plan_.out_f;
  if (pointwise_ && narrow_suits(pointwise_->out_channels(), pointwise_->in_channels(), plane)) {
    const Tensor& w = pointwise_->weight();
    const uint64_t m = pointwise_->out_channels(), k = pointwise_->in_channels();
    pointwise_t_.reset(new (std::nothrow) float[m * k]);
    if (!pointwise_t_) return Error::make(ErrorKind::OutOfMemory, "out of memory transposing pointwise weights");
    // A narrow weight's float32 product runs on its dequantized values, [m, k] row-major.
    const float* v = w.is_f32() ? w.data() : pointwise_->dequantized();
    const uint64_t* st = w.strides4();
    const uint64_t rs = w.is_f32() ? st[2] : k, cs = w.is_f32() ? st[3] : 1;
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t p = 0; p < k; ++p) pointwise_t_[p * m + i] = v[i * rs + p * cs];
  }
  return TimeFreq{plan_.out_t, plan_.out_f};
}

void Conv2dNormAct::run_with(const ConvBlockPlan& p, const Arena& arena, const float* in, float* out,
                             float* scratch) const noexcept {
  const Stages s{padding_ ? &*padding_ : nullptr, *conv_, pointwise_ ? &*pointwise_ : nullptr,
                 norm_ ? &*norm_ : nullptr, activation_, pointwise_t_.get()};
  run_stages(arena, s, p, in, out, scratch);
}

void Conv2dNormAct::run(const Arena& arena, const float* in, float* out, float* scratch) const noexcept {
  run_with(plan_, arena, in, out, scratch);
}

void Conv2dNormAct::run_frames(const Arena& arena, const float* const* rows, float* out, float* scratch) const noexcept {
  const Stages s{padding_ ? &*padding_ : nullptr, *conv_, pointwise_ ? &*pointwise_ : nullptr,
                 norm_ ? &*norm_ : nullptr, activation_, pointwise_t_.get()};
  run_stages(arena, s, plan_, nullptr, out, scratch, rows);
}

Result<Tensor> Conv2dNormAct::forward(Arena& arena, Tensor input) const {
  return forward_samples(
      arena, std::move(input), "Conv2dNormAct", conv_->in_channels(),
      [&](uint64_t t, uint64_t f) -> Result<SamplePlan> {
        MUREL_ASSIGN(const ConvBlockPlan p, plan_for(t, f));
        return SamplePlan{p, p.conv_channels, p.out_t, p.out_f};
      },
      [&](const ConvBlockPlan& p, const float* x, float* y, float* scratch) { run_with(p, arena, x, y, scratch); });
}

Result<Conv2dNormActPixelShuffle> Conv2dNormActPixelShuffle::create(uint64_t in_channels, uint64_t out_channels,
                                                                    uint64_t factor, UsizePair kernel, bool separable,
                                                                    bool norm, std::optional<Activation> activation,
                                                                    const Conv2dNormActParams& params) {
  const uint64_t kt = kernel.first, kf = kernel.second;
  uint64_t wide = 0;
  if (kt == 0 || kf == 0 || factor == 0 || in_channels == 0 || out_channels == 0 ||
      !checked_mul(factor, out_channels, &wide)) {
    return Error::make(ErrorKind::Invalid, "pixel-shuffle block needs a kernel of at least 1x1, factor and channels "
                       "of at least 1 (kernel (%" PRIu64 ", %" PRIu64 "), factor %" PRIu64 ", %" PRIu64 " -> %" PRIu64 ")",
                       kt, kf, factor, in_channels, out_channels);
  }
  Conv2dNormActPixelShuffle b;
  b.padding_ = Padding{(kf - 1) / 2, (kf - 1) - (kf - 1) / 2, kt - 1, 0};
  Conv2dConfig cc;
  cc.in_channels = in_channels;
  cc.kernel = {kt, kf};
  if (separable) {
    cc.out_channels = in_channels;
    cc.groups = in_channels;
    if (!params.pointwise) return Error::make(ErrorKind::Invalid, "%s", kNoPointwise);
    Conv2dConfig pc;
    pc.in_channels = in_channels;
    pc.out_channels = wide;
    MUREL_BUILD(b.pointwise_, make_conv(pc, *params.pointwise));
  } else {
    cc.out_channels = wide;
  }
  MUREL_BUILD(b.conv_, make_conv(cc, params.conv));
  if (norm) {
    if (!params.norm) return Error::make(ErrorKind::Invalid, "%s", kNoNorm);
    MUREL_BUILD(b.norm_, BatchNorm2d::create(*params.norm, wide));
  }
  b.activation_ = activation;
  b.factor_ = factor;
  b.out_channels_ = out_channels;
  return b;
}

Result<TimeFreq> Conv2dNormActPixelShuffle::output_extents(uint64_t t, uint64_t f) const {
  MUREL_ASSIGN(const uint64_t ot, conv_->output_extent(t + padding_.top + padding_.bottom, true));
  MUREL_ASSIGN(const uint64_t of, conv_->output_extent(f + padding_.left + padding_.right, false));
  uint64_t wide_f;
  if (!checked_mul(of, factor_, &wide_f)) return Error::make(ErrorKind::CapacityOverflow, "pixel-shuffle width overflows");
  return TimeFreq{ot, wide_f};
}

Result<ConvBlockPlan> Conv2dNormActPixelShuffle::plan_for(uint64_t t, uint64_t f) const {
  if (plan_.ready && plan_.in_t == t && plan_.in_f == f) return plan_;
  if (activation_ && *activation_ != Activation::ReLU && *activation_ != Activation::SiLU) {
    return Error::make(ErrorKind::Unsupported, "Unsupported activation");
  }
  const Stages s{&padding_, *conv_, pointwise_ ? &*pointwise_ : nullptr, norm_ ? &*norm_ : nullptr, activation_};
  MUREL_ASSIGN(ConvBlockPlan p, plan_stages(s, t, f));
  if (p.conv_channels != factor_ * out_channels_) {
    return Error::make(ErrorKind::Invalid, "pixel-shuffle convolutions give %" PRIu64 " channels, not %" PRIu64
                       " groups of %" PRIu64, p.conv_channels, factor_, out_channels_);
  }
  // The convolutions' wide map goes to scratch, the shuffle to the output.
  p.scratch = p.wide_at + p.conv_channels * p.out_t * p.out_f;
  return p;
}

Result<TimeFreq> Conv2dNormActPixelShuffle::plan(uint64_t t, uint64_t f) {
  MUREL_ASSIGN(plan_, plan_for(t, f));
  return TimeFreq{plan_.out_t, plan_.out_f * factor_};
}

void Conv2dNormActPixelShuffle::run_with(const ConvBlockPlan& p, const Arena& arena, const float* in, float* out,
                                         float* scratch) const noexcept {
  const Stages s{&padding_, *conv_, pointwise_ ? &*pointwise_ : nullptr, norm_ ? &*norm_ : nullptr, activation_};
  float* wide = scratch + p.wide_at;
  run_stages(arena, s, p, in, wide, scratch);
  // Sub-bin j of bin f in channel k reads channel j * out_channels + k.
  const uint64_t r = factor_, O = out_channels_, T = p.out_t, F = p.out_f, plane = T * F;
  for (uint64_t k = 0; k < O; ++k)
    for (uint64_t t = 0; t < T; ++t) {
      float* row = out + (k * T + t) * F * r;
      for (uint64_t j = 0; j < r; ++j) {
        const float* src = wide + (j * O + k) * plane + t * F;
        for (uint64_t f = 0; f < F; ++f) row[f * r + j] = src[f];
      }
    }
}

void Conv2dNormActPixelShuffle::run(const Arena& arena, const float* in, float* out, float* scratch) const noexcept {
  run_with(plan_, arena, in, out, scratch);
}

Result<Tensor> Conv2dNormActPixelShuffle::forward(Arena& arena, Tensor input) const {
  return forward_samples(
      arena, std::move(input), "pixel-shuffle block", conv_->in_channels(),
      [&](uint64_t t, uint64_t f) -> Result<SamplePlan> {
        MUREL_ASSIGN(const ConvBlockPlan p, plan_for(t, f));
        return SamplePlan{p, out_channels_, p.out_t, p.out_f * factor_};
      },
      [&](const ConvBlockPlan& p, const float* x, float* y, float* scratch) { run_with(p, arena, x, y, scratch); });
}

Result<Conv2dNormActTransposed> Conv2dNormActTransposed::create(uint64_t channels, uint64_t factor, uint64_t kernel_f,
                                                                std::optional<Activation> activation,
                                                                const Conv2dNormActParams& params) {
  // The output padding kernel_f / 2 must stay below the stride, as in the transposed form it mirrors.
  if (channels == 0 || factor == 0 || kernel_f == 0 || kernel_f / 2 >= factor) {
    return Error::make(ErrorKind::Invalid, "transposed block needs channels, a stride above half the kernel "
                       "(%" PRIu64 " channels, stride %" PRIu64 ", kernel %" PRIu64 ")", channels, factor, kernel_f);
  }
  const Tensor& w = params.conv.weight;
  if (w.ndim() != 2 || w.dim(0) != channels || w.dim(1) != kernel_f || !w.is_contiguous()) {
    return Error::make(ErrorKind::Invalid, "transposed taps must be a contiguous [%" PRIu64 ", %" PRIu64 "]",
                       channels, kernel_f);
  }
  MUREL_TRY(check_span(w, "transposed taps"));
  Conv2dNormActTransposed b;
  if (params.conv.bias) {
    const Tensor& bias = *params.conv.bias;
    if (bias.numel() != channels || !bias.is_contiguous()) {
      return Error::make(ErrorKind::Invalid, "transposed bias must hold %" PRIu64 " values", channels);
    }
    MUREL_TRY(check_span(bias, "transposed bias"));
    b.bias_ = bias.borrow();
  }
  if (!params.pointwise) return Error::make(ErrorKind::Invalid, "%s", kNoPointwise);
  Conv2dConfig pc;
  pc.in_channels = pc.out_channels = channels;
  MUREL_ASSIGN(b.pointwise_, make_conv(pc, *params.pointwise));
  if (params.norm) {
    MUREL_ASSIGN(b.norm_, BatchNorm2d::create(*params.norm, channels));
  }
  b.taps_ = w.borrow();
  b.activation_ = activation;
  b.channels_ = channels;
  b.factor_ = factor;
  b.kernel_f_ = kernel_f;
  return b;
}

Result<TimeFreq> Conv2dNormActTransposed::output_extents(uint64_t t, uint64_t f) const {
  uint64_t of = 0;
  if (f == 0 || !checked_mul(f - 1, factor_, &of) || !checked_add(of, kernel_f_ - kernel_f_ / 2, &of)) {
    return Error::make(ErrorKind::Invalid, "transposed block cannot widen %" PRIu64 " bins", f);
  }
  return TimeFreq{t, of};
}

namespace {
// The published upsampling of one row (factor 2, three taps, Fo = 2 * F): bin 2m takes x[m]
// through the middle tap, bin 2m + 1 takes x[m] through the last tap, then x[m + 1] through the
// first, each a rounded product, then a rounded sum, in this order.
void widen_row_by_two(const float* x, uint64_t F, const float* w, float b, float* o) {
  uint64_t m = 0;
#if defined(__SSE2__)
  // Four bins of x at a time, their even and odd outputs interleaved on the way out; the same
  // operations in the same order as the scalar loop below. The block that ends the row has no
  // x[m + 4]: its last odd output keeps the sum without the first tap.
  const __m128 vb = _mm_set1_ps(b), w0 = _mm_set1_ps(w[0]), w1 = _mm_set1_ps(w[1]), w2 = _mm_set1_ps(w[2]);
  const __m128 last = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (; m + 4 <= F; m += 4) {
    const __m128 x0 = _mm_loadu_ps(x + m);
    const bool ends = m + 4 == F;
    const __m128 x1 = ends ? _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(x0), 4)) : _mm_loadu_ps(x + m + 1);
    const __m128 even = _mm_add_ps(vb, _mm_mul_ps(x0, w1));
    const __m128 base = _mm_add_ps(vb, _mm_mul_ps(x0, w2));
    __m128 odd = _mm_add_ps(base, _mm_mul_ps(x1, w0));
    if (ends) odd = _mm_or_ps(_mm_and_ps(last, base), _mm_andnot_ps(last, odd));
    _mm_storeu_ps(o + 2 * m, _mm_unpacklo_ps(even, odd));
    _mm_storeu_ps(o + 2 * m + 4, _mm_unpackhi_ps(even, odd));
  }
#endif
  for (; m < F; ++m) {
    o[2 * m] = b + x[m] * w[1];
    const float odd = b + x[m] * w[2];
    o[2 * m + 1] = m + 1 < F ? odd + x[m + 1] * w[0] : odd;
  }
}

// Rows [C * T, F] of x widened by the transposed taps into rows [C * T, Fo] of o.
void widen_rows(const float* x, uint64_t rows, uint64_t frames, uint64_t channels, uint64_t F, uint64_t Fo,
                const float* taps, uint64_t kernel_f, uint64_t factor, const std::optional<Tensor>& bias, float* y) {
  const int64_t pad = static_cast<int64_t>(kernel_f / 2);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t c = r % (channels * frames) / frames;
    const float* xr = x + r * F;
    const float* w = taps + c * kernel_f;
    float* o = y + r * Fo;
    const float b0 = bias ? bias->data()[c] : 0.0f;
    if (factor == 2 && kernel_f == 3 && Fo == 2 * F) {
      // Summed in the general loop's order.
      widen_row_by_two(xr, F, w, b0, o);
      continue;
    }
    for (uint64_t j = 0; j < Fo; ++j) o[j] = b0;
    for (uint64_t i = 0; i < F; ++i) {
      for (uint64_t k = 0; k < kernel_f; ++k) {
        const int64_t j = static_cast<int64_t>(i * factor + k) - pad;
        if (j >= 0 && j < static_cast<int64_t>(Fo)) o[j] += xr[i] * w[k];
      }
    }
  }
}
}  // namespace

Result<ConvBlockPlan> Conv2dNormActTransposed::plan_for(uint64_t t, uint64_t f) const {
  if (plan_.ready && plan_.in_t == t && in_f_ == f) return plan_;
  if (activation_ == Activation::LeakyReLU) {
    return Error::make(ErrorKind::Unsupported, "LeakyReLU activation is not supported in Conv2dNormAct");
  }
  MUREL_ASSIGN(const TimeFreq ext, output_extents(t, f));
  // The widened rows go to scratch; the pointwise stage plans over them.
  const Stages s{nullptr, *pointwise_, nullptr, norm_ ? &*norm_ : nullptr, activation_};
  MUREL_ASSIGN(ConvBlockPlan p, plan_stages(s, ext.t, ext.f));
  uint64_t wide = 0;
  if (!checked_mul(channels_ * ext.t, ext.f, &wide) || !checked_add(p.scratch, wide, &wide)) {
    return Error::make(ErrorKind::CapacityOverflow, "transposed block's widened rows overflow");
  }
  p.wide_at = p.scratch;
  p.scratch = wide;
  return p;
}

Result<TimeFreq> Conv2dNormActTransposed::plan(uint64_t t, uint64_t f) {
  MUREL_ASSIGN(plan_, plan_for(t, f));
  in_f_ = f;
  return TimeFreq{plan_.in_t, plan_.in_f};
}

void Conv2dNormActTransposed::run_with(const ConvBlockPlan& p, uint64_t in_f, const Arena& arena, const float* in,
                                       float* out, float* scratch) const noexcept {
  float* wide = scratch + p.wide_at;
  widen_rows(in, channels_ * p.in_t, p.in_t, channels_, in_f, p.in_f, taps_.data(), kernel_f_, factor_, bias_, wide);
  const Stages s{nullptr, *pointwise_, nullptr, norm_ ? &*norm_ : nullptr, activation_};
  run_stages(arena, s, p, wide, out, scratch);
}

void Conv2dNormActTransposed::run(const Arena& arena, const float* in, float* out, float* scratch) const noexcept {
  run_with(plan_, in_f_, arena, in, out, scratch);
}

Result<Tensor> Conv2dNormActTransposed::forward(Arena& arena, Tensor input) const {
  const uint64_t in_f = input.ndim() == 4 ? input.dim(3) : 0;
  return forward_samples(
      arena, std::move(input), "transposed block", channels_,
      [&](uint64_t t, uint64_t f) -> Result<SamplePlan> {
        MUREL_ASSIGN(const ConvBlockPlan p, plan_for(t, f));
        return SamplePlan{p, channels_, p.out_t, p.out_f};
      },
      [&](const ConvBlockPlan& p, const float* x, float* y, float* scratch) {
        run_with(p, in_f, arena, x, y, scratch);
      });
}

}  // namespace murel
