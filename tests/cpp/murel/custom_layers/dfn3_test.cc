/*
 * Checks a streaming speech filter network, its voice activity head and the transposed upsampling
 * block it uses. A Python script writes the reference cases; cases reads their list, and each test
 * loads a model, builds the network from its records and runs it in an arena sized for that model.
 * Frames enter through a Window: a hop is pushed, then the view of the latest frames goes to
 * forward. The network carries state from hop to hop, so hops must be fed in order, and each hop's
 * outputs are released before the next one. The block tests instead compute their expected values
 * from small hand-written weights.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "dfn_test_support.h"
#include "murel/custom_layers/dfn3/deep_filter_net3.h"
#include "veqmodel/network_records.h"
#include "../level_builds.h"

namespace {

using murel::Tensor;

// Applies to the comparison with the NumPy output; where two runs of the network are compared with
// each other, the test asks for equal values.
constexpr double kTolerance = 1e-4;

// reset_at is the hop at which the network is reset; from there on its output must equal the
// output from hop 0 onwards.
struct Case {
  std::string name;
  uint64_t hops = 0, bins = 0, window_frames = 0, reset_at = 0;
  bool has_vad = false;
};

const std::string& case_dir() {
  return case_list::script_folder("dfn3_cases", "tests/python/reference/make_dfn3_cases.py");
}

std::vector<Case> cases() {
  std::vector<Case> out = case_list::read_cases<Case>(case_dir(), [](std::istringstream& s, Case& c) {
    int vad = 0;
    // The extraction order is the column order of cases.txt. The last column is read as an
    // integer, and a non-zero value means the case has a voice activity head.
    s >> c.name >> c.hops >> c.bins >> c.window_frames >> c.reset_at >> vad;
    c.has_vad = vad != 0;
    return true;
  });
  // An empty list would let the tests that loop over it pass without running anything. EXPECT is
  // used because ASSERT returns without a value, which a function returning a vector does not
  // allow.
  EXPECT_FALSE(out.empty()) << "no cases in " << case_dir();
  return out;
}

// The pointer leads into the loaded model, so the model has to outlive it.
const veqmodel::ModelNetwork::Dfn3* records(const dfn_test::LoadedModel& m) {
  return m.section->network.get<veqmodel::ModelNetwork::Dfn3>();
}

// Random weights in the published layout, converted by the importer, against the NumPy reference
// written from the published description, over every instruction-set level: hop by hop with the
// running normalisations and histories carried, no allocation or lock per hop, and a reset that
// gives a fresh network's output.
TEST(DeepFilterNet3, StreamsLikeTheReference) {
  for (const murel::testing::LevelBuild& build : murel::testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    const murel::Hardware hardware = *murel::Hardware::host().at_level(build.level);
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name);
      const std::string base = case_dir() + "/" + c.name;
      auto model = dfn_test::load_model(base + ".veqmodel");
      ASSERT_TRUE(model);
      const auto* rec = records(*model);
      ASSERT_NE(rec, nullptr);
      auto built = murel::DeepFilterNet3::create(rec->config, rec->params);
      ASSERT_TRUE(built.ok()) << built.error().message();
      murel::DeepFilterNet3 net = std::move(built).value();
      EXPECT_EQ(net.window_frames(), c.window_frames);
      EXPECT_EQ(net.has_vad(), c.has_vad);
      EXPECT_TRUE(net.has_lsnr());
      auto arena = dfn_test::arena_for(*model->section, hardware);

      const auto frames = dfn_test::read_floats(base + ".in");
      const auto want = dfn_test::read_floats(base + ".out");
      // A frame is two planes of `bins` values, part 0 followed by part 1, so 161 bins make 322
      // floats.
      const uint64_t frame_len = 2 * c.bins;
      ASSERT_EQ(frames.size(), c.hops * frame_len);
      ASSERT_EQ(want.size(), c.hops * frame_len);
      dfn_test::Window window(c.bins, c.window_frames);
      std::vector<float> got(c.hops * frame_len), got_vad(c.hops), got_lsnr(c.hops);
      // The first callback runs the network for one hop and stores what it gives; the second
      // compares that hop with the reference.
      streaming_test::stream_hops(
          net, *arena, window, frames, frame_len, c.hops, c.reset_at,
          [&](uint64_t hop) {
            // The empty optional lets the result be built inside the counted lambda and read after
            // it.
            std::optional<murel::Result<murel::DeepFilterNetOutput>> r;
            const long calls =
                veq_testing::count_blocking_calls([&] { r.emplace(net.forward(*arena, window.view())); });
            ASSERT_TRUE(r->ok()) << r->error().message();
            EXPECT_EQ(calls, 0);
            murel::DeepFilterNetOutput& out = r->value();
            const Tensor& s = out.spectrum;
            ASSERT_EQ(s.ndim(), 4u);
            ASSERT_EQ(s.dim(2), c.bins);
            // Gathers the output through its strides into the packed part-then-bin order of the
            // reference file, so the comparison does not depend on how the tensor is laid out.
            for (uint64_t part = 0; part < 2; ++part)
              for (uint64_t f = 0; f < c.bins; ++f)
                got[hop * frame_len + part * c.bins + f] = s.data()[part * s.strides()[1] + f * s.strides()[2]];
            ASSERT_EQ(out.vad.has_value(), c.has_vad);
            if (c.has_vad) got_vad[hop] = out.vad->data()[0];
            ASSERT_TRUE(out.lsnr.has_value());
            got_lsnr[hop] = *out.lsnr;
            EXPECT_GE(got_lsnr[hop], -15.0f);
            EXPECT_LE(got_lsnr[hop], 35.0f);
            // Both outputs are given back here, so no hop starts while tensors of the previous one
            // are still held.
            out.vad.reset();
            out.spectrum.release();
          },
          [&](uint64_t hop) {
            ASSERT_TRUE(dfn_test::close(&got[hop * frame_len], &want[hop * frame_len], frame_len, kTolerance));
          });
      // A failed ASSERT inside a callback returns from that callback only. Without this check the
      // test would go on to compare hops that were never filled in.
      if (::testing::Test::HasFatalFailure()) return;
      // The condition adds instead of computing hops - reset_at, which would wrap around if
      // reset_at were the larger. With 10 hops and a reset at 6, k runs from 0 to 3 and hops 6 to
      // 9 are compared with hops 0 to 3.
      for (uint64_t k = 0; k + c.reset_at < c.hops; ++k) {
        for (uint64_t i = 0; i < frame_len; ++i)
          ASSERT_EQ(got[(c.reset_at + k) * frame_len + i], got[k * frame_len + i]) << "hop " << k << " element " << i;
        // Without a voice activity head both entries are still the zeros the vector started with,
        // so the check holds trivially.
        ASSERT_EQ(got_vad[c.reset_at + k], got_vad[k]);
        ASSERT_EQ(got_lsnr[c.reset_at + k], got_lsnr[k]);
      }
    }
  }
}

// The VAD kind runs the front end, the encoder and the head only: the same probabilities as the
// head inside the full network, with the same carried encoder state.
TEST(DeepFilterNet3, VadOnlyStepGivesTheHeadsProbabilities) {
  const std::string base = case_dir() + "/small_vad";
  auto model = dfn_test::load_model(base + ".veqmodel");
  ASSERT_TRUE(model);
  // Two networks are needed because each call moves the carried encoder state on; running both
  // calls on one network would advance it twice per hop.
  auto full = murel::DeepFilterNet3::create(records(*model)->config, records(*model)->params);
  auto vad_only = murel::DeepFilterNet3::create(records(*model)->config, records(*model)->params);
  ASSERT_TRUE(full.ok() && vad_only.ok());
  auto arena = dfn_test::arena_for(*model->section);
  const auto frames = dfn_test::read_floats(base + ".in");
  const uint64_t bins = full->bins(), frame_len = 2 * bins;
  dfn_test::Window window(bins, full->window_frames());
  for (uint64_t hop = 0; hop < 12; ++hop) {
    // One push serves both networks, so they read exactly the same window.
    window.push(frames.data() + hop * frame_len);
    auto a = full->forward(*arena, window.view());
    auto b = vad_only->forward_vad(*arena, window.view());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->vad.has_value());
    EXPECT_EQ(a->vad->data()[0], b->data()[0]) << "hop " << hop;
    b->release();
    a->vad.reset();
    a->spectrum.release();
  }
}

// The VAD head's planned pass, which the networks run every hop, gives the probabilities its
// forward gives (frame by frame over a tensor) on every instruction-set level.
TEST(DeepFilterNet3, PlannedVadHeadGivesTheUnplannedProbabilities) {
  auto model = dfn_test::load_model(case_dir() + "/small_vad.veqmodel");
  ASSERT_TRUE(model);
  const auto& c = records(*model)->config;
  // Both optionals are dereferenced below, so the test has to stop here if either is absent.
  ASSERT_TRUE(c.vad && records(*model)->params.vad_decoder);
  // The number of features per frame: 16 bands and 8 channels give 16 * 8 / 4 = 32. The product is
  // formed first, so a channel count that 4 does not divide is not rounded down early.
  const uint64_t P = c.erb_bands * c.channels / 4;
  const murel::VadDecoderConfig vc{c.vad->kernel, P, 1, c.vad->channels, c.vad->extra_blocks, c.vad->lookahead};
  auto unplanned = murel::VadDecoder::create(vc, *records(*model)->params.vad_decoder);
  auto planned = murel::VadDecoder::create(vc, *records(*model)->params.vad_decoder);
  ASSERT_TRUE(unplanned.ok() && planned.ok());
  ASSERT_TRUE(planned->plan().ok());
  // The scratch size is asked for after plan has succeeded, and the caller owns the buffer that
  // run works in.
  std::vector<float> x(P), scratch(planned->scratch_floats());
  // The generator state lives outside both loops, so every trial on every level gets different
  // input, yet each run of the test repeats the same sequence.
  uint64_t seed = 7;
  for (const murel::testing::LevelBuild& build : murel::testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    auto arena = dfn_test::arena_for(*model->section, *murel::Hardware::host().at_level(build.level));
    for (int trial = 0; trial < 4; ++trial) {
      for (float& v : x) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift drops the low bits, the weakest of such a generator, and leaves 31, so the
        // cast value is never negative. The remainder lies in 0 to 2000 and maps to -2 to 2; 1500,
        // for example, gives 1.
        v = static_cast<float>(static_cast<int64_t>(seed >> 33) % 2001) / 500.0f - 2.0f;
      }
      // forward gets its own copy, so x reaches run unchanged whatever forward does with its input
      // tensor.
      std::vector<float> input = x;
      auto want = unplanned->forward(*arena, Tensor::borrowed(input.data(), {1, 1, 1, P}));
      ASSERT_TRUE(want.ok()) << want.error().message();
      EXPECT_EQ(planned->run(*arena, x.data(), scratch.data()), want->data()[0]) << "trial " << trial;
      want->release();
    }
  }
}

// One row of the refusal table: `change` upsets the records in one place, after which create must
// fail.
struct ConstructionFailure {
  const char* name;
  std::function<void(murel::DeepFilterNet3Config&, murel::DeepFilterNet3Params&)> change;
  const char* message;  // expected substring
};

TEST(DeepFilterNet3, RefusesRecordsThatDoNotFit) {
  // Many rows alter just the config and leave the weights as loaded, so it is the disagreement
  // between the two that has to be noticed. The NaN row stands apart from the decay of 1 because
  // NaN compares false with everything: a test for values below 0 or at least 1 would let it
  // through.
  const std::vector<ConstructionFailure> rows = {
      {"encoder lookahead off the DF lookahead", [](auto& c, auto&) { c.conv_lookahead = 1; },
       "encoder lookahead (1) to equal the DF lookahead (2)"},
      {"decay of 1", [](auto& c, auto&) { c.norm_alpha = 1.0f; }, "normalisation decay in [0, 1)"},
      {"decay NaN", [](auto& c, auto&) { c.norm_alpha = std::nanf(""); }, "normalisation decay in [0, 1)"},
      {"no pathway frames", [](auto& c, auto&) { c.df_pathway_kernel = 0; }, "pathway and input kernels"},
      {"pathway kernel off the weights", [](auto& c, auto&) { c.df_pathway_kernel = 4; }, "df_pathway"},
      {"LSNR range without its head", [](auto&, auto& p) { p.encoder.lsnr.reset(); },
       "LSNR head: range present, weights absent"},
      {"VAD head without parameters", [](auto&, auto& p) { p.vad_decoder.reset(); }, "Expected VAD decoder params"},
      {"VAD head reading another width", [](auto& c, auto&) { c.vad->input_size = 16; },
       "VAD head reads 16 features, the embedding has 32"},
      {"ERB normalisation start of the wrong length",
       [](auto& c, auto& p) { p.erb_norm_start = p.df_norm_start.borrow(); (void)c; },
       "ERB normalisation start must hold 16 values, got 32"},
      {"packed weight that does not split the widths", [](auto& c, auto&) { c.channels = 4; }, "erb_conv0"},
      {"GRU width off the weights", [](auto& c, auto&) { c.embedding_size = 16; }, "embedding_gru"},
      {"more GRU layers than weights", [](auto& c, auto&) { c.df_gru_layers = 3; }, "df_gru"},
      {"encoder output layer missing",
       [](auto&, auto& p) { p.encoder.embedding_gru.output.reset(); }, "SqueezedGru output layer"},
      {"transposed block without its pointwise",
       [](auto&, auto& p) { p.erb_decoder.upsample2.pointwise.reset(); }, "upsample2"},
      {"DF bins filling the spectrum", [](auto& c, auto&) { c.df_bins = 161; }, "DF bins 161 leave no pass-through band"},
      {"dense blocks", [](auto& c, auto&) { c.separable = false; }, "a dense network is not supported"},
      {"ERB bands off the filterbank", [](auto& c, auto&) { c.erb_bands = 12; }, "ERB filterbank must be [F, 12]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh decode per row: the records are changed in place.
    auto model = dfn_test::load_model(case_dir() + "/small_vad.veqmodel");
    ASSERT_TRUE(model);
    // Reaches into the variant directly because records returns a pointer to const, and the rows
    // need to write to the config and the weights.
    auto* rec = std::get_if<std::unique_ptr<veqmodel::ModelNetwork::Dfn3>>(&model->section->network.value);
    ASSERT_NE(rec, nullptr);
    murel::DeepFilterNet3Config& config = (*rec)->config;
    murel::DeepFilterNet3Params& params = (*rec)->params;
    row.change(config, params);
    auto built = murel::DeepFilterNet3::create(config, params);
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().message(), ::testing::HasSubstr(row.message));
  }
}

// The transposed upsampling block against the transposed convolution written out in double
// precision: out[j] = bias + sum over i * 2 + k - 1 = j of x[i] * w[k], then pointwise and ReLU.
TEST(Conv2dNormActTransposed, UpsamplesLikeTheTransposedConvolution) {
  // With 4 bins in and a stride of 2 the block gives 8 bins out per channel.
  const uint64_t C = 3, F = 4, K = 3, Fo = 2 * F;
  std::vector<float> taps = {0.5f, -1.0f, 2.0f, 1.5f, 0.25f, -0.75f, -2.0f, 1.0f, 0.5f};
  std::vector<float> bias = {0.1f, -0.2f, 0.3f};
  std::vector<float> pw = {1.0f, -0.5f, 0.25f, 0.0f, 2.0f, -1.0f, 0.5f, 0.5f, 0.5f};
  std::vector<float> pw_bias = {0.05f, -0.1f, 0.0f};
  murel::Conv2dNormActParams p;
  p.conv = murel::Conv2dParams{Tensor::borrowed(taps.data(), {C, K}), Tensor::borrowed(bias.data(), {C})};
  p.pointwise = murel::Conv2dParams{Tensor::borrowed(pw.data(), {C, C}), Tensor::borrowed(pw_bias.data(), {C})};
  auto block = murel::Conv2dNormActTransposed::create(C, 2, K, murel::Activation::ReLU, p);
  ASSERT_TRUE(block.ok()) << block.error().message();
  std::vector<float> x = {1, -2, 3, 0.5f, -1, 0, 2, 1, 0.25f, -0.5f, 1.5f, -3};
  std::vector<double> up(C * Fo), want(C * Fo);
  for (uint64_t c = 0; c < C; ++c) {
    // The bias is laid down once per output bin before the products are added, since a bin can
    // receive two of them.
    for (uint64_t j = 0; j < Fo; ++j) up[c * Fo + j] = bias[c];
    for (uint64_t i = 0; i < F; ++i)
      for (uint64_t k = 0; k < K; ++k) {
        // The cast to signed comes before the subtraction, so i = 0 with k = 0 gives -1 and is
        // dropped instead of wrapping to a huge index. Output bin 3 collects i = 1 with k = 2 and
        // i = 2 with k = 0.
        const int64_t j = static_cast<int64_t>(2 * i + k) - 1;
        if (j >= 0 && j < static_cast<int64_t>(Fo)) up[c * Fo + j] += double(x[c * F + i]) * taps[c * K + k];
      }
  }
  for (uint64_t o = 0; o < C; ++o)
    for (uint64_t j = 0; j < Fo; ++j) {
      double s = pw_bias[o];
      // The pointwise weight is indexed output channel first and mixes the channels within one
      // bin, without touching neighbouring bins.
      for (uint64_t c = 0; c < C; ++c) s += double(pw[o * C + c]) * up[c * Fo + j];
      want[o * Fo + j] = s > 0 ? s : 0;
    }
  auto arena = murel::Arena::create(1 << 12, 1 << 16, 1 << 16);
  ASSERT_TRUE(arena.ok());
  auto in = (*arena)->heap.alloc_tensor({1, C, 1, F});
  ASSERT_TRUE(in.ok());
  std::copy(x.begin(), x.end(), in->data());
  // The input tensor is moved in, so the block takes over its memory; the empty heap checked at
  // the end shows that it was freed along with the block's own working tensors.
  auto y = block->forward(**arena, std::move(in).value());
  ASSERT_TRUE(y.ok()) << y.error().message();
  ASSERT_EQ(y->numel(), C * Fo);
  // The expected values are computed in double and the block works in float, so a small difference
  // is allowed.
  for (uint64_t k = 0; k < C * Fo; ++k) EXPECT_NEAR(y->data()[k], want[k], 1e-6) << k;
  y->release();
  EXPECT_EQ((*arena)->heap.used_bytes(), 0u);
  // Refused: an output padding (kernel / 2) not below the stride, and taps of another shape.
  EXPECT_FALSE(murel::Conv2dNormActTransposed::create(C, 1, K, murel::Activation::ReLU, p).ok());
  EXPECT_FALSE(murel::Conv2dNormActTransposed::create(C + 1, 2, K, murel::Activation::ReLU, p).ok());
}

// The widening of the published upsampling, over row lengths below, at and past its four-bin
// blocks: each output equal, to the bit, to its products and sums taken one at a time in the
// documented order (an identity pointwise stage and no activation pass the widened rows on).
TEST(Conv2dNormActTransposed, WidensEveryRowLengthInTheScalarOrder) {
  const uint64_t C = 2, K = 3;
  std::vector<float> taps = {0.3f, -1.7f, 2.9f, 1.1f, 0.37f, -0.61f};
  std::vector<float> bias = {0.13f, -0.29f};
  std::vector<float> identity = {1.0f, 0.0f, 0.0f, 1.0f};
  murel::Conv2dNormActParams p;
  p.conv = murel::Conv2dParams{Tensor::borrowed(taps.data(), {C, K}), Tensor::borrowed(bias.data(), {C})};
  p.pointwise = murel::Conv2dParams{Tensor::borrowed(identity.data(), {C, C}), std::nullopt};
  auto block = murel::Conv2dNormActTransposed::create(C, 2, K, std::nullopt, p);
  ASSERT_TRUE(block.ok()) << block.error().message();
  auto arena = murel::Arena::create(1 << 12, 1 << 16, 1 << 16);
  ASSERT_TRUE(arena.ok());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  // The lengths include 1, where no bin has a right-hand neighbour, and values on both sides of 4,
  // 8 and 16, so whole blocks are met with and without a remainder.
  for (const uint64_t F : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17}) {
    std::vector<float> x(C * F);
    for (float& v : x) v = u(rng);
    auto in = (*arena)->heap.alloc_tensor({1, C, 1, F});
    ASSERT_TRUE(in.ok());
    std::copy(x.begin(), x.end(), in->data());
    auto y = block->forward(**arena, std::move(in).value());
    ASSERT_TRUE(y.ok()) << y.error().message();
    ASSERT_EQ(y->numel(), C * 2 * F);
    for (uint64_t c = 0; c < C; ++c) {
      const float* w = taps.data() + c * K;
      const float* xr = x.data() + c * F;
      for (uint64_t m = 0; m < F; ++m) {
        // Output bin 2m lines up with the middle tap alone, so it depends on input bin m and
        // nothing else.
        const float even = bias[c] + xr[m] * w[1];
        // Output bin 2m + 1 lies between two input bins: it takes the last tap of bin m and the
        // first tap of bin m + 1. Float addition is not associative, so the bias, the left product
        // and the right product must be added in this order for the bits to match.
        float odd = bias[c] + xr[m] * w[2];
        // The last input bin has no right-hand neighbour, so its odd output ends after the first
        // product.
        if (m + 1 < F) odd = odd + xr[m + 1] * w[0];
        ASSERT_EQ(y->data()[c * 2 * F + 2 * m], even) << F << " bins, channel " << c << ", bin " << m;
        ASSERT_EQ(y->data()[c * 2 * F + 2 * m + 1], odd) << F << " bins, channel " << c << ", bin " << m;
      }
    }
    // Hands the output back so that every row length starts with the same free arena space.
    y->release();
  }
}

TEST(DeepFilterNet3, RefusesAWindowOfAnotherShape) {
  auto model = dfn_test::load_model(case_dir() + "/small.veqmodel");
  ASSERT_TRUE(model);
  auto built = murel::DeepFilterNet3::create(records(*model)->config, records(*model)->params);
  ASSERT_TRUE(built.ok());
  auto net = std::move(built).value();
  auto arena = dfn_test::arena_for(*model->section);
  dfn_test::expect_short_window_refused(net, *arena, "window must be [1, 2, 161, 5]");
  // One frame short, yet the message expected is about the missing head, so that check has to come
  // before the one on the window's shape.
  dfn_test::Window short_window(net.bins(), net.window_frames() - 1);
  auto v = net.forward_vad(*arena, short_window.view());
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error().message(), ::testing::HasSubstr("no VAD head"));
}

}  // namespace

namespace {

// The shipped conversion of the published model streams in the arenas its file reserves; the
// peaks are printed, as they are what the importer's arena sizes are chosen from.
TEST(DeepFilterNet3, ShippedModelRunsInItsArenas) {
  auto model = dfn_test::load_model(std::string(VEQ_SOURCE_DIR) + "/models/deepfilternet3-48k.veqmodel");
  ASSERT_TRUE(model);
  const auto* rec = records(*model);
  ASSERT_NE(rec, nullptr);
  auto built = murel::DeepFilterNet3::create(rec->config, rec->params);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto net = std::move(built).value();
  // The arena takes its sizes from the model's own section, so a forward call fails here if those
  // sizes are too small.
  auto arena = dfn_test::arena_for(*model->section);
  dfn_test::Window window(net.bins(), net.window_frames());
  std::vector<float> frame(2 * net.bins());
  uint64_t seed = 1;
  for (int hop = 0; hop < 20; ++hop) {
    for (float& v : frame) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The remainder is taken before the subtraction, giving whole numbers from -1000 to 1000.
      v = static_cast<float>(static_cast<int64_t>(seed >> 33) % 2001 - 1000);
    }
    window.push(frame.data());
    auto out = net.forward(*arena, window.view());
    ASSERT_TRUE(out.ok()) << out.error().message();
    // There is no reference output for this model here, so the test only asks for finite values; a
    // NaN or an infinity in the output would stop it.
    for (uint64_t i = 0; i < 2 * net.bins(); ++i) ASSERT_TRUE(std::isfinite(out->spectrum.data()[i]));
    out->spectrum.release();
  }
  // uint64_t is a different type on different platforms, so the counts are cast to match %llu.
  std::printf("deepfilternet3-48k arena peaks: stack %llu of %llu, heap %llu of %llu, bump %llu of %llu bytes\n",
              static_cast<unsigned long long>(arena->stack.peak_bytes()),
              static_cast<unsigned long long>(arena->stack.capacity()),
              static_cast<unsigned long long>(arena->heap.peak_end()),
              static_cast<unsigned long long>(arena->heap.capacity()),
              static_cast<unsigned long long>(arena->bump.used()),
              static_cast<unsigned long long>(arena->bump.capacity()));
}

}  // namespace
