/*
 * Checks a streaming spectrum-filtering network and the layers it is built from against recorded
 * outputs, plain reference loops and values worked out by hand. The network tests load a recorded
 * model, build the net from its config and weights, then feed it one window per hop or expect a
 * refusal with a given message. The layer tests run on a small arena with tensors that borrow
 * local arrays, so those arrays must outlive the calls. Comparisons are bit for bit where the
 * order of arithmetic is part of the contract, and within a tolerance elsewhere.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "dfn_test_support.h"
#include "murel/custom_layers/common/complex_spectrogram_filter.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/custom_layers/dfn/erb_decoder.h"
#include "murel/custom_layers/dfn/erb_features.h"
#include "murel/custom_layers/dfn/erb_mask.h"
#include "veqmodel/network_records.h"
#include "../level_builds.h"
#include "../reference/conv2d_sample.h"

namespace {

using dfn_test::Case;
using murel::Arena;
using murel::Tensor;

// Allowed distance from the recorded outputs. It is not used for the reset check further down,
// where two runs of the same code must agree exactly.
constexpr double kTolerance = 1e-4;

// Runs each recorded case at each instruction level this machine can run, so a level's own kernels
// are held to the same recording. The net and its arena are built anew for each pair of level and
// case, so no state carries over between them.
TEST(DeepFilterNet, StreamsLikeTheReference) {
  for (const murel::testing::LevelBuild& build : murel::testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    // The dereference relies on runnable_builds listing only levels that the host can be lowered
    // to.
    const murel::Hardware hardware = *murel::Hardware::host().at_level(build.level);
    for (const Case& c : dfn_test::cases("dfn")) {
      SCOPED_TRACE(c.name);
      const std::string base = dfn_test::case_dir() + "/" + c.name;
      auto model = dfn_test::load_model(base + ".veqmodel");
      ASSERT_TRUE(model);
      const auto* rec = model->section->network.get<veqmodel::ModelNetwork::Dfn>();
      ASSERT_NE(rec, nullptr);
      auto built = murel::DeepFilterNet::create(rec->config, rec->params);
      ASSERT_TRUE(built.ok()) << built.error().message();
      murel::DeepFilterNet net = std::move(built).value();
      EXPECT_EQ(net.window_frames(), c.window_frames);
      EXPECT_EQ(net.has_vad(), c.has_vad);
      auto arena = dfn_test::arena_for(*model->section, hardware);

      const auto frames = dfn_test::read_floats(base + ".in");
      const auto want = dfn_test::read_floats(base + ".out");
      // Cases without a VAD head or a speaker embedding get an empty vector here, and no file is
      // read for them. The speaker vector's emptiness later decides whether an embedding is passed
      // at all.
      const auto want_vad = c.has_vad ? dfn_test::read_floats(base + ".vad") : std::vector<float>{};
      auto speaker = c.speaker_size ? dfn_test::read_floats(base + ".speaker") : std::vector<float>{};
      // One hop is a full set of real parts followed by a full set of imaginary parts. With 161
      // bins a hop takes 322 floats, and bin 3's imaginary part sits at 161 + 3 = 164.
      const uint64_t frame_len = 2 * c.bins;
      ASSERT_EQ(frames.size(), c.hops * frame_len);
      ASSERT_EQ(want.size(), c.hops * frame_len);

      dfn_test::Window window(c.bins, c.window_frames);
      // The outputs of all hops are kept, not just the current one, because the hops after the
      // reset are compared with the earliest ones once streaming ends. The first callback runs a
      // hop and records it, the second compares that record with the reference.
      std::vector<float> got(c.hops * frame_len), got_vad(c.hops);
      // The three GRU states come from the bump region once, at the first hop.
      streaming_test::stream_hops(
          net, *arena, window, frames, frame_len, c.hops, c.reset_at,
          [&](uint64_t hop) {
            // Rebuilt on each hop because the tensor is moved into forward. It only borrows the
            // speaker vector, so the floats themselves are there for the next hop.
            std::optional<Tensor> spk;
            if (!speaker.empty()) spk = Tensor::borrowed(speaker.data(), {1, c.speaker_size});
            long calls = 0;
            // The counter takes a callable whose result is not passed on, so the inner lambda
            // constructs the Result in place inside an optional and the outer one hands it out.
            // Only forward runs under the counter; the copying and the assertions stay outside it.
            murel::Result<murel::DeepFilterNetOutput> out = [&] {
              std::optional<murel::Result<murel::DeepFilterNetOutput>> r;
              calls = veq_testing::count_blocking_calls(
                  [&] { r.emplace(net.forward(*arena, window.view(), std::move(spk))); });
              return std::move(*r);
            }();
            ASSERT_TRUE(out.ok()) << out.error().message();
            // The forward pass must make no blocking call on any hop, the first one and the one
            // after the reset included.
            EXPECT_EQ(calls, 0);
            const Tensor& s = out->spectrum;
            ASSERT_EQ(s.ndim(), 4u);
            ASSERT_EQ(s.dim(2), c.bins);
            // Reads through the strides instead of assuming packed data, so the spectrum may come
            // back in another memory layout. The record in got is packed as real bins, then
            // imaginary bins, like the reference file.
            for (uint64_t part = 0; part < 2; ++part)
              for (uint64_t f = 0; f < c.bins; ++f)
                got[hop * frame_len + part * c.bins + f] = s.data()[part * s.strides()[1] + f * s.strides()[2]];
            ASSERT_EQ(out->vad.has_value(), c.has_vad);
            if (c.has_vad) {
              ASSERT_EQ(out->vad->numel(), 1u);
              got_vad[hop] = out->vad->data()[0];
            }
            // Both outputs are given back before the hop ends, the VAD first, so that neither is
            // still held when the next forward draws on the same arena. Their values have been
            // copied into got and got_vad by now.
            out->vad.reset();
            out->spectrum.release();
          },
          [&](uint64_t hop) {
            ASSERT_TRUE(dfn_test::close(&got[hop * frame_len], &want[hop * frame_len], frame_len, kTolerance));
            if (c.has_vad) {
              ASSERT_TRUE(dfn_test::close(&got_vad[hop], &want_vad[hop], 1, kTolerance));
            }
          });
      // A failed ASSERT inside a lambda returns only from that lambda. Without this check the test
      // would go on to compare hops that were never recorded.
      if (::testing::Test::HasFatalFailure()) return;
      // The frames after the reset repeat the first ones: a reset network behaves like a new one.
      for (uint64_t k = 0; k + c.reset_at < c.hops; ++k) {
        // Exact equality, since the same windows through the same code must give the same bits if
        // the reset leaves nothing behind. Writing the bound as k + reset_at < hops avoids an
        // unsigned subtraction that would wrap if the reset lay beyond the last hop. With 10 hops
        // and a reset at 6, hops 6 to 9 are held against 0 to 3.
        for (uint64_t i = 0; i < frame_len; ++i)
          ASSERT_EQ(got[(c.reset_at + k) * frame_len + i], got[k * frame_len + i]) << "hop " << k << " element " << i;
        if (c.has_vad) {
          ASSERT_EQ(got_vad[c.reset_at + k], got_vad[k]);
        }
      }
    }
  }
}

// One way to break a working model. The change is applied to a copy of the recorded config while
// the weights stay as they are, so a refusal comes from the config itself or from its mismatch
// with those weights.
struct ConstructionFailure {
  const char* name;
  const char* model;  // a streaming case
  // Edits the config in place. A change that reaches into an optional part with an arrow needs a
  // model that has that part, which is why the rows altering FiLM widths start from film_vad.
  std::function<void(murel::DeepFilterNetConfig&)> change;
  // Only a substring, so that a row can pin the decisive words and leave out the rest of the
  // message, such as which layer was named first.
  const char* message;  // expected substring
};

TEST(DeepFilterNet, RefusesConfigurationsThatDoNotFit) {
  using murel::Activation;
  // The rows sit at the edges of the accepted ranges. Groups of 0 and 16 fall outside 1 to 8,
  // while 3 lies within the range and is refused because the widths do not divide by it. A DF
  // lookahead of 3 is refused for a window of 3 frames, so it must stay below the window length.
  // When adding a row, pick a model in which nothing else is wrong, or another check may answer
  // first.
  const std::vector<ConstructionFailure> rows = {
      {"transposed upsampling", "separable_g2_vad",
       [](auto& c) { c.upsample = murel::UpsampleConv::Transposed; },
       "not implemented: Transposed upsampling convolution not supported yet"},
      {"VAD head without parameters", "dense_g1_novad",
       [](auto& c) { c.vad = murel::deep_filter_net::VadConfig{32, 4, {1, 3}, 1, 0}; },
       "Expected VAD decoder params"},
      {"FiLM without parameters", "separable_g2_vad",
       [](auto& c) { c.speaker_fusion = murel::SpeakerFusionConfig{32, 16, std::nullopt}; },
       "Expected conditioner params"},
      {"FiLM modulating another width", "film_vad", [](auto& c) { c.speaker_fusion->feature_size = 16; },
       "FiLM modulates 16 features, the embedding has 32"},
      {"FiLM speaker width off the weights", "film_vad", [](auto& c) { c.speaker_fusion->speaker_size = 15; },
       "FiLM: "},
      {"zero groups", "separable_g2_vad", [](auto& c) { c.linear_groups = 0; }, "needs 1 to 8 groups, got 0"},
      {"more groups than slots", "separable_g2_vad", [](auto& c) { c.linear_groups = 16; },
       "needs 1 to 8 groups, got 16"},
      {"widths not divisible by the groups", "separable_g2_vad", [](auto& c) { c.linear_groups = 3; },
       "do not split into 3"},
      {"VAD time kernel above 1", "separable_g2_vad", [](auto& c) { c.vad->kernel = {2, 3}; },
       "VAD decoder time kernel 2 does not fit its one input frame"},
      {"more VAD blocks than slots", "separable_g2_vad", [](auto& c) { c.vad->extra_blocks = 5; },
       "VAD decoder of 5 further blocks, the record holds 4"},
      {"VAD block without parameters", "separable_g2_vad", [](auto& c) { c.vad->extra_blocks = 2; },
       "Params should exist"},
      {"GRU layer without parameters", "separable_g2_vad", [](auto& c) { c.erb_gru_layers = 2; },
       "GruParams missing layer parameters"},
      {"GRU without layers", "separable_g2_vad", [](auto& c) { c.encoder_gru_layers = 0; },
       "GRU needs at least one layer"},
      {"DF output activation", "separable_g2_vad", [](auto& c) { c.df_activation = Activation::Sigmoid; },
       "Unsupported activation Sigmoid in DfDecoder"},
      {"mask activation", "separable_g2_vad", [](auto& c) { c.erb_activation = Activation::LeakyReLU; },
       "LeakyReLU activation is not supported in Conv2dNormAct"},
      {"DF lookahead fills the window", "separable_g2_vad", [](auto& c) { c.df_lookahead = 3; },
       "DF lookahead 3 does not fit a window of 3 frames"},
      {"conv lookahead beyond the window", "separable_g2_vad", [](auto& c) { c.conv_lookahead = 2; },
       "do not fit a window of 3 frames"},
      {"input kernel longer than the window", "separable_g2_vad", [](auto& c) { c.input_kernel = {4, 3}; },
       "erb_conv0"},
      {"ERB bands off the weights", "separable_g2_vad", [](auto& c) { c.erb_bands = 12; }, "GroupedLinear group 0"},
      {"channels off the weights", "separable_g2_vad", [](auto& c) { c.channels = 4; }, "erb_conv0"},
      {"DF bins off the weights", "separable_g2_vad", [](auto& c) { c.df_bins = 16; }, "GroupedLinear"},
      {"no spectrum scale", "separable_g2_vad", [](auto& c) { c.fft_size = 0; }, "no usable spectrum scale"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto model = dfn_test::load_model(dfn_test::case_dir() + "/" + row.model + ".veqmodel");
    ASSERT_TRUE(model);
    const auto* rec = model->section->network.get<veqmodel::ModelNetwork::Dfn>();
    ASSERT_NE(rec, nullptr);
    // A copy, because the record is const and its params are passed on unchanged below.
    murel::DeepFilterNetConfig config = rec->config;
    row.change(config);
    auto built = murel::DeepFilterNet::create(config, rec->params);
    // Failure must be reported by create itself. A network that was built and only failed in
    // forward would not pass.
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().message(), ::testing::HasSubstr(row.message));
  }
}

// Construction succeeds here, and the refusal has to come from the call: first for a window with
// too few frames, then for a speaker embedding of the wrong width.
TEST(DeepFilterNet, RefusesMisshapenInputs) {
  auto model = dfn_test::load_model(dfn_test::case_dir() + "/film_vad.veqmodel");
  ASSERT_TRUE(model);
  const auto* rec = model->section->network.get<veqmodel::ModelNetwork::Dfn>();
  auto built = murel::DeepFilterNet::create(rec->config, rec->params);
  ASSERT_TRUE(built.ok());
  auto net = std::move(built).value();
  auto arena = dfn_test::arena_for(*model->section);
  dfn_test::expect_short_window_refused(net, *arena, "window must be [1, 2, 161, 3]");
  // The speaker embedding is checked against its own width S (16), not the modulated width.
  dfn_test::Window window(net.bins(), net.window_frames());
  // 32 is the width that FiLM modulates in this model, so a check against the wrong one of the two
  // widths would let this embedding through.
  std::vector<float> speaker(32, 0.1f);
  auto r = net.forward(*arena, window.view(), Tensor::borrowed(speaker.data(), {1, 32}));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("speaker embedding of width 32, the conditioner expects 16"));
}

// Arena shared in shape by the layer tests; each test makes its own. EXPECT is used because ASSERT
// can only return from a void function, so a failed creation is recorded and the function still
// goes on to value().
std::unique_ptr<Arena> small_arena() {
  auto a = Arena::create(1 << 12, 1 << 16, 1 << 16);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

// Works one output bin by hand. Tensors are [batch, part, bins, taps], so the three real parts
// come first in the arrays and the three imaginary parts after them.
TEST(ComplexSpectrogramFilter, SumsComplexProductsOverTaps) {
  auto arena = small_arena();
  // One bin, three taps: spectrum (1+2i), (5-1i), (0.5+0i); coefficients (3+4i), (0+0i), (2-1i).
  float s[6] = {1, 5, 0.5f, 2, -1, 0};
  // The middle coefficient is 0+0i, so the large middle tap must add nothing. The outer two taps
  // give -4 for the real part and 9.5 for the imaginary part.
  float k[6] = {3, 0, 2, 4, 0, -1};
  auto out = murel::ComplexSpectrogramFilter::forward(*arena, Tensor::borrowed(s, {1, 2, 1, 3}),
                                                      Tensor::borrowed(k, {1, 2, 1, 3}));
  ASSERT_TRUE(out.ok());
  EXPECT_FLOAT_EQ(out->data()[0], -5.0f + 1.0f);   // (1+2i)(3+4i) = -5+10i; (0.5)(2-1i) = 1-0.5i
  EXPECT_FLOAT_EQ(out->data()[1], 10.0f - 0.5f);
  // No taps: zeros, nothing read.
  auto empty = murel::ComplexSpectrogramFilter::forward(*arena, Tensor::borrowed(s, {1, 2, 1, 0}),
                                                        Tensor::borrowed(k, {1, 2, 1, 0}));
  // A sum over no taps is a valid request with the value zero, not an error.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->data()[0], 0.0f);
  EXPECT_EQ(empty->data()[1], 0.0f);
  // Coefficients smaller than the spectrum's index space are refused, not overread.
  auto bad = murel::ComplexSpectrogramFilter::forward(*arena, Tensor::borrowed(s, {1, 2, 1, 3}),
                                                      Tensor::borrowed(k, {1, 1, 1, 3}));
  // With one part instead of two the coefficients hold 3 values where the spectrum has 6, so the
  // imaginary parts would lie past their end.
  EXPECT_FALSE(bad.ok());
}

TEST(ComplexSpectrogramFilter, BinsSideBySideSumLikeOneBinAtATime) {
  // The filter runs frames outer and bins inner; every bin must still be the oldest-first sum from
  // zero, bit for bit, for contiguous and strided coefficients, odd bin counts and signed zeros.
  std::mt19937 rng(7);
  // The generator has a fixed seed, so a failure repeats with the same values.
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  // Bins and frames. The last shape has no frames at all, where the filter must still write zeros
  // to all 33 bins.
  const std::pair<uint64_t, uint64_t> shapes[] = {{1, 1}, {3, 5}, {17, 2}, {96, 5}, {33, 0}};
  for (const auto& [F, K] : shapes) {
    SCOPED_TRACE(testing::Message() << F << " bins, " << K << " frames");
    // Spectrum [2, F, K] frames last; coefficients either [2K, F] (bins side by side) or [F, 2K]
    // (real and imaginary interleaved per bin).
    std::vector<float> s(2 * F * K + 1), c(2 * F * K + 1);
    for (float& v : s) v = d(rng);
    for (float& v : c) v = d(rng);
    // Signed zeros are spread through both inputs because a sum that starts from +0 and one that
    // starts from its first product can differ in the sign of a zero result. In the coefficients
    // the sign alternates: index 0 is -0, 5 is +0, 10 is -0. The extra element in each vector
    // keeps them non-empty when there are no frames.
    for (uint64_t i = 0; i < s.size(); i += 7) s[i] = -0.0f;
    for (uint64_t i = 0; i < c.size(); i += 5) c[i] = i % 2 ? 0.0f : -0.0f;
    // Fields are the real and imaginary bases, then the step from bin to bin and the step from
    // frame to frame. The spectrum keeps a bin's frames together, so its steps are K and 1.
    const murel::ComplexFrames spec{s.data(), s.data() + F * K, K, 1};
    // The same numbers are read in two layouts. For 3 bins and 5 frames, bin 1 of frame 2 has its
    // real part at 1 + 2 * 6 = 13 and its imaginary part at 16 in the first, and at 10 + 2 * 2 =
    // 14 and 15 in the second. The first has bins next to each other, the second has a step of 2K
    // between them.
    const murel::ComplexFrames layouts[] = {{c.data(), c.data() + F, 1, 2 * F}, {c.data(), c.data() + 1, 2 * K, 2}};
    for (const murel::ComplexFrames& co : layouts) {
      // The output starts as NaN, so a bin that the filter skips cannot match.
      std::vector<float> want(2 * F), got(2 * F, std::numeric_limits<float>::quiet_NaN());
      for (uint64_t f = 0; f < F; ++f) {
        float re = 0.0f, im = 0.0f;
        for (uint64_t k = 0; k < K; ++k) {
          const float x = spec.re[f * spec.bin + k], y = spec.im[f * spec.bin + k];
          const float a = co.re[f * co.bin + k * co.frame], b = co.im[f * co.bin + k * co.frame];
          // Float addition is not associative, so this order is the contract: each complex product
          // is formed first and then added to the running sum, oldest frame first. Summing in
          // another order could change the last bits.
          re = (a * x - b * y) + re;
          im = (b * x + a * y) + im;
        }
        want[f] = re;
        want[F + f] = im;
      }
      murel::ComplexSpectrogramFilter::run(spec, co, F, K, got.data(), got.data() + F);
      // Compares bits because == would treat +0 and -0 as equal.
      EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0);
    }
  }
}

// Checks the transpose from channel-major to bin-major order. Shapes that are not multiples of
// four in one or both directions exercise the leftover rows and columns beside the tiles.
TEST(ChannelsLast, TransposesEveryShapeAroundTheTiles) {
  // Shapes below, at and around the 4 x 4 tiles, and the networks' own (64 channels over 8 and
  // 48 bins); every value distinct, the output NaN-filled so that an unwritten place shows.
  const std::pair<uint64_t, uint64_t> shapes[] = {{1, 1}, {1, 7}, {3, 5}, {4, 4}, {5, 4}, {4, 9},
                                                  {7, 13}, {64, 8}, {64, 48}, {66, 3}};
  for (const auto& [C, F] : shapes) {
    std::vector<float> x(C * F), y(C * F, std::numeric_limits<float>::quiet_NaN());
    // Counts up from 1. The largest shape has 66 * 3 or 64 * 48 = 3072 at most, which a float
    // holds exactly, so the equality below is sound.
    std::iota(x.begin(), x.end(), 1.0f);
    murel::channels_last(x.data(), C, F, y.data());
    // For 3 channels and 5 bins, channel 2 at bin 1 is x[11], which holds 12, and must land in y[1
    // * 3 + 2] = y[5]. A place left as NaN fails too, since NaN equals nothing.
    for (uint64_t c = 0; c < C; ++c)
      for (uint64_t f = 0; f < F; ++f) ASSERT_EQ(y[f * C + c], x[c * F + f]) << C << "x" << F << " at " << c << "," << f;
  }
}

// Checks the band powers with and without log compression. The flag passed after the filter bank
// selects the compression.
TEST(ErbFeatures, PowerProjectedAndLogCompressed) {
  auto arena = small_arena();
  // Two bins, one frame: bin 0 is 3+4i (power 25), bin 1 is 1+0i; bands = [bin0, bin0 + bin1].
  float spec[4] = {3, 1, 4, 0};
  // Rows are bins and columns are bands: bin 0 feeds both bands, bin 1 only the second. The bank
  // is not symmetric, so reading it transposed would give 26 and 1 instead of 25 and 26.
  float fb[4] = {1, 1, 0, 1};
  const Tensor bank = Tensor::borrowed(fb, {2, 2});
  auto plain = murel::erb_features(bank, false, *arena, Tensor::borrowed(spec, {1, 2, 2, 1}));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->ndim(), 4u);
  EXPECT_FLOAT_EQ(plain->data()[0], 25.0f);
  EXPECT_FLOAT_EQ(plain->data()[1], 26.0f);
  float zeros[4] = {0, 0, 0, 0};
  // Silence is the edge case of the log, whose value at zero is minus infinity. The compressed
  // features must come out finite, at -2.5 in each band.
  auto floor = murel::erb_features(bank, true, *arena, Tensor::borrowed(zeros, {1, 2, 2, 1}));
  ASSERT_TRUE(floor.ok());
  EXPECT_FLOAT_EQ(floor->data()[0], -2.5f);
  EXPECT_FLOAT_EQ(floor->data()[1], -2.5f);
}

// Covers the lower limit on the gains, a NaN gain and a shape that cannot broadcast.
TEST(ErbMask, ClampsGainsAndKeepsNan) {
  auto arena = small_arena();
  // Two bands over three bins; spectrum Q [1, 2, 1, 3].
  float inv[6] = {1, 1, 0, 0, 0, 1};
  float q[6] = {2, 4, 8, -2, -4, -8};
  float gains[2] = {0.0f, 0.5f};
  auto y = murel::apply_erb_mask(*arena, Tensor::borrowed(inv, {2, 3}), Tensor::borrowed(q, {1, 2, 1, 3}),
                                 Tensor::borrowed(gains, {1, 1, 1, 2}));
  ASSERT_TRUE(y.ok());
  // The zero gain is raised to 1e-4, so bin 0 becomes 2 * 1e-4 and not 0. Bin 2 gets 8 * 0.5 = 4.
  // The imaginary parts use the same gains and keep their sign.
  const float want[6] = {2e-4f, 4e-4f, 4.0f, -2e-4f, -4e-4f, -4.0f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(y->data()[i], want[i]) << i;
  float nan_gains[2] = {std::numeric_limits<float>::quiet_NaN(), 0.5f};
  auto n = murel::apply_erb_mask(*arena, Tensor::borrowed(inv, {2, 3}), Tensor::borrowed(q, {1, 2, 1, 3}),
                                 Tensor::borrowed(nan_gains, {1, 1, 1, 2}));
  ASSERT_TRUE(n.ok());
  // The clamp must let NaN through. Were it replaced by a limit, a broken gain upstream would turn
  // into a plausible output.
  EXPECT_TRUE(std::isnan(n->data()[0]));
  float a[6] = {}, b[4] = {};
  // Dimension 2 has sizes 1 and 2, which broadcast. The last one has 3 and 2, neither of them 1,
  // so it is the one the message names.
  auto bad = murel::broadcast_mul(*arena, Tensor::borrowed(a, {1, 2, 1, 3}), Tensor::borrowed(b, {1, 1, 2, 2}));
  ASSERT_FALSE(bad.ok());
  EXPECT_STREQ(bad.error().message(), "Cannot broadcast dimension 3: original=2 target=3");
}

// Checks what create derives from a config: explicit padding, kind of convolution, and whether a
// pointwise convolution follows.
TEST(Conv2dNormAct, PaddingAndGroupsFollowTheConfiguration) {
  struct Row {
    const char* name;
    murel::Conv2dNormActConfig config;
    // Whether the block must have a pointwise convolution. A separable config alone is not enough:
    // the 1x1 row and the coprime row do without.
    bool pointwise;
    std::optional<murel::Padding> padding;
    murel::Conv2dKind kind;
  };
  auto cfg = [](uint64_t kt, uint64_t kf, uint64_t in, uint64_t out, uint64_t la, bool sep) {
    murel::Conv2dNormActConfig c;
    c.kernel_t = kt;
    c.kernel_f = kf;
    c.in_channels = in;
    c.out_channels = out;
    c.lookahead = la;
    c.fpad = c.tpad = true;
    c.separable = sep;
    return c;
  };
  // Time padding totals the time kernel minus one, with the lookahead taken from the far side:
  // kernel 3 without lookahead gives 2 and 0, kernel 2 with lookahead 1 gives 0 and 1. The even
  // frequency kernel 4 needs 3 in total and splits it unevenly into 1 and 2. Rows that need
  // neither have no explicit padding at all.
  const Row rows[] = {
      {"3x3 symmetric", cfg(3, 3, 2, 2, 0, false), false, murel::Padding{0, 0, 2, 0}, murel::Conv2dKind::Dense},
      {"2x4 with lookahead", cfg(2, 4, 2, 2, 1, false), false, murel::Padding{1, 2, 0, 1}, murel::Conv2dKind::Dense},
      {"separable 16->24", cfg(1, 3, 16, 24, 0, true), true, std::nullopt, murel::Conv2dKind::Grouped},
      {"separable 16->16", cfg(1, 3, 16, 16, 0, true), true, std::nullopt, murel::Conv2dKind::Depthwise},
      {"separable 1x1", cfg(1, 1, 16, 16, 0, true), false, std::nullopt, murel::Conv2dKind::Depthwise},
      {"separable coprime", cfg(1, 3, 3, 4, 0, true), false, std::nullopt, murel::Conv2dKind::Dense},
  };
  std::vector<float> w(16 * 24 * 9, 0.01f);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The group count is the greatest common divisor of the channel counts. 16 to 24 gives 8
    // groups of 2 inputs, 16 to 16 gives 16 and is depthwise, 3 to 4 gives 1 and falls back to
    // dense.
    const uint64_t g = r.config.separable ? std::gcd(r.config.in_channels, r.config.out_channels) : 1;
    murel::Conv2dNormActParams p;
    // Weights are one row per output channel, holding that channel's share of inputs times the
    // kernel size. For 16 to 24 with a 1x3 kernel that is 24 rows of 16 / 8 * 3 = 6.
    p.conv.weight = Tensor::borrowed(w.data(), {r.config.out_channels,
                                                r.config.in_channels / g * r.config.kernel_t * r.config.kernel_f});
    if (r.pointwise) p.pointwise = murel::Conv2dParams{Tensor::borrowed(w.data(), {r.config.out_channels,
                                                                                   r.config.out_channels}),
                                                       std::nullopt};
    auto b = murel::Conv2dNormAct::create(r.config, p);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->pointwise().has_value(), r.pointwise);
    EXPECT_EQ(b->conv().kind(), r.kind);
    // Asserted, not just expected, because the fields are read through the optional below.
    ASSERT_EQ(b->padding().has_value(), r.padding.has_value());
    if (r.padding) {
      EXPECT_EQ(b->padding()->left, r.padding->left);
      EXPECT_EQ(b->padding()->right, r.padding->right);
      EXPECT_EQ(b->padding()->top, r.padding->top);
      EXPECT_EQ(b->padding()->bottom, r.padding->bottom);
    }
    if (r.pointwise) {
      // The same block without its pointwise weights must be refused, not quietly built as a plain
      // grouped convolution.
      p.pointwise.reset();
      auto missing = murel::Conv2dNormAct::create(r.config, p);
      ASSERT_FALSE(missing.ok());
      EXPECT_STREQ(missing.error().message(),
                   "Conv2dNormAct is configured with a separable layer but no weights were provided");
    }
  }
}

// A block's stages one layer at a time, as the layers' own passes give them: the padding, the
// convolution, the pointwise convolution, the norm and the activation.
std::vector<float> stage_by_stage(murel::Arena& arena, const murel::Conv2dNormAct& b,
                                  std::optional<murel::Activation> activation, const Tensor& x) {
  // Declared outside the branch because the convolution borrows it, so it has to live past the
  // padding step.
  Tensor padded;
  if (b.padding()) {
    auto p = murel::pad(arena.stack, x, *b.padding());
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return {};
    padded = std::move(p).value();
  }
  // Each later stage runs only if the one before succeeded and the block has it, so one error
  // travels to the single check below. On failure the function returns an empty vector, which the
  // caller sees as a size mismatch.
  auto y = murel::reference::conv2d_forward(b.conv(), arena, b.padding() ? padded.borrow() : x.borrow());
  if (y.ok() && b.pointwise()) y = murel::reference::conv2d_forward(*b.pointwise(), arena, std::move(y).value());
  if (y.ok() && b.norm()) y = b.norm()->forward(arena, std::move(y).value());
  EXPECT_TRUE(y.ok()) << y.error().message();
  if (!y.ok()) return {};
  if (activation) murel::apply_activation(*y, *activation, arena.hardware());
  // The values are copied out before the tensors are released, since their memory belongs to the
  // arena. The result goes first and the padded input last, the reverse of the order they were
  // obtained in.
  std::vector<float> v(y->data(), y->data() + y->numel());
  y->release();
  padded.release();
  return v;
}

// The blocks' one pass folds the padding into the convolution's window and runs the stages on raw
// buffers, with the norm and a ReLU in one sweep; it must give what the layers give one at a time
// for every kind of block, at the planned extents and at others.
TEST(Conv2dNormAct, PassMatchesTheLayersOneAtATime) {
  using murel::Activation;
  struct Row {
    const char* name;
    murel::Conv2dNormActConfig config;
    uint64_t t, f;  // input extents
  };
  auto cfg = [](uint64_t kt, uint64_t kf, uint64_t in, uint64_t out, uint64_t fstride, uint64_t la, bool tpad,
                bool sep, bool norm, std::optional<Activation> act, uint64_t dilation = 1) {
    // Dilation is not an argument of dfn_block_config here, so it is set afterwards; only the
    // dilated row moves it from 1.
    murel::Conv2dNormActConfig c = murel::dfn_block_config({kt, kf}, in, out, fstride, tpad, sep, norm, act, la);
    c.dilation = dilation;
    return c;
  };
  const Row rows[] = {
      {"dense 3x3, frames in", cfg(3, 3, 1, 8, 1, 0, false, true, true, Activation::ReLU), 3, 12},
      {"dense 2x4, asymmetric pads", cfg(2, 4, 2, 3, 1, 1, true, false, true, Activation::Sigmoid), 2, 9},
      {"depthwise 1x3 stride 2 + pointwise", cfg(1, 3, 8, 8, 2, 0, true, true, true, Activation::ReLU), 1, 16},
      {"depthwise 3x3 multiplier", cfg(3, 3, 2, 8, 1, 0, false, true, true, Activation::ReLU), 3, 10},
      {"depthwise 1x1", cfg(1, 1, 8, 8, 1, 0, true, true, true, Activation::ReLU), 1, 8},
      {"grouped 1x1", cfg(1, 1, 8, 6, 1, 0, true, true, false, Activation::Tanh), 1, 12},
      {"grouped 1x3 + pointwise", cfg(1, 3, 8, 12, 1, 0, true, true, true, Activation::SiLU), 1, 7},
      {"depthwise 2x4 dilated", cfg(2, 4, 4, 4, 1, 1, true, true, false, std::nullopt, 2), 2, 11},
      {"no norm, no activation", cfg(1, 3, 4, 1, 1, 0, true, true, false, std::nullopt), 1, 5},
      {"dense 2x3 stride 2, frames padded", cfg(2, 3, 3, 5, 2, 0, true, false, false, Activation::ReLU), 3, 11},
  };
  // The arrays are shared by all rows and cut at fixed offsets: convolution weights from 0,
  // pointwise weights from 1000, biases from 3000 and 3100, and four norm tables of 64 each. A new
  // row must fit these gaps, and its larger input, two samples of one frame more, must fit in 2048
  // floats. The biggest now takes 2 * 8 * 2 * 16 = 512.
  std::vector<float> w(4096), bn(4 * 64), x(2048);
  uint32_t seed = 7;
  auto next = [&] {
    // A small generator that relies on unsigned wraparound. The top 24 bits fit a float exactly,
    // so the results lie in [-0.5, 0.5), and adding 1 for the norm tables keeps them at 0.5 or
    // above.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  for (float& v : w) v = next();
  for (float& v : bn) v = next() + 1.0f;  // positive variances
  for (float& v : x) v = next();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const murel::Conv2dNormActConfig& c = r.config;
    const uint64_t g = c.separable ? std::gcd(c.in_channels, c.out_channels) : 1;
    murel::Conv2dNormActParams p;
    p.conv.weight = Tensor::borrowed(w.data(), {c.out_channels, c.in_channels / g * c.kernel_t * c.kernel_f});
    p.conv.bias = Tensor::borrowed(w.data() + 3000, {c.out_channels});
    // Given for each row, also where the block has no pointwise stage. The reference asks the
    // built block which stages exist, so both paths make the same choice.
    p.pointwise = murel::Conv2dParams{Tensor::borrowed(w.data() + 1000, {c.out_channels, c.out_channels}),
                                      Tensor::borrowed(w.data() + 3100, {c.out_channels})};
    if (c.norm) {
      p.norm = murel::BatchNorm2dParams{Tensor::borrowed(bn.data(), {c.out_channels}),
                                        Tensor::borrowed(bn.data() + 64, {c.out_channels}),
                                        Tensor::borrowed(bn.data() + 128, {c.out_channels}),
                                        Tensor::borrowed(bn.data() + 192, {c.out_channels})};
    }
    auto block = murel::Conv2dNormAct::create(c, p);
    ASSERT_TRUE(block.ok()) << block.error().message();
    // Fixes the extents that the first round below uses and returns the output's frames and bins,
    // which that round checks.
    auto ext = block->plan(r.t, r.f);
    ASSERT_TRUE(ext.ok()) << ext.error().message();
    auto arena = small_arena();
    // The planned extents, and a batch of two samples one frame longer, planned for the call.
    for (const uint64_t n : {1, 2}) {
      SCOPED_TRACE(n);
      // The first round has the planned frame count. The second has two samples and one more
      // frame, so it cannot lean on the stored plan.
      const uint64_t t = r.t + n - 1;
      const Tensor input = Tensor::borrowed(x.data(), {n, c.in_channels, t, r.f});
      const std::vector<float> want = stage_by_stage(*arena, *block, c.activation, input);
      auto got = block->forward(*arena, input.borrow());
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->numel(), want.size());
      if (n == 1) {
        ASSERT_EQ(got->dim(2), ext->t);
        ASSERT_EQ(got->dim(3), ext->f);
      }
      // A tolerance and not bit equality, because folding the norm and the ReLU into one sweep may
      // round differently from separate passes.
      for (uint64_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got->data()[k], want[k], 1e-5) << k;
      got->release();
    }
  }
}

// A block that reads whole frames (the DF pathway) may take its input frame by frame from a
// table, as a ring of frames gives them: bit for bit what the frames laid out in order give.
TEST(Conv2dNormAct, FrameRowsFromATableMatchTheLaidOutInput) {
  using murel::Activation;
  // The time kernel spans all K input frames and there is no time padding, so the block yields a
  // single output frame of O * F values. The groups number gcd(8, 6) = 2, which gives each output
  // 4 * 5 = 20 weights.
  const uint64_t C = 8, K = 5, F = 12, O = 6;
  murel::Conv2dNormActConfig c = murel::dfn_block_config({K, 1}, C, O, 1, false, true, false, Activation::ReLU);
  std::vector<float> w(4096), x(C * K * F);
  uint32_t seed = 11;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  for (float& v : w) v = next();
  for (float& v : x) v = next();
  const uint64_t g = std::gcd(C, O);
  murel::Conv2dNormActParams p;
  p.conv.weight = Tensor::borrowed(w.data(), {O, C / g * K});
  p.conv.bias = Tensor::borrowed(w.data() + 3000, {O});
  p.pointwise = murel::Conv2dParams{Tensor::borrowed(w.data() + 1000, {O, O}), Tensor::borrowed(w.data() + 3100, {O})};
  auto b = murel::Conv2dNormAct::create(c, p);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // The plan has to come first: it decides whether frame rows are possible and how much scratch
  // the raw runs below need.
  ASSERT_TRUE(b->plan(K, F).ok());
  ASSERT_TRUE(b->planned().frame_rows);
  auto arena = small_arena();
  // One spare float keeps the scratch vector from being empty. The output starts at -1, which a
  // ReLU cannot produce, so an unwritten place shows.
  std::vector<float> scratch(b->planned().scratch + 1), want(O * F), got(O * F, -1.0f);
  b->run(*arena, x.data(), want.data(), scratch.data());
  // Each channel's frames in a ring starting at slot (c + 2) % K, listed oldest first.
  std::vector<float> ring(C * K * F);
  std::vector<const float*> rows(C * K);
  for (uint64_t ch = 0; ch < C; ++ch)
    for (uint64_t t = 0; t < K; ++t) {
      // For channel 1 the frames 0, 1, 2 go to slots 3, 4, 0, so rows[7] points back to the
      // channel's first slot. The starting slot differs from channel to channel, so code that
      // walks memory instead of the table reads frames in the wrong order.
      float* slot = ring.data() + (ch * K + (ch + 2 + t) % K) * F;
      std::copy(x.data() + (ch * K + t) * F, x.data() + (ch * K + t + 1) * F, slot);
      rows[ch * K + t] = slot;
    }
  b->run_frames(*arena, rows.data(), got.data(), scratch.data());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  // A block with time padding reads no whole frames.
  auto padded = murel::Conv2dNormAct::create(
      murel::dfn_block_config({K, 1}, C, O, 1, true, true, false, Activation::ReLU), p);
  ASSERT_TRUE(padded.ok());
  ASSERT_TRUE(padded->plan(K, F).ok());
  // Padded frames have no row in the caller's table, so the plan must not offer this path.
  EXPECT_FALSE(padded->planned().frame_rows);
}

// The identity convolution passes the channels through, which leaves only the rearrangement to
// check: four channels of three bins become two channels of six.
TEST(Conv2dNormActPixelShuffle, ChannelGroupsBecomeSubBins) {
  auto arena = small_arena();
  // An identity 1x1 convolution over 4 channels; r = 2, O = 2.
  float eye[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  murel::Conv2dNormActParams p;
  p.conv.weight = Tensor::borrowed(eye, {4, 4});
  auto b = murel::Conv2dNormActPixelShuffle::create(4, 2, 2, {1, 1}, false, false, std::nullopt, p);
  ASSERT_TRUE(b.ok()) << b.error().message();
  float x[12];
  for (int i = 0; i < 12; ++i) x[i] = static_cast<float>(i);  // [1, 4, 1, 3]: x(c, f) = 3c + f
  auto y = b->forward(*arena, Tensor::borrowed(x, {1, 4, 1, 3}));
  ASSERT_TRUE(y.ok()) << y.error().message();
  ASSERT_EQ(y->dim(1), 2u);
  ASSERT_EQ(y->dim(3), 6u);
  for (int k = 0; k < 2; ++k)
    for (int f = 0; f < 3; ++f)
      for (int j = 0; j < 2; ++j) EXPECT_EQ(y->data()[k * 6 + 2 * f + j], x[(2 * j + k) * 3 + f]);
}

// Repeats the check with batches, several frames and factors that differ from the output channel
// count, so swapped roles of the two would show. The first case, all ones, must leave its input as
// it is.
TEST(Conv2dNormActPixelShuffle, SubBinsOverBatchesFramesAndFactors) {
  struct Case {
    uint64_t batch, frames, bins, factor, out;
  };
  const Case cases[] = {{1, 1, 1, 1, 1}, {1, 3, 5, 2, 3}, {2, 2, 7, 3, 1}, {2, 1, 3, 2, 2}, {1, 4, 9, 3, 2}};
  for (const Case& c : cases) {
    auto arena = small_arena();
    const uint64_t wide = c.factor * c.out;
    std::vector<float> eye(wide * wide, 0.0f);
    for (uint64_t i = 0; i < wide; ++i) eye[i * wide + i] = 1.0f;
    murel::Conv2dNormActParams p;
    p.conv.weight = Tensor::borrowed(eye.data(), {wide, wide});
    auto b = murel::Conv2dNormActPixelShuffle::create(wide, c.out, c.factor, {1, 1}, false, false, std::nullopt, p);
    ASSERT_TRUE(b.ok()) << b.error().message();
    const uint64_t n = c.batch * wide * c.frames * c.bins;
    std::vector<float> x(n);
    // Steps of one half are exact in a float and each value occurs once, so an equal value means
    // the right source element.
    for (uint64_t i = 0; i < n; ++i) x[i] = 0.5f * static_cast<float>(i) - 3.0f;
    auto y = b->forward(*arena, Tensor::borrowed(x.data(), {c.batch, wide, c.frames, c.bins}));
    ASSERT_TRUE(y.ok()) << y.error().message();
    ASSERT_EQ(y->dim(0), c.batch);
    ASSERT_EQ(y->dim(1), c.out);
    ASSERT_EQ(y->dim(2), c.frames);
    ASSERT_EQ(y->dim(3), c.bins * c.factor);
    for (uint64_t bb = 0; bb < c.batch; ++bb)
      for (uint64_t k = 0; k < c.out; ++k)
        for (uint64_t t = 0; t < c.frames; ++t)
          for (uint64_t f = 0; f < c.bins; ++f)
            for (uint64_t j = 0; j < c.factor; ++j) {
              // In the case of 3 frames, 5 bins, factor 2 and 3 outputs, channel 1, frame 0, bin
              // 2, sub-bin 1 is y[3 * 10 + 5] = y[35]. Its source is channel 1 * 3 + 1 = 4, so x[4
              // * 15 + 2] = x[62], which holds 28.
              const float got = y->data()[((bb * c.out + k) * c.frames + t) * c.bins * c.factor + f * c.factor + j];
              const float want = x[((bb * wide + j * c.out + k) * c.frames + t) * c.bins + f];
              ASSERT_EQ(got, want) << "case " << c.batch << "/" << c.frames << "/" << c.bins << "/" << c.factor << "/"
                                   << c.out << " at " << bb << "," << k << "," << t << "," << f << "," << j;
            }
  }
}

}  // namespace
