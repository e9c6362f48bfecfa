// GRU, linear, grouped-linear and dense convolution layers with bf16 and 8-bit block weights, at every
// level the machine runs, with its VNNI build and, where it has AVX-VNNI, as a machine without
// AVX-512: each computes what the same layer computes with float32 weights holding the stored values
// (8-bit products also round their inputs to 8 bits per block of 32). Every other use of a narrow tensor is refused.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../level_builds.h"
#include "../reference/conv2d_sample.h"
#include "../reference/gru_sequence.h"
#include "layer_test_util.h"
#include "../test_util.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/grouped_linear.h"
#include "murel/kernels/matvec_narrow.h"
#include "murel/element_type.h"
#include "murel/layers/conv2d.h"
#include "murel/layers/gru.h"
#include "murel/layers/linear.h"
#include "murel/ops.h"

namespace murel {
namespace {

using testing::make_arena;
using testing::random_vector;

// A narrow copy of a row-major [g, k, n] float matrix, packed from the layout's description, and the
// float32 values it holds.
struct NarrowMatrix {
  std::vector<uint8_t> bytes;
  std::vector<float> held;
  uint64_t shape[4], strides[4];
  Tensor narrow() const { return Tensor::borrowed_narrow(type, bytes.data(), bytes.size(), ndim, shape, strides); }
  Tensor f32() const {
    return Tensor::borrowed(const_cast<float*>(held.data()), held.size(), ndim, shape, strides);
  }
  ElementType type;
  uint64_t ndim;
};

NarrowMatrix pack(ElementType type, const std::vector<float>& w, uint64_t g, uint64_t k, uint64_t n) {
  NarrowMatrix m;
  m.type = type;
  m.ndim = g > 1 ? 3 : 2;
  const uint64_t shape[4] = {1, g, k, n};
  std::memcpy(m.shape, shape, sizeof shape);
  row_major_strides(m.shape, m.strides);
  m.held.resize(w.size());
  if (type == ElementType::Bf16) {
    m.bytes.resize(2 * w.size());
    for (size_t i = 0; i < w.size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &w[i], 4);
      const uint16_t h = static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
      std::memcpy(m.bytes.data() + 2 * i, &h, 2);
      const uint32_t back = uint32_t{h} << 16;
      std::memcpy(&m.held[i], &back, 4);
    }
    return m;
  }
  const uint64_t kb = q8_blocks(k), ng = q8_groups(n);
  m.bytes.assign(g * kb * ng * kQ8TileBytes, 0);
  for (uint64_t gi = 0; gi < g; ++gi) {
    const float* src = w.data() + gi * k * n;
    float* held = m.held.data() + gi * k * n;
    uint8_t* base = m.bytes.data() + gi * kb * ng * kQ8TileBytes;
    for (uint64_t c = 0; c < n; ++c) {
      for (uint64_t b = 0; b < kb; ++b) {
        float amax = 0.0f;
        for (uint64_t i = b * 32; i < k && i < b * 32 + 32; ++i) amax = std::fmax(amax, std::fabs(src[i * n + c]));
        const float scale = amax / 127.0f;
        uint8_t* tile = base + ((c / 16) * kb + b) * kQ8TileBytes;
        std::memcpy(tile + kQ8TileQuants + 4 * (c % 16), &scale, 4);
        for (uint64_t i = b * 32; i < k && i < b * 32 + 32; ++i) {
          const auto q = static_cast<int8_t>(scale > 0 ? std::nearbyint(src[i * n + c] / scale) : 0.0f);
          tile[((i % 32) / 4) * 64 + (c % 16) * 4 + i % 4] = static_cast<uint8_t>(q);
          held[i * n + c] = scale * q;
        }
      }
    }
  }
  return m;
}

struct Build {
  std::string name;
  Hardware hw;
  bool direct;  // a dense convolution's 8-bit product runs the integer kernel
};

std::vector<Build> builds() {
  const Hardware& host = Hardware::host();
  std::vector<Build> out{{"host", host, host.int8_dot() != Hardware::Int8Dot::None}};
  for (const auto& b : testing::runnable_builds()) out.push_back({b.name, *host.at_level(b.level), false});
  // A processor with AVX-VNNI and no AVX-512 (recent client parts): this one, where it has AVX-VNNI,
  // with the OS's AVX-512 register state taken away.
  veq::CpuSnapshot cpu = host.cpu();
  cpu.xcr0 &= ~uint64_t{0xE0};
  const Hardware client = Hardware::from(cpu);
  if (client.int8_dot() == Hardware::Int8Dot::AvxVnni) out.push_back({"avx_vnni without avx512", client, true});
  return out;
}

// Inputs are rounded to 8 bits per block, so an 8-bit product is off by up to half a step of each
// block's largest input through every weight: a few thousandths of the outputs' scale here.
double tolerance(ElementType type, const std::vector<float>& ref) {
  double peak = 0.0;
  for (float v : ref) peak = std::fmax(peak, std::fabs(v));
  return (type == ElementType::Q8 ? 2e-2 : 2e-5) * peak + 1e-6;
}

void expect_near_all(const float* got, const std::vector<float>& ref, double tol) {
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], tol) << "element " << i;
}

