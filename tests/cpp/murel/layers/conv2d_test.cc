/*
 * Checks two-dimensional convolution, from the dense and grouped paths to the depthwise kernels,
 * against a plain double-precision sum over the kernel taps. Arenas and output buffers start as
 * NaN, so elements that were never written show up in the comparisons. Where two routes should do
 * the same arithmetic, such as a batch and its single samples, the bytes are compared; elsewhere a
 * tolerance is used. The column-matrix builder is also tested by itself, and the last tests fix
 * the messages for refused layers and inputs and the release of refused input blocks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "murel/layers/conv2d.h"
#include "murel/layers/conv2d/depthwise.h"
#include "murel/layers/conv2d/im2col.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"
#include "../level_builds.h"
#include "../reference/conv2d_sample.h"
#include "../test_util.h"

namespace murel {
namespace {

using namespace murel::testing;

// NaN is unequal to every value, itself included, and spreads through sums, so an unwritten
// element fails an equality check even when it is first read as an operand.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every arena byte starts as NaN, so an element a path forgets to write shows up.
std::unique_ptr<Arena> nan_arena(const Hardware& hardware = Hardware::host()) {
  // The fill has to happen before the first allocation, since it overwrites the whole of both
  // regions. The capacities count bytes, hence the division by 4 for floats.
  auto arena = make_arena(1 << 20, 8 << 20, 8 << 20, hardware);
  float* s = reinterpret_cast<float*>(arena->stack.base());
  std::fill(s, s + arena->stack.capacity() / 4, kNaN);
  float* h = reinterpret_cast<float*>(arena->heap.base());
  std::fill(h, h + arena->heap.capacity() / 4, kNaN);
  return arena;
}

// Cases fill this by position. Four neighbouring fields share the type Hw, so swapping two of them
// still compiles and merely tests another layer.
struct Layer {
  uint64_t c, out, groups;
  Hw kernel, stride, padding, dilation;
  Conv2dKind kind;
};

// Output length along one axis, with the division rounding down. For 17 columns, kernel 3, stride
// 2 and padding 1 it is (17 + 2 − 2 − 1) / 2 + 1 = 9. The padded input must be at least as long as
// the dilated kernel, or the unsigned subtraction wraps.
uint64_t extent(uint64_t in, uint64_t k, uint64_t s, uint64_t p, uint64_t d) {
  return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

// Cross-correlation of n contiguous [C, H, W] samples in double: output channel o of group
// o / (out / groups) sums, over the group's input channels and the kernel taps, the weight times
// the input at (y*sh + i*dh - ph, x*sw + j*dw - pw), zero outside the input.
std::vector<double> reference(const Layer& l, uint64_t n, uint64_t h, uint64_t w, const std::vector<float>& x,
                              const std::vector<float>& wt, const std::vector<float>* bias) {
  const uint64_t oh = extent(h, l.kernel.h, l.stride.h, l.padding.h, l.dilation.h);
  const uint64_t ow = extent(w, l.kernel.w, l.stride.w, l.padding.w, l.dilation.w);
  // Inputs and outputs per group. With 4 inputs, 6 outputs and 2 groups they are 2 and 3, so
  // output channel 4 belongs to group 1 and reads input channels 2 and 3.
  const uint64_t cg = l.c / l.groups, og = l.out / l.groups;
  const uint64_t cols = cg * l.kernel.h * l.kernel.w;
  std::vector<double> y(n * l.out * oh * ow);
  for (uint64_t s = 0; s < n; ++s)
    for (uint64_t o = 0; o < l.out; ++o)
      for (uint64_t oy = 0; oy < oh; ++oy)
        for (uint64_t ox = 0; ox < ow; ++ox) {
          // A bias may hold fewer values than there are output channels; channels past its end
          // start from zero.
          double acc = bias && o < bias->size() ? (*bias)[o] : 0.0;
          for (uint64_t ci = 0; ci < cg; ++ci)
            for (uint64_t i = 0; i < l.kernel.h; ++i)
              for (uint64_t j = 0; j < l.kernel.w; ++j) {
                // Both positions are signed because padding can place a tap before the first row
                // or column. Such taps are skipped, which is the same as reading zero there.
                const int64_t iy = int64_t(oy * l.stride.h + i * l.dilation.h) - int64_t(l.padding.h);
                const int64_t ix = int64_t(ox * l.stride.w + j * l.dilation.w) - int64_t(l.padding.w);
                if (iy < 0 || ix < 0 || iy >= int64_t(h) || ix >= int64_t(w)) continue;
                const uint64_t c = (o / og) * cg + ci;
                // A weight row is laid out as channel within the group, then kernel row, then
                // kernel column, while the input index uses the absolute channel c.
                acc += double(wt[o * cols + (ci * l.kernel.h + i) * l.kernel.w + j]) *
                       double(x[((s * l.c + c) * h + uint64_t(iy)) * w + uint64_t(ix)]);
              }
          y[((s * l.out + o) * oh + oy) * ow + ox] = acc;
        }
  return y;
}

// Layer and Conv2dConfig order their fields differently: here padding, dilation and stride come
// before the kernel. This one place does the reordering.
Conv2dConfig config_of(const Layer& l) {
  return Conv2dConfig{l.c, l.out, l.groups, l.padding, l.dilation, l.stride, l.kernel, l.kind};
}

// Rows are output channels and columns are one group's taps, so callers recover the column count
// as size / out. Three inputs in 3 groups with 6 outputs and a 3x3 kernel need 6 · 1 · 9 = 54
// values.
std::vector<float> weights_for(const Layer& l, uint32_t seed) {
  return random_vector(l.out * (l.c / l.groups) * l.kernel.h * l.kernel.w, seed);
}

// How a case hands its input to the layer.
enum class Input { Sample3d, Batch4d, Strided4d };

struct ForwardCase {
  const char* name;
  Layer layer;
  // Sample3d needs n = 1, because that input is allocated without a batch axis and has room for a
  // single sample.
  uint64_t n, h, w;
  Input input;
  bool bias;
};

TEST(Conv2d, ForwardMatchesDoubleReference) {
  using K = Conv2dKind;
  const ForwardCase cases[] = {
      {"dense 1x1 copy path", {5, 7, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, K::Dense}, 1, 6, 9, Input::Sample3d, true},
      {"dense 1x1 stride 2", {4, 6, 1, {1, 1}, {2, 2}, {0, 0}, {1, 1}, K::Dense}, 1, 7, 9, Input::Sample3d, false},
      {"dense 1x1 padded", {3, 5, 1, {1, 1}, {1, 1}, {1, 2}, {1, 1}, K::Dense}, 1, 4, 5, Input::Batch4d, true},
      {"dense 1x3 pad (0,1) stride (1,2)", {3, 4, 1, {1, 3}, {1, 2}, {0, 1}, {1, 1}, K::Dense}, 1, 5, 17, Input::Batch4d, true},
      {"dense 3x3 pad 1", {4, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, K::Dense}, 3, 6, 11, Input::Batch4d, true},
      {"dense 3x3 dilation 2", {2, 3, 1, {3, 3}, {1, 1}, {2, 2}, {2, 2}, K::Dense}, 1, 7, 8, Input::Sample3d, false},
      {"dense 2x4 mixed", {3, 5, 1, {2, 4}, {2, 1}, {1, 2}, {1, 2}, K::Dense}, 2, 9, 13, Input::Strided4d, true},
      {"dense 5x1 stride 2", {2, 2, 1, {5, 1}, {2, 2}, {2, 0}, {1, 1}, K::Dense}, 1, 11, 6, Input::Sample3d, true},
      {"grouped 2 3x3", {4, 6, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}, K::Grouped}, 1, 6, 10, Input::Batch4d, true},
      {"grouped 2 1x3 stride 2", {4, 8, 2, {1, 3}, {1, 2}, {0, 1}, {1, 1}, K::Grouped}, 3, 4, 15, Input::Strided4d, false},
      {"grouped 4 1x1", {8, 8, 4, {1, 1}, {1, 1}, {0, 0}, {1, 1}, K::Grouped}, 1, 3, 7, Input::Sample3d, true},
      {"grouped 3 2x2 dilation", {6, 3, 3, {2, 2}, {2, 1}, {1, 1}, {2, 3}, K::Grouped}, 1, 8, 9, Input::Sample3d, true},
      {"depthwise 3x3 stride (1,2)", {4, 4, 4, {3, 3}, {1, 2}, {1, 1}, {1, 1}, K::Depthwise}, 1, 7, 37, Input::Batch4d, true},
      {"depthwise 3x3 m2 pad 3", {3, 6, 3, {3, 3}, {1, 1}, {3, 3}, {1, 1}, K::Depthwise}, 2, 5, 21, Input::Strided4d, true},
      {"depthwise 3x3 dilation 2", {4, 4, 4, {3, 3}, {1, 2}, {1, 1}, {2, 2}, K::Depthwise}, 1, 7, 20, Input::Sample3d, true},
      {"depthwise 1x3 m2", {2, 4, 2, {1, 3}, {1, 1}, {0, 1}, {1, 1}, K::Depthwise}, 1, 3, 40, Input::Batch4d, false},
      {"depthwise 1x1 stride 2 m2", {3, 6, 3, {1, 1}, {2, 2}, {0, 0}, {1, 1}, K::Depthwise}, 1, 6, 35, Input::Sample3d, true},
      {"depthwise 1x1 padded", {3, 3, 3, {1, 1}, {1, 1}, {0, 1}, {1, 1}, K::Depthwise}, 1, 4, 9, Input::Sample3d, true},
      {"depthwise 2x5 m3", {2, 6, 2, {2, 5}, {2, 3}, {1, 2}, {1, 1}, K::Depthwise}, 2, 9, 23, Input::Batch4d, true},
  };
  // The seed advances before every draw, so weights, bias and input differ from one another and
  // from case to case.
  uint32_t seed = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Layer& l = k.layer;
    // A fresh arena per case restores the NaN fill; a reused one could hide a missing write behind
    // an earlier result.
    auto arena = nan_arena();
    auto wt = weights_for(l, ++seed);
    auto bias = random_vector(l.out, ++seed);
    Conv2dParams params{Tensor::borrowed(wt.data(), {l.out, wt.size() / l.out}), std::nullopt};
    if (k.bias) params.bias = Tensor::borrowed(bias.data(), {l.out});
    auto conv = Conv2d::create(config_of(l), params);
    ASSERT_TRUE(conv.ok()) << conv.error().message();

    const uint64_t n = k.n, sample = l.c * k.h * k.w;
    auto x = random_vector(n * sample, ++seed);
    // Strided batches keep a gap of unread NaNs between samples.
    const uint64_t gap = 13;
    std::vector<float> store = nan_vector(n * (sample + gap));
    Tensor input;
    if (k.input == Input::Strided4d) {
      // The samples are spread out here, while x stays compact for the reference. In the 2x4 case
      // a sample has 3 · 9 · 13 = 351 values and the next one starts 364 further on.
      for (uint64_t s = 0; s < n; ++s) std::copy_n(x.begin() + s * sample, sample, store.begin() + s * (sample + gap));
      const uint64_t shape[4] = {n, l.c, k.h, k.w};
      const uint64_t strides[4] = {sample + gap, k.h * k.w, k.w, 1};
      // The length stops at the end of the last sample and leaves out its trailing gap: 364 + 351
      // = 715 for that case. Reading the gap between samples would bring NaN into the output.
      input = Tensor::borrowed(store.data(), (n - 1) * (sample + gap) + sample, 4, shape, strides);
    } else {
      auto heap_input = k.input == Input::Sample3d ? arena->heap.alloc_tensor({l.c, k.h, k.w})
                                                   : arena->heap.alloc_tensor({n, l.c, k.h, k.w});
      ASSERT_TRUE(heap_input.ok());
      std::copy(x.begin(), x.end(), heap_input->data());
      // The heap block is handed over with the tensor, so the convolution has to release it; the
      // heap checks below depend on that.
      input = std::move(heap_input).value();
    }

    auto out = reference::conv2d_forward(*conv, *arena, std::move(input));
    ASSERT_TRUE(out.ok()) << out.error().message();
    const uint64_t oh = extent(k.h, l.kernel.h, l.stride.h, l.padding.h, l.dilation.h);
    const uint64_t ow = extent(k.w, l.kernel.w, l.stride.w, l.padding.w, l.dilation.w);
    // The output follows the rank of the input: a single sample gives three dimensions, and a
    // batch of one keeps its leading 1.
    if (k.input == Input::Sample3d) {
      EXPECT_EQ(std::vector<uint64_t>(out->shape().begin(), out->shape().end()), (std::vector<uint64_t>{l.out, oh, ow}));
    } else {
      EXPECT_EQ(std::vector<uint64_t>(out->shape().begin(), out->shape().end()),
                (std::vector<uint64_t>{n, l.out, oh, ow}));
    }
    EXPECT_EQ(out->kind(), AllocationKind::Heap);
    EXPECT_TRUE(out->is_contiguous());
    expect_close(to_vector(out.value()), reference(l, n, k.h, k.w, x, wt, k.bias ? &bias : nullptr), 1e-5);
    EXPECT_EQ(arena->stack.used_bytes(), 0u);
    EXPECT_EQ(arena->stack.slot_count(), 0u);
    // Only the output is left in the heap: the input and every per-sample block are gone.
    EXPECT_LE(arena->heap.used_bytes(), 64 + 4 * out->numel());
    out->release();
    EXPECT_EQ(arena->heap.used_bytes(), 0u);
  }
}

TEST(Conv2d, BatchSamplesEqualSingleSampleResults) {
  const Layer l{3, 4, 1, {3, 3}, {1, 2}, {1, 1}, {1, 1}, Conv2dKind::Dense};
  const uint64_t n = 3, h = 5, w = 9;
  auto wt = weights_for(l, 1), bias = random_vector(l.out, 2), x = random_vector(n * l.c * h * w, 3);
  auto conv = Conv2d::create(config_of(l), {Tensor::borrowed(wt.data(), {l.out, wt.size() / l.out}),
                                            Tensor::borrowed(bias.data(), {l.out})});
  ASSERT_TRUE(conv.ok());
  auto arena = nan_arena();
  auto batch = reference::conv2d_forward(*conv, *arena, Tensor::borrowed(x.data(), {n, l.c, h, w}));
  ASSERT_TRUE(batch.ok());
  const auto all = to_vector(batch.value());
  // Values per output sample. The layer gives 4 channels of 5x5, so a block is 100 of the 300
  // values.
  const uint64_t block = all.size() / n;
  for (uint64_t s = 0; s < n; ++s) {
    auto one = reference::conv2d_forward(*conv, *arena, Tensor::borrowed(x.data() + s * l.c * h * w, {l.c, h, w}));
    ASSERT_TRUE(one.ok());
    const auto v = to_vector(one.value());
    // Bits are compared instead of using a tolerance, because a sample's rounding must not depend
    // on its place in the batch.
    EXPECT_EQ(0, std::memcmp(v.data(), all.data() + s * block, block * sizeof(float))) << "sample " << s;
  }
}

TEST(Conv2d, ShortBiasCoversOnlyItsChannels) {
  const Layer l{2, 4, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, Conv2dKind::Dense};
  auto wt = weights_for(l, 4), x = random_vector(2 * 3 * 3, 5);
  // Two values for four output channels: channels 2 and 3 must come out without bias. A value
  // applied to the wrong channel would be off by 10 or 20, far beyond the tolerance.
  std::vector<float> bias = {10.0f, -20.0f};
  auto conv = Conv2d::create(config_of(l), {Tensor::borrowed(wt.data(), {4, 2}), Tensor::borrowed(bias.data(), {2})});
  ASSERT_TRUE(conv.ok());
  auto arena = nan_arena();
  auto out = reference::conv2d_forward(*conv, *arena, Tensor::borrowed(x.data(), {2, 3, 3}));
  ASSERT_TRUE(out.ok());
  expect_close(to_vector(out.value()), reference(l, 1, 3, 3, x, wt, &bias), 1e-5);
}

// A 1x1 dense convolution multiplies its input in place of the column matrix (a plain copy of
// it): the values must be those of the product over that copy plus the bias, bit for bit, for
// channel counts around the row blocks and planes on and off the vector width, with the input
// span running past C*H*W and without a stack slot left behind.
TEST(Conv2d, PointwiseEqualsTheProductOverTheColumnMatrix) {
  // Rows are input channels, output channels, height and width. The planes have 32, 8, 10, 21 and
  // 96 elements.
  const uint64_t dims[][4] = {{64, 64, 1, 32}, {64, 64, 1, 8}, {8, 17, 2, 5}, {5, 9, 3, 7}, {64, 128, 1, 96}};
  for (const auto& d : dims) {
    const uint64_t c = d[0], o = d[1], h = d[2], w = d[3], extra = 24;
    SCOPED_TRACE(std::to_string(c) + " -> " + std::to_string(o) + " channels of " + std::to_string(h) + "x" +
                 std::to_string(w));
    const Layer l{c, o, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, Conv2dKind::Dense};
    auto wt = weights_for(l, 6), bias = random_vector(o, 7), x = random_vector(c * h * w + extra, 8);
    auto conv = Conv2d::create(config_of(l), {Tensor::borrowed(wt.data(), {o, c}), Tensor::borrowed(bias.data(), {o})});
    ASSERT_TRUE(conv.ok());
    auto arena = nan_arena();
    const uint64_t shape[4] = {1, c, h, w}, strides[4] = {c * h * w, h * w, w, 1};
    // The tensor claims all of x, 24 values more than its shape addresses, so code that took the
    // length for the plane would use too much.
    auto out = reference::conv2d_forward(*conv, *arena, Tensor::borrowed(x.data(), x.size(), 3, shape, strides));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(arena->stack.used_bytes(), 0u);
    // This copy holds exactly C · H · W values, without the extra tail. For a 1x1 kernel with unit
    // stride and no padding it already is the column matrix.
    std::vector<float> cols(x.begin(), x.begin() + static_cast<int64_t>(c * h * w)), want(o * h * w);
    Tensor tc = Tensor::borrowed(cols.data(), {c, h * w}), tw = Tensor::borrowed(wt.data(), {o, c});
    Tensor tr = Tensor::borrowed(want.data(), {o, h * w});
    ASSERT_TRUE(matmul(*arena, tw, tc, tr).ok());
    // The bias is added after the whole product. Starting each sum from the bias could round
    // differently and break the comparison of bits.
    for (uint64_t k = 0; k < o; ++k)
      for (uint64_t q = 0; q < h * w; ++q) want[k * h * w + q] += bias[k];
    const auto got = to_vector(out.value());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
  }
}

// The column matrix against its definition, including an input whose span runs past C*H*W.
TEST(Im2col, MatrixFollowsDefinitionAndCopiesOnlyThePlane) {
  struct G {
    const char* name;
    Hw kernel, stride, padding, dilation;
  };
  const G cases[] = {
      {"1x1 copy", {1, 1}, {1, 1}, {0, 0}, {1, 1}},
      {"1x1 stride 2", {1, 1}, {2, 2}, {0, 0}, {1, 1}},
      {"1x3 padded strided", {1, 3}, {2, 3}, {1, 1}, {1, 1}},
      {"3x3 dilated", {3, 3}, {1, 2}, {2, 1}, {2, 2}},
  };
  const uint64_t c = 3, h = 6, w = 8, extra = 40;
  // The 40 values beyond the three planes are ordinary numbers. If the builder copied the full
  // span, they would replace the NaNs that are checked just behind the matrix.
  auto x = random_vector(c * h * w + extra, 9);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto arena = nan_arena();
    // The last two members are the output height and width, which the caller has to work out; the
    // builder's column count is their product.
    const ConvGeometry g{k.kernel, k.stride, k.padding, k.dilation,
                         extent(h, k.kernel.h, k.stride.h, k.padding.h, k.dilation.h),
                         extent(w, k.kernel.w, k.stride.w, k.padding.w, k.dilation.w)};
    const uint64_t shape[4] = {1, c, h, w}, strides[4] = {c * h * w, h * w, w, 1};
    auto cols = im2col(arena->stack, Tensor::borrowed(x.data(), x.size(), 3, shape, strides), g);
    ASSERT_TRUE(cols.ok()) << cols.error().message();
    const uint64_t taps = k.kernel.h * k.kernel.w, p = g.oh * g.ow;
    ASSERT_EQ(cols->dim(0), c * taps);
    ASSERT_EQ(cols->dim(1), p);
    for (uint64_t r = 0; r < c * taps; ++r)
      for (uint64_t q = 0; q < p; ++q) {
        // A row number is split into channel, kernel row and kernel column. With a 3x3 kernel, row
        // 14 is channel 14 / 9 = 1, kernel row (14 / 3) % 3 = 1 and kernel column 14 % 3 = 2.
        const uint64_t ch = r / taps, i = (r / k.kernel.w) % k.kernel.h, j = r % k.kernel.w;
        // A column number is an output position in row-major order: q / ow gives the output row
        // and q % ow the output column.
        const int64_t iy = int64_t((q / g.ow) * k.stride.h + i * k.dilation.h) - int64_t(k.padding.h);
        const int64_t ix = int64_t((q % g.ow) * k.stride.w + j * k.dilation.w) - int64_t(k.padding.w);
        const bool inside = iy >= 0 && ix >= 0 && iy < int64_t(h) && ix < int64_t(w);
        const float want = inside ? x[(ch * h + uint64_t(iy)) * w + uint64_t(ix)] : 0.0f;
        ASSERT_EQ(cols->data()[r * p + q], want) << "row " << r << " column " << q;
      }
    // Nothing beyond the matrix was written.
    for (uint64_t e = 0; e < extra; ++e) ASSERT_TRUE(std::isnan(cols->data()[c * taps * p + e])) << e;
    cols->release();
    EXPECT_EQ(arena->stack.used_bytes(), 0u);
  }
}

// Maps whose channels are interleaved ([C, S, h, w], as a batch of segments is held) give their
// column matrices side by side in one matrix of S times the columns, each equal to its own map's.
TEST(Im2col, InterleavedMapsGiveTheirMatricesSideBySide) {
  const uint64_t c = 3, h = 5, w = 4, maps = 3;
  // A 3x3 kernel with stride 1 and padding 1 keeps the map size, so h and w also serve as the
  // output extents.
  const ConvGeometry g{{3, 3}, {1, 1}, {1, 1}, {1, 1}, h, w};
  auto x = random_vector(c * maps * h * w, 11);
  // Each map fills 20 columns of its own, and a shared row holds 3 · 20 = 60 of them, which is the
  // distance between rows in the common matrix.
  const uint64_t plane = g.oh * g.ow, rows = c * 9, ld = maps * plane;
  // The common matrix starts as NaN, so a column that no map wrote fails the comparison.
  std::vector<float> side(rows * ld, kNaN), own(rows * plane), alone(c * h * w);
  // Map s starts s planes into the data, and its channels lie maps · h · w = 60 values apart. Its
  // output starts at column s · 20 of the common matrix.
  for (uint64_t s = 0; s < maps; ++s)
    im2col_into(x.data() + s * h * w, c, maps * h * w, h, w, g, side.data() + s * plane, ld);
  // Comparison waits until every map has been written; a map that spilled into its neighbour's
  // columns would otherwise go unnoticed.
  for (uint64_t s = 0; s < maps; ++s) {
    SCOPED_TRACE(s);
    // Collects the channels of map s into one contiguous block. Channel 2 of map 1, for example,
    // is plane 2 · 3 + 1 = 7 of the interleaved data.
    for (uint64_t ch = 0; ch < c; ++ch)
      std::copy_n(x.begin() + (ch * maps + s) * h * w, h * w, alone.begin() + ch * h * w);
    im2col_into(alone.data(), c, h, w, g, own.data());
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t q = 0; q < plane; ++q) ASSERT_EQ(side[r * ld + s * plane + q], own[r * plane + q]) << r << ", " << q;
  }
}

// The direct kernels of every build this CPU runs and the per-channel column-matrix path compute
// the same cross-correlation; the layer picks the kernel for the common shapes and the column path
// for the rest.
TEST(Conv2dDepthwise, DirectAndGenericPathsAgree) {
  struct D {
    const char* name;
    Layer layer;
    uint64_t h, w;
    DepthwiseKernel kernel;
  };
  using K = DepthwiseKernel;
  const auto dw = Conv2dKind::Depthwise;
  const D cases[] = {
      {"1x1 stride 2 m2", {3, 6, 3, {1, 1}, {2, 2}, {0, 0}, {1, 1}, dw}, 6, 41, K::K1x1},
      {"1x3 pad (0,1)", {4, 4, 4, {1, 3}, {1, 1}, {0, 1}, {1, 1}, dw}, 3, 15, K::K1x3},
      {"1x3 stride 2 m2", {2, 4, 2, {1, 3}, {1, 2}, {1, 1}, {1, 1}, dw}, 4, 50, K::K1x3},
      {"3x3 stride (1,2) pad 1", {4, 4, 4, {3, 3}, {1, 2}, {1, 1}, {1, 1}, dw}, 7, 45, K::K3x3},
      {"3x3 pad 3", {2, 2, 2, {3, 3}, {1, 1}, {3, 3}, {1, 1}, dw}, 4, 19, K::K3x3},
      {"3x3 stride 3 m3", {2, 6, 2, {3, 3}, {2, 3}, {1, 0}, {1, 1}, dw}, 8, 29, K::K3x3},
      {"3x3 dilation 2", {3, 3, 3, {3, 3}, {1, 1}, {1, 1}, {2, 2}, dw}, 7, 20, K::Generic},
      {"1x1 padded", {3, 3, 3, {1, 1}, {1, 1}, {0, 1}, {1, 1}, dw}, 4, 9, K::Generic},
  };
  const auto builds = runnable_builds();
  uint32_t seed = 500;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Layer& l = k.layer;
    // Fixes the choice before comparing values, since both paths give nearly the same numbers and
    // a wrong choice could pass. Dilation, and padding on a 1x1 kernel, lead to the generic path.
    ASSERT_EQ(select_depthwise_kernel(l.kernel, l.padding, l.dilation), k.kernel);
    auto wt = weights_for(l, ++seed), x = random_vector(l.c * k.h * k.w, ++seed);
    const ConvGeometry g{l.kernel, l.stride, l.padding, l.dilation,
                         extent(k.h, l.kernel.h, l.stride.h, l.padding.h, l.dilation.h),
                         extent(k.w, l.kernel.w, l.stride.w, l.padding.w, l.dilation.w)};
    const uint64_t p = g.oh * g.ow, taps = l.kernel.h * l.kernel.w;
    Tensor input = Tensor::borrowed(x.data(), {l.c, k.h, k.w});
    Tensor weight = Tensor::borrowed(wt.data(), {l.out, taps});
    const auto want = reference(l, 1, k.h, k.w, x, wt, nullptr);
    auto arena = nan_arena();

    auto generic = nan_vector(l.out * p);
    Tensor gen_out = Tensor::borrowed(generic.data(), {l.out, p});
    ASSERT_TRUE(depthwise_generic(arena->stack, input, weight, g, gen_out).ok());
    expect_close(generic, want, 1e-5, "generic");
    EXPECT_EQ(arena->stack.used_bytes(), 0u);

    // The layer's choice: the direct kernel of the process's level, or the generic path.
    auto conv = Conv2d::create(config_of(l), {weight.borrow(), std::nullopt});
    ASSERT_TRUE(conv.ok());
    auto layer_out = reference::conv2d_forward(*conv, *arena, input.borrow());
    ASSERT_TRUE(layer_out.ok()) << layer_out.error().message();
    const auto from_layer = to_vector(layer_out.value());
    // With no direct kernel for the shape, the layer must match the generic path bit for bit and
    // the direct entry point must refuse the request. The remaining comparisons need a direct
    // result, so the case ends here.
    if (k.kernel == K::Generic) {
      EXPECT_EQ(0, std::memcmp(from_layer.data(), generic.data(), p * l.out * sizeof(float)));
      EXPECT_FALSE(depthwise_direct(SimdLevel::Scalar, k.kernel, input, weight, g, gen_out).ok());
      continue;
    }
    for (const LevelBuild& b : builds) {
      SCOPED_TRACE(b.name);
      // A new NaN buffer for each build keeps one build's output from covering for another's.
      auto direct = nan_vector(l.out * p);
      Tensor dir_out = Tensor::borrowed(direct.data(), {l.out, p});
      auto st = depthwise_direct(b.level, k.kernel, input, weight, g, dir_out);
      ASSERT_TRUE(st.ok()) << st.error().message();
      expect_close(direct, want, 1e-5, b.name);
      for (size_t i = 0; i < direct.size(); ++i) {
        // A single tap rounds once in both paths.
        if (k.kernel == K::K1x1) {
          ASSERT_EQ(direct[i], generic[i]) << i;
        }
        // The bound is 1e-5 for values up to 1 in size and relative above that: a generic result
        // of 50 allows a difference of 5e-4. Sums over several taps may round differently in the
        // two paths.
        ASSERT_LE(std::fabs(direct[i] - generic[i]), 1e-5f * std::fmax(1.0f, std::fabs(generic[i]))) << i;
      }
      // The layer runs the direct kernel of the level its arena's description gives.
      if (b.level == arena->hardware().layers()) {
        EXPECT_EQ(0, std::memcmp(from_layer.data(), direct.data(), p * l.out * sizeof(float)));
      }
      // The same layer object runs again on an arena whose hardware description is held to this
      // build's level. Equal bits show that the level is taken from the arena on each run and not
      // fixed when the layer was created.
      auto held = nan_arena(*Hardware::host().at_level(b.level));
      auto held_out = reference::conv2d_forward(*conv, *held, input.borrow());
      ASSERT_TRUE(held_out.ok()) << held_out.error().message();
      EXPECT_EQ(0, std::memcmp(to_vector(held_out.value()).data(), direct.data(), p * l.out * sizeof(float)));
    }
  }
}

struct BuildFailure {
  const char* name;
  Conv2dConfig config;
  std::vector<uint64_t> weight_shape;
  const char* message;
};

TEST(Conv2d, ConstructionRefusesMisfits) {
  using K = Conv2dKind;
  // The parameter order here suits the table, with the rarely changed settings last, and differs
  // from the order of Conv2dConfig, so the body places the values by meaning.
  auto cfg = [](uint64_t in, uint64_t out, uint64_t groups, Hw kernel, K kind, Hw stride = {1, 1},
                Hw dilation = {1, 1}, Hw padding = {0, 0}) {
    return Conv2dConfig{in, out, groups, padding, dilation, stride, kernel, kind};
  };
  // Full messages are compared, so each row also fixes which check answers. Zero groups must be
  // caught before anything is divided by them. The dense layer with 2 groups has a weight that
  // would fit a grouped layer, so its kind is what is refused. For the dilation of 2^63, the reach
  // 2^63 · 2 does not fit in 64 bits.
  const BuildFailure cases[] = {
      {"zero kernel", cfg(2, 2, 1, {0, 3}, K::Dense), {2, 0}, "Conv2D kernel must be at least 1x1, got 0x3"},
      {"zero stride", cfg(2, 2, 1, {3, 3}, K::Dense, {1, 0}), {2, 18}, "Conv2D stride must be at least 1, got (1, 0)"},
      {"zero dilation", cfg(2, 2, 1, {3, 3}, K::Dense, {1, 1}, {0, 1}), {2, 18},
       "Conv2D dilation must be at least 1, got (0, 1)"},
      {"zero groups", cfg(2, 2, 0, {1, 1}, K::Grouped), {2, 2}, "Conv2D groups must be at least 1"},
      {"zero channels", cfg(0, 2, 1, {1, 1}, K::Dense), {2, 0}, "Conv2D needs at least one channel, got 0 in and 2 out"},
      {"in not divisible", cfg(5, 4, 2, {1, 1}, K::Grouped), {4, 2},
       "Conv2D channels (5 in, 4 out) are not divisible by 2 groups"},
      {"out not divisible", cfg(4, 5, 2, {1, 1}, K::Grouped), {5, 2},
       "Conv2D channels (4 in, 5 out) are not divisible by 2 groups"},
      {"depthwise out below channels", cfg(4, 2, 4, {3, 3}, K::Depthwise), {2, 9},
       "Conv2D channels (4 in, 2 out) are not divisible by 4 groups"},
      {"dense with groups", cfg(4, 4, 2, {1, 1}, K::Dense), {4, 2}, "Dense Conv2D needs 1 group, got 2"},
      {"depthwise groups", cfg(4, 8, 2, {3, 3}, K::Depthwise), {8, 18},
       "Depthwise Conv2D needs groups equal to its 4 input channels, got 2"},
      {"dilated reach overflows", cfg(1, 1, 1, {3, 3}, K::Dense, {1, 1}, {uint64_t{1} << 63, 1}), {1, 9},
       "Conv2D kernel, dilation or padding overflows 64-bit arithmetic"},
      {"weight rows", cfg(2, 3, 1, {3, 3}, K::Dense), {4, 18},
       "Dense Conv2D weight of shape [4, 18] does not fit [3, 18]"},
      {"weight columns", cfg(4, 4, 2, {1, 3}, K::Grouped), {4, 12},
       "Grouped Conv2D weight of shape [4, 12] does not fit [4, 6]"},
      {"weight 3d", cfg(2, 2, 2, {3, 3}, K::Depthwise), {2, 3, 3},
       "Depthwise Conv2D weight has 3 dimensions, expected 2"},
  };
  std::vector<float> storage(64, 0.5f);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conv2dParams params{Tensor::borrowed(storage.data(), std::span<const uint64_t>(k.weight_shape)), std::nullopt};
    auto conv = Conv2d::create(k.config, params);
    ASSERT_FALSE(conv.ok());
    EXPECT_STREQ(conv.error().message(), k.message);
  }

  // A weight view whose span runs past its storage, and a strided depthwise weight.
  const uint64_t shape[4] = {1, 1, 2, 9}, strides[4] = {18, 18, 9, 1}, wide[4] = {36, 36, 18, 1};
  // The shape is right, but the last element is at 9 + 8 = 17, so 18 values are needed and 10 are
  // held.
  auto short_span = Conv2d::create(cfg(2, 2, 2, {3, 3}, K::Depthwise), {Tensor::borrowed(storage.data(), 10, 2, shape, strides), std::nullopt});
  ASSERT_FALSE(short_span.ok());
  EXPECT_STREQ(short_span.error().message(), "Conv2D weight addresses 18 elements but holds 10");
  // Rows 18 apart end at 18 + 8 = 26, inside the 27 values held. The span check passes, and the
  // gap between rows is what gets this weight refused.
  auto strided = Conv2d::create(cfg(2, 2, 2, {3, 3}, K::Depthwise), {Tensor::borrowed(storage.data(), 27, 2, shape, wide), std::nullopt});
  ASSERT_FALSE(strided.ok());
  EXPECT_STREQ(strided.error().message(), "Depthwise Conv2D weight must be contiguous");
}

TEST(Conv2d, ForwardRefusesBadInputsAndReleasesThem) {
  // The vertical dilation is 2 and the horizontal one 1, with padding on the width alone. A height
  // can therefore be too small while the width is fine.
  const Layer l{2, 3, 1, {3, 3}, {1, 1}, {0, 1}, {2, 1}, Conv2dKind::Dense};
  auto wt = weights_for(l, 8);
  auto conv = Conv2d::create(config_of(l), {Tensor::borrowed(wt.data(), {3, 18}), std::nullopt});
  ASSERT_TRUE(conv.ok());
  struct Bad {
    const char* name;
    std::vector<uint64_t> shape;
    const char* message;
  };
  const Bad cases[] = {
      {"1-D", {16}, "Conv2D only works for 3D and 4D inputs"},
      {"2-D", {4, 4}, "Conv2D only works for 3D and 4D inputs"},
      // The dilated kernel reaches 5 rows; 4 rows without vertical padding make no output row.
      {"too short", {2, 4, 6}, "Conv2D input height 4 with padding 0 is smaller than the dilated kernel's 5"},
      {"too short 4-D", {1, 2, 4, 6}, "Conv2D input height 4 with padding 0 is smaller than the dilated kernel's 5"},
      {"wrong channels", {3, 6, 6}, "Conv2D input has 3 channels, the layer expects 2"},
      {"wrong channels 4-D", {2, 1, 6, 6}, "Conv2D input has 1 channels, the layer expects 2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto arena = nan_arena();
    // The input lives in the arena's heap so that a leak can be seen. Its values are never set, as
    // these refusals concern the shape alone.
    auto in = arena->heap.alloc_tensor(std::span<const uint64_t>(k.shape));
    ASSERT_TRUE(in.ok());
    auto out = reference::conv2d_forward(*conv, *arena, std::move(in).value());
    ASSERT_FALSE(out.ok());
    EXPECT_STREQ(out.error().message(), k.message);
    // The input was moved into the call, so a count of zero shows that the failing path released
    // it.
    EXPECT_EQ(arena->heap.used_bytes(), 0u);
    EXPECT_EQ(arena->stack.used_bytes(), 0u);
  }

  // Samples must be contiguous [C, H, W] blocks.
  auto arena = nan_arena();
  auto x = random_vector(2 * 6 * 12, 9);
  Tensor parent = Tensor::borrowed(x.data(), {2, 6, 12});
  // Keeps 6 of the 12 columns, so rows are 6 long but 12 apart. Channels and extents suit the
  // layer, which leaves contiguity as the reason for the refusal.
  auto half = parent.view({kAll, kAll, {0, 6}});
  ASSERT_TRUE(half.ok());
  auto r3 = reference::conv2d_forward(*conv, *arena, std::move(half).value());
  ASSERT_FALSE(r3.ok());
  EXPECT_STREQ(r3.error().message(), "Conv2D sample must be contiguous");
  Tensor parent4 = Tensor::borrowed(x.data(), {1, 2, 6, 12});
  // The same cut behind a batch axis, where a different message is expected. A gap between samples
  // is allowed, but not one inside a sample.
  auto half4 = parent4.view({kAll, kAll, kAll, {0, 6}});
  ASSERT_TRUE(half4.ok());
  auto r4 = reference::conv2d_forward(*conv, *arena, std::move(half4).value());
  ASSERT_FALSE(r4.ok());
  EXPECT_STREQ(r4.error().message(), "Conv2D input must be contiguous in its last three dimensions");
}

}  // namespace
}  // namespace murel
