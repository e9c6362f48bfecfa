/*
 * Checks one-dimensional convolution against a direct sum over channels and taps, then its column
 * matrix and its refusals. A case lends seeded weights and an optional bias to create, runs
 * forward on an arena and compares the result with the double-precision sum, while the stack and
 * heap counts show that temporary blocks and the input were given back. The column matrix is also
 * tested alone, because the taps that fall outside the signal must be written as zeros there.
 * Refused calls must leave the arena empty and the layer usable.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../common/alloc_counter.h"
#include "layer_test_util.h"
#include "murel/layers/conv1d.h"

namespace murel {
namespace {

using namespace murel::testing;

// out[n, o, t] = bias[o] + Σ over the group's channels c and taps j of
// w[o, c·k + j] · x[n, g·C_g + c, t·s + j·d − p], zero outside the signal; in double.
std::vector<double> ref_conv1d(const std::vector<float>& x, uint64_t N, uint64_t C, uint64_t L,
                               const std::vector<float>& w, const std::vector<float>* bias, const Conv1dConfig& cfg,
                               uint64_t l_out) {
  // Each output channel reads the input channels of its own group. With 4 inputs, 6 outputs and 2
  // groups, cg is 2 and og is 3, so output 4 is in group 1 and reads input channels 2 and 3.
  const uint64_t O = cfg.out_channels, G = cfg.groups, cg = C / G, og = O / G, k = cfg.kernel_size;
  std::vector<double> y(N * O * l_out);
  for (uint64_t n = 0; n < N; ++n)
    for (uint64_t o = 0; o < O; ++o)
      for (uint64_t t = 0; t < l_out; ++t) {
        double acc = bias ? double((*bias)[o]) : 0.0;
        const uint64_t g = o / og;
        for (uint64_t c = 0; c < cg; ++c)
          for (uint64_t j = 0; j < k; ++j) {
            // The subtraction is done in signed integers because the position may lie before the
            // signal. With padding 1, the first tap of the first output is at −1 and is skipped;
            // unsigned arithmetic would wrap.
            const int64_t pos = int64_t(t * cfg.stride + j * cfg.dilation) - int64_t(cfg.padding);
            if (pos < 0 || pos >= int64_t(L)) continue;
            acc += double(w[o * cg * k + c * k + j]) * double(x[(n * C + g * cg + c) * L + uint64_t(pos)]);
          }
        y[(n * O + o) * l_out + t] = acc;
      }
  return y;
}

struct ConvCase {
  const char* name;
  std::vector<uint64_t> shape;  // [C, L] or [N, C, L]
  // The initialisers follow the order input channels, output channels, groups, padding, dilation,
  // stride, kernel size, and last the flag for the grouped path.
  Conv1dConfig cfg;
  bool bias;
  // Written out by hand, so a wrong length formula in the layer cannot confirm itself. It equals
  // (L + 2p − d(k − 1) − 1) / s + 1, rounded down before the 1 is added: for the batch of three,
  // (33 + 4 − 3 − 1) / 3 + 1 = 12.
  uint64_t l_out;
};

TEST(Conv1d, ForwardAgainstReference) {
  const ConvCase cases[] = {
      {"k3 p1 keeps the length", {8, 100}, {8, 6, 1, 1, 1, 1, 3, false}, true, 100},
      {"stride 2 halves it", {8, 100}, {8, 6, 1, 1, 1, 2, 3, false}, true, 50},
      {"k5 d2 p4", {8, 100}, {8, 6, 1, 4, 2, 1, 5, false}, true, 100},
      {"no padding, no bias", {4, 20}, {4, 5, 1, 0, 1, 1, 3, false}, false, 18},
      {"batch of one", {1, 8, 33}, {8, 6, 1, 1, 1, 1, 3, false}, true, 33},
      {"batch of three", {3, 8, 33}, {8, 6, 1, 2, 1, 3, 4, false}, true, 12},
      {"depthwise", {1, 6, 40}, {6, 6, 6, 2, 2, 1, 3, true}, true, 40},
      {"two groups, batch of two", {2, 4, 25}, {4, 6, 2, 1, 1, 2, 3, true}, false, 13},
      {"grouped path with one group", {8, 16}, {8, 4, 1, 0, 1, 1, 1, true}, true, 16},
  };
  for (const auto& c : cases) {
    for (Layout layout : kAllLayouts) {
      const std::string what = std::string(c.name) + " / " + layout_name(layout);
      const uint64_t nd = c.shape.size();
      // Channels and length are counted from the back so that both ranks share one path, with a
      // missing batch axis taken as N = 1.
      const uint64_t N = nd == 3 ? c.shape[0] : 1, C = c.shape[nd - 2], L = c.shape[nd - 1];
      // A weight row covers one group's channels only: the depthwise case has 6 / 6 · 3 = 3
      // columns, the two-group case 4 / 2 · 3 = 6.
      const uint64_t O = c.cfg.out_channels, cols = C / c.cfg.groups * c.cfg.kernel_size;
      auto w = random_vector(O * cols, 3), b = random_vector(O, 4);
      Conv1dParams params{Tensor::borrowed(w.data(), {O, cols}), std::nullopt};
      if (c.bias) params.bias = Tensor::borrowed(b.data(), {O});
      auto conv = Conv1d::create(params, c.cfg);
      ASSERT_TRUE(conv.ok()) << what << ": " << conv.error().message();
      auto arena = small_arena();
      poison_arena(*arena);
      const auto x = random_vector(product(c.shape), 5);
      auto in = make_input(*arena, c.shape, x, layout);
      const uint64_t stack_before = arena->stack.used_bytes();
      Result<Tensor> out = Error();
      EXPECT_EQ(count_blocking_calls([&] { out = conv->forward(*arena, std::move(in.tensor)); }), 0) << what;
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().message();
      EXPECT_EQ(arena->stack.used_bytes(), stack_before) << what;
      EXPECT_EQ(arena->stack.slot_count(), 0u) << what;
      // The output keeps the rank of the input, so a batch of one still has its leading extent of
      // 1.
      std::vector<uint64_t> want_shape = nd == 3 ? std::vector<uint64_t>{N, O, c.l_out}
                                                 : std::vector<uint64_t>{O, c.l_out};
      ASSERT_EQ(std::vector<uint64_t>(out->shape().begin(), out->shape().end()), want_shape) << what;
      EXPECT_EQ(out->kind(), AllocationKind::Heap);
      const auto want = ref_conv1d(x, N, C, L, w, c.bias ? &b : nullptr, c.cfg, c.l_out);
      expect_close(to_vector(out.value()), want, 1e-5, what.c_str());
      out->release();
      EXPECT_EQ(arena->heap.used_bytes(), 0u) << what;  // the input was released
    }
  }
}

TEST(Conv1d, Im2colZeroesTheTapsOutsideTheSignal) {
  auto arena = small_arena();
  poison_arena(*arena);
  // These values give (6 + 4 − 4 − 1) / 1 + 1 = 6 columns and put taps outside the signal at both
  // ends.
  const uint64_t C = 2, L = 6, k = 3, p = 2, d = 2, s = 1, l_out = 6;
  auto x = random_vector(C * L, 1);
  auto cols = conv1d_im2col(*arena, Tensor::borrowed(x.data(), {C, L}), k, s, p, d, l_out);
  ASSERT_TRUE(cols.ok());
  ASSERT_EQ(cols->kind(), AllocationKind::Stack);
  ASSERT_EQ(cols->dim(0), C * k);
  ASSERT_EQ(cols->dim(1), l_out);
  for (uint64_t c = 0; c < C; ++c)
    for (uint64_t j = 0; j < k; ++j)
      for (uint64_t t = 0; t < l_out; ++t) {
        const int64_t pos = int64_t(t * s + j * d) - int64_t(p);
        // The matrix holds copies and zeros with no arithmetic, so exact equality is the right
        // test.
        const float want = (pos < 0 || pos >= int64_t(L)) ? 0.0f : x[c * L + uint64_t(pos)];
        EXPECT_EQ(cols->data()[(c * k + j) * l_out + t], want) << c << "," << j << "," << t;
      }
  // First column: taps 0 and 1 fall before the signal; last column: tap 2 falls after it.
  EXPECT_EQ(cols->data()[0 * l_out], 0.0f);
  // Row 2 of the last column reads position 5 + 2 · 2 − 2 = 7, beyond the final index 5.
  EXPECT_EQ(cols->data()[2 * l_out + l_out - 1], 0.0f);
  cols->release();
  EXPECT_EQ(arena->stack.used_bytes(), 0u);
}

TEST(Conv1d, ForwardFailures) {
  auto w = random_vector(6 * 12, 3);
  // Kernel 3 with dilation 2 spans 2 · 2 + 1 = 5 positions, and there is no padding, so 5 is the
  // shortest length this layer accepts.
  auto conv = Conv1d::create({Tensor::borrowed(w.data(), {6, 12}), std::nullopt}, {4, 6, 1, 0, 2, 1, 3, false});
  ASSERT_TRUE(conv.ok());
  auto arena = small_arena();
  auto x = random_vector(4 * 40, 1);
  auto r = conv->forward(*arena, Tensor::borrowed(x.data(), {1, 1, 4, 40}));
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message(), "Conv1D only works for 2D and 3D inputs");
  r = conv->forward(*arena, Tensor::borrowed(x.data(), {160}));
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message(), "Conv1D only works for 2D and 3D inputs");
  // Shorter than the dilated kernel (5): refused instead of a wrapped output length.
  r = conv->forward(*arena, Tensor::borrowed(x.data(), {4, 4}));
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message(),
               "Conv1D input of length 4 (padded 4) is shorter than the dilated kernel (5)");
  // Wrong channel count: refused before any read.
  r = conv->forward(*arena, Tensor::borrowed(x.data(), {2, 3, 20}));
  EXPECT_FALSE(r.ok());
  r = conv->forward(*arena, Tensor::borrowed(x.data(), {5, 20}));
  EXPECT_FALSE(r.ok());
  // One arena serves all the refused calls, so a block leaked by any of them would show here.
  EXPECT_EQ(arena->heap.used_bytes(), 0u);
  EXPECT_EQ(arena->stack.used_bytes(), 0u);
  // The layer still works after the refusals, and the shortest valid length gives exactly one
  // output: (5 − 4 − 1) / 1 + 1.
  auto ok = conv->forward(*arena, Tensor::borrowed(x.data(), {4, 5}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->dim(-1), 1u);
}

TEST(Conv1d, ConstructionFailures) {
  auto w = random_vector(64, 3), b = random_vector(8, 4);
  struct Case {
    const char* name;
    std::vector<uint64_t> weight_shape;
    uint64_t bias_len;  // 0: none
    Conv1dConfig cfg;
    const char* message;
  };
  // Messages are compared in full, so a case also fixes which check answers first. The zero-kernel
  // weight would not fit its layer either, yet the kernel is what must be reported. In the last
  // case 2^63 · (3 − 1) is 2^64, which no longer fits in 64 bits.
  const Case cases[] = {
      {"zero kernel", {4, 4}, 0, {4, 4, 1, 0, 1, 1, 0, false},
       "Conv1D kernel size 0, stride 1 and groups 1 must be non-zero"},
      {"zero stride", {4, 12}, 0, {4, 4, 1, 0, 1, 0, 3, false},
       "Conv1D kernel size 3, stride 0 and groups 1 must be non-zero"},
      {"zero groups", {4, 12}, 0, {4, 4, 0, 0, 1, 1, 3, true},
       "Conv1D kernel size 3, stride 1 and groups 0 must be non-zero"},
      {"groups without the grouped path", {4, 6}, 0, {4, 4, 2, 0, 1, 1, 3, false},
       "Conv1D with 2 groups needs the grouped path"},
      {"channels not divisible", {6, 3}, 0, {4, 6, 3, 0, 1, 1, 3, true}, "Conv1D channels 4 -> 6 do not split into 3 groups"},
      {"weight too narrow", {4, 9}, 0, {4, 4, 1, 0, 1, 1, 3, false},
       "Conv1D weight of 2 dimensions [.., 4, 9] does not fit [4, 12]"},
      {"weight rows", {3, 12}, 0, {4, 4, 1, 0, 1, 1, 3, false},
       "Conv1D weight of 2 dimensions [.., 3, 12] does not fit [4, 12]"},
      {"grouped weight", {4, 12}, 0, {4, 4, 2, 0, 1, 1, 3, true},
       "Conv1D weight of 2 dimensions [.., 4, 12] does not fit [4, 6]"},
      {"weight of one dimension", {48}, 0, {4, 4, 1, 0, 1, 1, 3, false},
       "Conv1D weight of 1 dimensions [.., 1, 48] does not fit [4, 12]"},
      {"short bias", {4, 12}, 3, {4, 4, 1, 0, 1, 1, 3, false}, "Conv1D bias holds 3 values (innermost extent 3), expected 4"},
      {"huge dilation", {4, 12}, 0, {4, 4, 1, 0, uint64_t{1} << 63, 1, 3, false},
       "Conv1D geometry overflows 64-bit arithmetic"},
  };
  for (const auto& c : cases) {
    Conv1dParams p{Tensor::borrowed(w.data(), std::span<const uint64_t>(c.weight_shape)), std::nullopt};
    if (c.bias_len) p.bias = Tensor::borrowed(b.data(), {c.bias_len});
    auto r = Conv1d::create(p, c.cfg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_STREQ(r.error().message(), c.message) << c.name;
  }
  // A weight view whose span runs past its parent's data is refused too.
  const uint64_t s[4] = {1, 1, 4, 12}, st[4] = {96, 96, 24, 1};
  // The last element is at 3 · 24 + 11 = 83, so 84 values are needed and 64 are held. The shape
  // [4, 12] itself fits the layer.
  auto r = Conv1d::create({Tensor::borrowed(w.data(), 64, 2, s, st), std::nullopt}, {4, 4, 1, 0, 1, 1, 3, false});
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace murel