const ElementType kTypes[] = {ElementType::Bf16, ElementType::Q8};

TEST(NarrowWeights, LinearForwardAndRun) {
  const uint64_t K = 70, N = 130, R = 3;
  for (ElementType type : kTypes) {
    const NarrowMatrix m = pack(type, random_vector(K * N, 1, -0.2f, 0.2f), 1, K, N);
    std::vector<float> bias = random_vector(N, 2);
    const std::vector<float> x = random_vector(R * K, 3);
    const LinearParams narrow{m.narrow(), Tensor::borrowed(bias.data(), {N})};
    const LinearParams f32{m.f32(), Tensor::borrowed(bias.data(), {N})};
    for (const Build& b : builds()) {
      SCOPED_TRACE(std::string(element_type_name(type)) + " " + b.name);
      auto arena = make_arena(1 << 16, 1 << 20, 1 << 20, b.hw);
      auto ln = Linear::create(narrow);
      auto lf = Linear::create(f32);
      ASSERT_TRUE(ln.ok()) << ln.error().message();
      ASSERT_TRUE(lf.ok());
      auto ref = lf.value().forward(*arena, Tensor::borrowed(const_cast<float*>(x.data()), {R, K}));
      auto got = ln.value().forward(*arena, Tensor::borrowed(const_cast<float*>(x.data()), {R, K}));
      ASSERT_TRUE(ref.ok() && got.ok());
      const std::vector<float> want(ref.value().data(), ref.value().data() + R * N);
      expect_near_all(got.value().data(), want, tolerance(type, want));
      // A strided input and a strided destination go through the same product.
      testing::LayerInput strided =
          testing::make_input(*arena, std::array<uint64_t, 2>{R, K}, x, testing::Layout::Strided);
      std::vector<float> wide = testing::nan_vector(2 * R * N);
      Tensor dst = Tensor::borrowed(wide.data(), 2 * R * N, 2, std::array<uint64_t, 4>{1, 1, R, N}.data(),
                                    std::array<uint64_t, 4>{2 * R * N, 2 * R * N, 2 * N, 2}.data());
      ASSERT_TRUE(ln.value().forward_2d(*arena, std::move(strided.tensor), dst).ok());
      for (uint64_t r = 0; r < R; ++r) {
        for (uint64_t j = 0; j < N; ++j) ASSERT_NEAR(wide[r * 2 * N + 2 * j], want[r * N + j], tolerance(type, want));
      }
      std::vector<float> y = testing::nan_vector(R * (N + 5));
      ln.value().run(*arena, x.data(), K, R, y.data(), N + 5);
      for (uint64_t r = 0; r < R; ++r) {
        const std::vector<float> row(want.begin() + r * N, want.begin() + (r + 1) * N);
        expect_near_all(y.data() + r * (N + 5), row, tolerance(type, want));
        for (uint64_t j = N; j < N + 5; ++j) EXPECT_TRUE(std::isnan(y[r * (N + 5) + j]));
      }
    }
  }
}

