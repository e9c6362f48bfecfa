/*
 * Checks FastEnhancer on recorded models: streamed output against a reference, refusal of
 * configurations or parameters that do not fit, and construction when unused slots are empty. Each
 * test loads a model through load_model, reaches its config and params through records, and passes
 * them to FastEnhancer::create. The streaming test then feeds one window per hop, with one
 * callback storing the frame and its allocation count and another checking both. The other two
 * tests work on the default model and change its records in place, so they depend on having their
 * own loaded copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../../common/alloc_counter.h"
#include "murel/arena.h"
#include "murel/custom_layers/fast_enhancer/fast_enhancer.h"
#include "veqmodel/container.h"
#include "../../common/decoded_model.h"
#include "../../common/python_fixtures.h"
#include "../level_builds.h"
#include "case_list.h"
#include "streaming_test_support.h"
#include "veqmodel/network_records.h"

namespace {

using murel::Tensor;
using ::testing::HasSubstr;

// Used for the comparison with the reference only; the replay after a reset is compared bit for
// bit.
constexpr double kTolerance = 1e-4;

// One row of the case list. Frames from hop reset_at on are expected to repeat those from hop 0,
// and filter_order is also the number of frames in a window.
struct Case {
  std::string name;
  uint64_t hops = 0, bins = 0, filter_order = 0, reset_at = 0;
};

const std::string& case_dir() {
  return case_list::script_folder("fast_enhancer_cases", "tests/python/reference/make_fast_enhancer_cases.py");
}

// Reads all rows of the list, as the lambda keeps each one by returning true. The extraction order
// must match the column order in the list.
std::vector<Case> cases() {
  std::vector<Case> out = case_list::read_cases<Case>(case_dir(), [](std::istringstream& s, Case& c) {
    s >> c.name >> c.hops >> c.bins >> c.filter_order >> c.reset_at;
    return true;
  });
  // Without this an empty list would let the streaming test pass without running a single network.
  EXPECT_FALSE(out.empty()) << "no cases in " << case_dir();
  return out;
}

using streaming_test::read_floats;
using streaming_test::Window;

using LoadedModel = veq_testing::DecodedModel;

// Returns a mutable reference into the loaded model, so a test can clear individual parameter
// records. The model must hold a FastEnhancer network, which load_model has already checked, and
// must outlive the reference.
veqmodel::ModelNetwork::FastEnhancer& records(LoadedModel& m) {
  return *std::get<std::unique_ptr<veqmodel::ModelNetwork::FastEnhancer>>(m.section->network.value);
}

// Returns null both when loading fails and when the file holds another kind of network, so the
// callers' single ASSERT_TRUE(model) covers both before records is used.
std::unique_ptr<LoadedModel> load_model(const std::string& path) {
  auto m = veq_testing::load_decoded_model(path);
  if (m && m->section->network.get<veqmodel::ModelNetwork::FastEnhancer>() == nullptr) return nullptr;
  return m;
}

// Streams every case through the network: each frame matches the reference, the last bin is
// zero, the arenas return to their level after each hop, the bump region grows on the first hop
// only, no hop allocates from the process heap, and after reset the outputs repeat those of the
// freshly built network bit for bit.
TEST(FastEnhancer, StreamsLikeTheReference) {
  for (const murel::testing::LevelBuild& build : murel::testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    const murel::Hardware hardware = *murel::Hardware::host().at_level(build.level);
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name);
      const std::string base = case_dir() + "/" + c.name;
      auto model = load_model(base + ".veqmodel");
      ASSERT_TRUE(model);
      auto& rec = records(*model);
      auto built = murel::FastEnhancer::create(rec.config, rec.params);
      ASSERT_TRUE(built.ok()) << built.error().message();
      murel::FastEnhancer net = std::move(built).value();
      ASSERT_EQ(net.bins(), c.bins);
      ASSERT_EQ(net.filter_order(), c.filter_order);
      const auto& s = *model->section;
      auto arena_r = murel::Arena::create(s.bump_arena_size, s.stack_arena_size, s.heap_arena_size, hardware);
      ASSERT_TRUE(arena_r.ok());
      murel::Arena& arena = **arena_r;

      const auto frames = read_floats(base + ".in");
      const auto want = read_floats(base + ".out");
      // A frame is two planes of bins values each; 129 bins, for example, give 258 floats per hop.
      const uint64_t frame_len = 2 * c.bins;
      ASSERT_EQ(frames.size(), c.hops * frame_len);
      ASSERT_EQ(want.size(), c.hops * frame_len);

      Window window(c.bins, c.filter_order);
      std::vector<float> got(c.hops * frame_len);
      // Declared outside the callbacks because the first one writes it and the second one reads it
      // for the same hop.
      long allocations = 0;
      streaming_test::stream_hops(
          net, arena, window, frames, frame_len, c.hops, c.reset_at,
          [&](uint64_t hop) {
            // forward's result is constructed in the optional within the counted call, then moved
            // out, so the count covers the forward call and not the checks that follow.
            murel::Result<Tensor> out = [&] {
              std::optional<murel::Result<Tensor>> r;
              allocations =
                  murel::testing::count_blocking_calls([&] { r.emplace(net.forward(arena, window.view())); });
              return std::move(*r);
            }();
            ASSERT_TRUE(out.ok()) << out.error().message();
            Tensor& y = out.value();
            ASSERT_EQ(y.ndim(), 4u);
            ASSERT_EQ(y.dim(2), c.bins);
            ASSERT_EQ(y.dim(3), 1u);
            // [1, 2, F, 1] row-major: the real plane, then the imaginary plane.
            std::memcpy(got.data() + hop * frame_len, y.data(), frame_len * sizeof(float));
            // The frame has been copied into got by now; y must not be read after this.
            y.release();
          },
          [&](uint64_t hop) {
            const float* g = got.data() + hop * frame_len;
            // The last bin ends each plane, so it sits at two places: with 129 bins, index 128 in
            // the real plane and 257 in the imaginary one. Both must be exactly zero, with no
            // tolerance.
            EXPECT_EQ(g[c.bins - 1], 0.0f);
            EXPECT_EQ(g[2 * c.bins - 1], 0.0f);
            ASSERT_TRUE(streaming_test::close(g, want.data() + hop * frame_len, frame_len, kTolerance));
            // Hop 0 is left out because first-use allocations are accepted there, and the check
            // applies only where allocation counting is active.
            if (murel::testing::kCountingAllocations && hop > 0) {
              EXPECT_EQ(allocations, 0);
            }
          });
      // ASSERT failures in the callbacks leave only the callback. Returning here keeps the checks
      // below from reporting on a stream that was cut short.
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(arena.stack.used_bytes(), 0u);
      EXPECT_EQ(arena.heap.used_bytes(), 0u);
      // With 12 hops and a reset at 8, the last 4 frames are compared with the first 4. The
      // subtraction is unsigned, so reset_at must not exceed hops.
      const uint64_t repeated = c.hops - c.reset_at;
      EXPECT_EQ(0, std::memcmp(got.data() + c.reset_at * frame_len, got.data(), repeated * frame_len * sizeof(float)));
    }
  }
}

// Each row spoils one aspect of the default model and expects create to fail with an error holding
// all of the row's substrings. Several substrings let a row pin down both the part that failed and
// the reason, without fixing the whole text.
TEST(FastEnhancer, RefusesMisfitConfigurations) {
  using Config = murel::FastEnhancerConfig;
  using Params = murel::FastEnhancerParams;
  // mutate receives both the configuration and the parameters, since some misfits are wrong
  // numbers and others are missing records.
  struct Row {
    const char* name;
    std::function<void(Config&, Params&)> mutate;
    std::vector<const char*> message;  // substrings of the error
  };
  // The default model: fft 256, C 8, input kernel 4 stride 2, L = D = R = 2, K 3, Z 1, H 8, Q 16, M 16.
  const std::vector<Row> rows = {
      {"input stride 0", [](Config& c, Params&) { c.input_stride = 0; }, {"attempt to divide by zero"}},
      {"nine encoder layers", [](Config& c, Params&) { c.encoder_layers = 9; }, {"encoder_layers 9 exceeds the 8 slots"}},
      {"nine decoder layers", [](Config& c, Params&) { c.decoder_layers = 9; }, {"decoder_layers 9 exceeds the 8 slots"}},
      {"nine blocks", [](Config& c, Params&) { c.rnn_former_blocks = 9; }, {"rnn_former_blocks 9 exceeds the 8 slots"}},
      {"more decoder than encoder layers", [](Config& c, Params&) { c.encoder_layers = 1; },
       {"Iterator should have enough items in it"}},
      {"encoder layer record absent", [](Config&, Params& p) { p.encoder.layers[1].reset(); }, {"Params should exist"}},
      {"block record absent", [](Config&, Params& p) { p.rnn_former.blocks[1].reset(); }, {"Item should exist"}},
      {"decoder layer record absent", [](Config&, Params& p) { p.decoder.layers[0].reset(); }, {"Item should exist"}},
      {"look-ahead reaches before the window", [](Config& c, Params&) { c.encoder_lookahead = 3; },
       {"encoder_lookahead 3 must be below filter_order 3"}},
      {"width not a multiple of the stride", [](Config& c, Params&) { c.fft_size = 258; },
       {"fft_size / 2 = 129 is not a positive multiple of input_stride 2"}},
      {"stride wider than the spectrum", [](Config& c, Params&) { c.input_stride = 256; },
       {"fft_size / 2 = 128 is not a positive multiple of input_stride 256"}},
      {"no RNNFormer bins", [](Config& c, Params&) { c.rnn_former_bins = 0; }, {"must be at least 1"}},
      {"channels", [](Config& c, Params&) { c.channels = 9; },
       {"encoder input convolution: ", "batch norm weight holds 8 values", "expected 9"}},
      {"input kernel", [](Config& c, Params&) { c.input_kernel = 3; }, {"encoder input convolution", "does not fit"}},
      {"encoder kernel", [](Config& c, Params&) { c.encoder_kernel = 5; }, {"encoder layer 0", "does not fit"}},
      {"RNNFormer bins", [](Config& c, Params&) { c.rnn_former_bins = 17; }, {"RnnFormer freq_in", "does not fit"}},
      {"RNNFormer channels", [](Config& c, Params&) { c.rnn_former_channels = 9; }, {"RnnFormer conv_in", "expected 9"}},
      {"frequency hidden width", [](Config& c, Params&) { c.freq_hidden_size = 15; },
       {"block 0", "freq_linear1", "does not fit"}},
      {"decoder kernel", [](Config& c, Params&) { c.decoder_kernel = 5; }, {"decoder layer 0 freq_conv", "does not fit"}},
      {"filter order", [](Config& c, Params&) { c.filter_order = 4; }, {"output shuffle", "does not fit"}},
      {"stride against the shuffle weights",
       [](Config& c, Params&) {
         // Both values change together so that the widths still agree: 512 / 2 = 256 and 256 / 4 =
         // 64, the same as 128 / 2 = 64 in the default model. The mismatch therefore shows up at
         // the output shuffle and not in an earlier width check.
         c.input_stride = 4;
         c.fft_size = 512;
       },
       {"output shuffle", "does not fit"}},
      {"GRU bias absent", [](Config&, Params& p) { p.rnn_former.blocks[0]->gru.layers[0]->bias_hh.reset(); },
       {"GRU layer was configured with bias but no hidden-hidden bias was provided"}},
      {"GRU layer absent", [](Config&, Params& p) { p.rnn_former.blocks[1]->gru.layers[0].reset(); },
       {"block 1", "GruParams missing layer parameters"}},
      {"norm absent", [](Config&, Params& p) { p.encoder.first_layer.norm.reset(); },
       {"Conv2dNormAct is configured with a norm layer but no weights were provided"}},
  };
  const std::string path = case_dir() + "/default.veqmodel";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Loaded anew for each row, because mutate may clear records inside the model's own parameters
    // and a shared model would carry that damage into later rows.
    auto model = load_model(path);
    ASSERT_TRUE(model);
    auto& rec = records(*model);
    Config config = rec.config;
    row.mutate(config, rec.params);
    auto built = murel::FastEnhancer::create(config, rec.params);
    ASSERT_FALSE(built.ok());
    for (const char* part : row.message) EXPECT_THAT(built.error().message(), HasSubstr(part));
  }
}

// Entries beyond the counts are not read: absent slots build, and fewer layers than records run.
TEST(FastEnhancer, BuildsFromTheUsedSlotsOnly) {
  auto model = load_model(case_dir() + "/default.veqmodel");
  ASSERT_TRUE(model);
  auto& rec = records(*model);
  murel::FastEnhancerConfig config = rec.config;
  // The default model has two of each, so a count of one leaves slot 1 unused. Clearing those
  // slots below would make create fail, as the refusal rows show, if it still looked at them.
  config.encoder_layers = 1;
  config.decoder_layers = 1;
  config.rnn_former_blocks = 1;
  rec.params.encoder.layers[1].reset();
  rec.params.decoder.layers[1].reset();
  rec.params.rnn_former.blocks[1].reset();
  auto built = murel::FastEnhancer::create(config, rec.params);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto arena = murel::Arena::create(1 << 16, 1 << 20, 1 << 20);
  ASSERT_TRUE(arena.ok());
  // Two planes of 129 bins (256 / 2 + 1) over 3 frames, 774 floats in all.
  std::vector<float> window(2 * 129 * 3, 0.5f);
  auto out = built->forward(**arena, Tensor::borrowed(window.data(), {1, 2, 129, 3}));
  ASSERT_TRUE(out.ok()) << out.error().message();

  // A window of the wrong shape is refused, not read.
  auto wrong = built->forward(**arena, Tensor::borrowed(window.data(), {1, 2, 128, 3}));
  // The refused shape needs 768 values and the buffer holds 774, so the error is about the shape
  // and not about a lack of data.
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), HasSubstr("window must be [1, 2, 129, 3]"));
}

}  // namespace