TEST(NarrowWeights, GruForwardAndFrames) {
  const uint64_t F = 40, H = 32, T = 4;
  for (ElementType type : kTypes) {
    const NarrowMatrix ih0 = pack(type, random_vector(F * 3 * H, 4, -0.3f, 0.3f), 1, F, 3 * H);
    const NarrowMatrix hh0 = pack(type, random_vector(H * 3 * H, 5, -0.3f, 0.3f), 1, H, 3 * H);
    const NarrowMatrix ih1 = pack(type, random_vector(H * 3 * H, 6, -0.3f, 0.3f), 1, H, 3 * H);
    const NarrowMatrix hh1 = pack(type, random_vector(H * 3 * H, 7, -0.3f, 0.3f), 1, H, 3 * H);
    std::vector<float> bias = random_vector(3 * H, 8);
    auto params = [&](bool narrow) {
      GruParams p;
      p.layer_count = 2;
      const NarrowMatrix* m[2][2] = {{&ih0, &hh0}, {&ih1, &hh1}};
      for (int l = 0; l < 2; ++l) {
        p.layers[l] = GruLayerParams{narrow ? m[l][0]->narrow() : m[l][0]->f32(),
                                     narrow ? m[l][1]->narrow() : m[l][1]->f32(),
                                     Tensor::borrowed(bias.data(), {3 * H}), Tensor::borrowed(bias.data(), {3 * H})};
      }
      return p;
    };
    const GruParams pn = params(true), pf = params(false);
    const GruConfig config{F, H, 2, false, true};
    const std::vector<float> x = random_vector(T * F, 9);
    for (const Build& b : builds()) {
      SCOPED_TRACE(std::string(element_type_name(type)) + " " + b.name);
      auto arena = make_arena(1 << 16, 1 << 20, 1 << 20, b.hw);
      auto gn = Gru::create(config, pn);
      auto gf = Gru::create(config, pf);
      ASSERT_TRUE(gn.ok()) << gn.error().message();
      ASSERT_TRUE(gf.ok());
      auto ref = reference::gru_forward(gf.value(), *arena, Tensor::borrowed(const_cast<float*>(x.data()), {T, F}), std::nullopt);
      auto got = reference::gru_forward(gn.value(), *arena, Tensor::borrowed(const_cast<float*>(x.data()), {T, F}), std::nullopt);
      ASSERT_TRUE(ref.ok() && got.ok());
      const std::vector<float> want(ref.value().output.data(), ref.value().output.data() + T * H);
      expect_near_all(got.value().output.data(), want, tolerance(type, want));
      std::vector<float> state(2 * H, 0.0f), scratch(6 * H);
      for (uint64_t t = 0; t < T; ++t) gn.value().run_frame(*arena, x.data() + t * F, state.data(), scratch.data());
      const std::vector<float> last(want.end() - H, want.end());
      expect_near_all(state.data() + H, last, tolerance(type, want));
    }
  }
}

TEST(NarrowWeights, PackedGroupedLinearForwardAndRun) {
  const uint64_t G = 4, I = 24, O = 20, R = 2;
  for (ElementType type : kTypes) {
    const NarrowMatrix m = pack(type, random_vector(G * I * O, 10, -0.3f, 0.3f), G, I, O);
    const PackedGroupedLinearParams pn{m.narrow()}, pf{m.f32()};
    const std::vector<float> x = random_vector(R * G * I, 11);
    for (const Build& b : builds()) {
      SCOPED_TRACE(std::string(element_type_name(type)) + " " + b.name);
      auto arena = make_arena(1 << 16, 1 << 20, 1 << 20, b.hw);
      auto gn = GroupedLinear::create(G * I, G * O, pn);
      auto gf = GroupedLinear::create(G * I, G * O, pf);
      ASSERT_TRUE(gn.ok()) << gn.error().message();
      ASSERT_TRUE(gf.ok());
      auto ref = gf.value().forward(*arena, Tensor::borrowed(const_cast<float*>(x.data()), {R, G * I}));
      auto got = gn.value().forward(*arena, Tensor::borrowed(const_cast<float*>(x.data()), {R, G * I}));
      ASSERT_TRUE(ref.ok() && got.ok()) << (got.ok() ? "" : got.error().message());
      const std::vector<float> want(ref.value().data(), ref.value().data() + R * G * O);
      expect_near_all(got.value().data(), want, tolerance(type, want));
      std::vector<float> y = testing::nan_vector(R * G * O);
      gn.value().run(*arena, x.data(), y.data(), R);
      expect_near_all(y.data(), want, tolerance(type, want));
    }
  }
}

// What a dense convolution of one [C, H, W] map gives in double precision, with the weights the
// narrow matrix [C * kh * kw, O] holds and, for 8-bit weights, each position's column of inputs
// quantized as the products quantize it (the column is one input row of theirs).
std::vector<double> conv_reference(ElementType type, const NarrowMatrix& w, const std::vector<float>& bias,
                                   const std::vector<float>& x, const Conv2dConfig& c, uint64_t h, uint64_t wd,
                                   uint64_t oh, uint64_t ow) {
  const uint64_t k = c.in_channels * c.kernel.h * c.kernel.w, m = c.out_channels, plane = oh * ow;
  std::vector<double> out(m * plane);
  std::vector<float> col(k);
  std::vector<uint8_t> scratch(kernels::q8_input_bytes(k) + 64);
  const kernels::Q8Input q = kernels::q8_input_in(
      reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) & ~uintptr_t{63}), k);
  for (uint64_t p = 0; p < plane; ++p) {
    const int64_t y = static_cast<int64_t>(p / ow), xo = static_cast<int64_t>(p % ow);
    uint64_t r = 0;
    for (uint64_t ch = 0; ch < c.in_channels; ++ch)
      for (uint64_t i = 0; i < c.kernel.h; ++i)
        for (uint64_t j = 0; j < c.kernel.w; ++j, ++r) {
          const int64_t yy = y * int64_t(c.stride.h) + int64_t(i * c.dilation.h) - int64_t(c.padding.h);
          const int64_t xx = xo * int64_t(c.stride.w) + int64_t(j * c.dilation.w) - int64_t(c.padding.w);
          const bool in = yy >= 0 && xx >= 0 && yy < int64_t(h) && xx < int64_t(wd);
          col[r] = in ? x[(ch * h + uint64_t(yy)) * wd + uint64_t(xx)] : 0.0f;
        }
    std::vector<double> held(col.begin(), col.end());
    if (type == ElementType::Q8) {
      kernels::quantize_q8_input(col.data(), k, q);
      for (uint64_t i = 0; i < k; ++i) held[i] = double(q.q[i]) * double(q.scale[i / kQ8Block]);
    }
    for (uint64_t o = 0; o < m; ++o) {
      double s = bias.empty() ? 0.0 : bias[o];
      for (uint64_t i = 0; i < k; ++i) s += double(w.held[i * m + o]) * held[i];
      out[o * plane + p] = s;
    }
  }
  return out;
}

TEST(NarrowWeights, DenseConvolution) {
  struct Case {
    const char* name;
    uint64_t in, out, h, w;
    Hw kernel, stride, padding;
  };
  // Reductions of whole and partial blocks; outputs in whole, partial and single column groups; maps
  // of whole and partial sets of 16 positions; a 1x1 map the product reads in place.
  const Case cases[] = {
      {"pointwise", 64, 64, 1, 37, {1, 1}, {1, 1}, {0, 0}},
      {"1x3 stride 2", 23, 20, 2, 33, {2, 3}, {1, 2}, {0, 1}},
      {"3x3 one output", 5, 1, 3, 16, {3, 3}, {1, 1}, {0, 1}},
      {"wide", 40, 129, 1, 8, {1, 1}, {1, 1}, {0, 0}},
  };
  for (const Case& cs : cases) {
    Conv2dConfig c;
    c.in_channels = cs.in;
    c.out_channels = cs.out;
    c.kernel = cs.kernel;
    c.stride = cs.stride;
    c.padding = cs.padding;
    const uint64_t k = cs.in * cs.kernel.h * cs.kernel.w;
    const std::vector<float> x = random_vector(cs.in * cs.h * cs.w, 21, -2.0f, 2.0f);
    std::vector<float> bias = random_vector(cs.out, 22);
    for (ElementType type : kTypes) {
      const NarrowMatrix m = pack(type, random_vector(k * cs.out, 23, -0.3f, 0.3f), 1, k, cs.out);
      auto layer = Conv2d::create(c, Conv2dParams{m.narrow(), Tensor::borrowed(bias.data(), {cs.out})});
      ASSERT_TRUE(layer.ok()) << layer.error().message();
      auto out_hw = layer.value().plan_dense(cs.h, cs.w);
      ASSERT_TRUE(out_hw.ok());
      const Hw o = out_hw.value();
      const std::vector<double> ref = conv_reference(type, m, bias, x, c, cs.h, cs.w, o.h, o.w);
      double peak = 0.0;
      for (double v : ref) peak = std::fmax(peak, std::fabs(v));
      // Float32 sums of exact block products: a few ulps of the largest terms.
      const double tol = 3e-5 * peak + 1e-5;
      for (const Build& b : builds()) {
        SCOPED_TRACE(std::string(cs.name) + " " + element_type_name(type) + " " + b.name);
        auto arena = make_arena(1 << 16, 1 << 22, 1 << 22, b.hw);
        EXPECT_EQ(narrow_conv_direct(*arena, m.narrow()), type == ElementType::Q8 && b.direct);
        std::vector<float> in = x;
        auto got = reference::conv2d_forward(layer.value(), *arena, Tensor::borrowed(in.data(), {cs.in, cs.h, cs.w}));
        ASSERT_TRUE(got.ok()) << got.error().message();
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got.value().data()[i], ref[i], tol) << "element " << i;
        // The planned pass: the same values from scratch of the size it asked for, none past it.
        std::vector<float> cols(layer.value().dense_cols_floats(cs.h, cs.w, o) + 1, NAN);
        std::vector<float> y(ref.size(), NAN);
        layer.value().run_dense_unchecked(*arena, x.data(), cs.h, cs.w, o, cols.data(), y.data());
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(y[i], ref[i], tol) << "element " << i;
      }
    }
  }
}

// A non-finite input reaches the outputs of its own position only, as a float32 product's would:
// its block of the column takes no part in the other positions' sums.
TEST(NarrowWeights, ConvolutionNonFiniteInputStaysInItsPosition) {
  const uint64_t C = 40, O = 24, W = 37;
  Conv2dConfig c;
  c.in_channels = C;
  c.out_channels = O;
  const NarrowMatrix m = pack(ElementType::Q8, random_vector(C * O, 41, -0.3f, 0.3f), 1, C, O);
  auto layer = Conv2d::create(c, Conv2dParams{m.narrow(), std::nullopt});
  ASSERT_TRUE(layer.ok());
  std::vector<float> x = random_vector(C * W, 42);
  x[3 * W + 5] = NAN;
  x[35 * W + 17] = INFINITY;
  x[0 * W + 33] = -INFINITY;
  for (const Build& b : builds()) {
    SCOPED_TRACE(b.name);
    auto arena = make_arena(1 << 16, 1 << 22, 1 << 22, b.hw);
    std::vector<float> in = x;
    auto got = reference::conv2d_forward(layer.value(), *arena, Tensor::borrowed(in.data(), {C, 1, W}));
    ASSERT_TRUE(got.ok());
    for (uint64_t o = 0; o < O; ++o)
      for (uint64_t p = 0; p < W; ++p) {
        const bool bad = p == 5 || p == 17 || p == 33;
        ASSERT_EQ(std::isfinite(got.value().data()[o * W + p]), !bad) << "output " << o << " position " << p;
      }
  }
}

// A separable block whose pointwise product is narrow, with norm and ReLU: its planned pass gives
// what the block with the float32 values gives, through every product build.
TEST(NarrowWeights, BlockWithNarrowPointwise) {
  const uint64_t C = 64, T = 2, F = 24;
  const Conv2dNormActConfig config = dfn_block_config({2, 3}, C, C, 2, false, true, true);
  std::vector<float> depthwise = random_vector(C * 6, 31, -0.5f, 0.5f);
  std::vector<float> dw_bias = random_vector(C, 32);
  std::vector<float> pw_bias = random_vector(C, 33);
  std::vector<float> gamma = random_vector(C, 34, 0.5f, 1.5f), beta = random_vector(C, 35);
  std::vector<float> mean = random_vector(C, 36), var = random_vector(C, 37, 0.5f, 2.0f);
  const std::vector<float> x = random_vector(C * T * F, 38, -1.0f, 1.0f);
  // The pointwise record is [out, in] in float32, [in, out] narrow.
  const std::vector<float> pw = random_vector(C * C, 39, -0.2f, 0.2f);
  for (ElementType type : kTypes) {
    const NarrowMatrix m = pack(type, pw, 1, C, C);
    std::vector<float> held_t(C * C);
    for (uint64_t i = 0; i < C; ++i)
      for (uint64_t o = 0; o < C; ++o) held_t[o * C + i] = m.held[i * C + o];
    auto params = [&](Tensor pointwise) {
      return Conv2dNormActParams{
          Conv2dParams{Tensor::borrowed(depthwise.data(), {C, 6}), Tensor::borrowed(dw_bias.data(), {C})},
          Conv2dParams{std::move(pointwise), Tensor::borrowed(pw_bias.data(), {C})},
          BatchNorm2dParams{Tensor::borrowed(gamma.data(), {C}), Tensor::borrowed(beta.data(), {C}),
                            Tensor::borrowed(mean.data(), {C}), Tensor::borrowed(var.data(), {C})}};
    };
    const Conv2dNormActParams narrow = params(m.narrow()), f32 = params(Tensor::borrowed(held_t.data(), {C, C}));
    auto bn = Conv2dNormAct::create(config, narrow);
    auto bf = Conv2dNormAct::create(config, f32);
    ASSERT_TRUE(bn.ok()) << bn.error().message();
    ASSERT_TRUE(bf.ok());
    // 12 output bins, and 8 (the float32 product's transposed-weight kernel on AVX-512).
    for (uint64_t bins : {F, F - 8}) {
      auto pn = bn.value().plan(T, bins);
      auto pf = bf.value().plan(T, bins);
      ASSERT_TRUE(pn.ok() && pf.ok());
      const uint64_t out_len = C * pn.value().t * pn.value().f;
      for (const Build& b : builds()) {
        SCOPED_TRACE(std::string(element_type_name(type)) + " " + b.name + " " + std::to_string(bins) + " bins");
        auto arena = make_arena(1 << 16, 1 << 22, 1 << 22, b.hw);
        std::vector<float> sn(bn.value().planned().scratch + 1, NAN), sf(bf.value().planned().scratch + 1, NAN);
        std::vector<float> yn(out_len, NAN), yf(out_len, NAN);
        bn.value().run(*arena, x.data(), yn.data(), sn.data());
        bf.value().run(*arena, x.data(), yf.data(), sf.data());
        const std::vector<float> want(yf.begin(), yf.end());
        expect_near_all(yn.data(), want, tolerance(type, want));
      }
    }
  }
}

TEST(NarrowWeights, EveryOtherUseIsRefused) {
  const NarrowMatrix m = pack(ElementType::Bf16, random_vector(8 * 16, 12), 1, 8, 16);
  const NarrowMatrix q = pack(ElementType::Q8, random_vector(8 * 16, 12), 1, 8, 16);
  std::vector<float> w = random_vector(8 * 16, 13);
  // As a bias, in an element-wise operation, as a view or a copy.
  const LinearParams bias_narrow{Tensor::borrowed(w.data(), {8, 16}),
                                 Tensor::borrowed_narrow(ElementType::Bf16, m.bytes.data(), 32, 1,
                                                         std::array<uint64_t, 4>{1, 1, 1, 16}.data(),
                                                         std::array<uint64_t, 4>{16, 16, 16, 1}.data())};
  EXPECT_FALSE(Linear::create(bias_narrow).ok());
  // A grouped or depthwise convolution's weight, and a dense one's not laid out as its [in, out] matrix.
  Conv2dConfig grouped;
  grouped.in_channels = 16;
  grouped.out_channels = 16;
  grouped.groups = 2;
  grouped.kind = Conv2dKind::Grouped;
  EXPECT_FALSE(Conv2d::create(grouped, Conv2dParams{m.narrow(), std::nullopt}).ok());
  Conv2dConfig dense;
  dense.in_channels = 16;
  dense.out_channels = 8;
  EXPECT_FALSE(Conv2d::create(dense, Conv2dParams{m.narrow(), std::nullopt}).ok());
  EXPECT_FALSE(check_span(m.narrow(), "weight").ok());
  EXPECT_FALSE(m.narrow().view({kAll, {0, 4}}).ok());
  EXPECT_FALSE(q.narrow().to_owned().ok());
  // Bytes short of the layout.
  Tensor short_q = Tensor::borrowed_narrow(ElementType::Q8, q.bytes.data(), q.bytes.size() - 4, 2, q.shape, q.strides);
  EXPECT_FALSE(Linear::create(LinearParams{std::move(short_q), std::nullopt}).ok());
  // An 8-bit product whose quantized input would not fit the arena's scratch.
  const uint64_t huge[4] = {1, 1, uint64_t{1} << 20, 16}, huge_strides[4] = {16 << 20, 16 << 20, 16, 1};
  uint64_t bytes = 0;
  ASSERT_TRUE(matrix_bytes(ElementType::Q8, huge[2], huge[3], &bytes));
  auto status = check_weight(Tensor::borrowed_narrow(ElementType::Q8, q.bytes.data(), bytes, 2, huge, huge_strides),
                             "weight");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Unsupported);
}

}  // namespace
}  // namespace murel
