/*
 * Runs DfnVad networks built from recorded models against reference outputs, and checks that
 * configurations at odds with a model's weights are refused at construction. In the streaming test
 * each hop passes one window through forward and stores a single value, which a second callback
 * compares with the reference. Once the stream ends, the values from the reset hop on must repeat
 * those from the start. The refusal test edits a copy of one model's configuration and leaves its
 * parameters alone, so each error comes from the edited fields.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "dfn_test_support.h"
#include "murel/custom_layers/dfn_vad/dfn_vad.h"
#include "veqmodel/network_records.h"
#include "../level_builds.h"

namespace {

using dfn_test::Case;
using murel::Tensor;

TEST(DfnVad, StreamsLikeTheReference) {
  for (const murel::testing::LevelBuild& build : murel::testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    const murel::Hardware hardware = *murel::Hardware::host().at_level(build.level);
    for (const Case& c : dfn_test::cases("dfn_vad")) {
      SCOPED_TRACE(c.name);
      const std::string base = dfn_test::case_dir() + "/" + c.name;
      auto model = dfn_test::load_model(base + ".veqmodel");
      ASSERT_TRUE(model);
      const auto* rec = model->section->network.get<veqmodel::ModelNetwork::DfnVad>();
      ASSERT_NE(rec, nullptr);
      auto built = murel::DfnVad::create(rec->config, rec->params);
      ASSERT_TRUE(built.ok()) << built.error().message();
      murel::DfnVad net = std::move(built).value();
      EXPECT_EQ(net.window_frames(), c.window_frames);
      auto arena = dfn_test::arena_for(*model->section, hardware);
      const auto frames = dfn_test::read_floats(base + ".in");
      const auto want = dfn_test::read_floats(base + ".vad");
      const uint64_t frame_len = 2 * c.bins;
      // The network yields one value per hop, so the file must hold exactly that many before
      // want[hop] is indexed.
      ASSERT_EQ(want.size(), c.hops);

      dfn_test::Window window(c.bins, c.window_frames);
      std::vector<float> got(c.hops);
      streaming_test::stream_hops(
          net, *arena, window, frames, frame_len, c.hops, c.reset_at,
          [&](uint64_t hop) {
            long calls = 0;
            // The optional lets forward's result be constructed inside the counted call and moved
            // out afterwards, so the lambda can return it without Result needing an empty state.
            murel::Result<Tensor> p = [&] {
              std::optional<murel::Result<Tensor>> r;
              calls = veq_testing::count_blocking_calls([&] { r.emplace(net.forward(*arena, window.view())); });
              return std::move(*r);
            }();
            ASSERT_TRUE(p.ok()) << p.error().message();
            EXPECT_EQ(calls, 0);
            ASSERT_EQ(p->numel(), 1u);
            got[hop] = p->data()[0];
            p->release();
          },
          [&](uint64_t hop) { ASSERT_TRUE(dfn_test::close(&got[hop], &want[hop], 1, 1e-4)); });
      // A failed ASSERT inside a callback returns from that callback only, so the test has to stop
      // here itself.
      if (::testing::Test::HasFatalFailure()) return;
      // Exact equality, not a tolerance: with 10 hops and a reset at 6, hops 6 to 9 must equal
      // hops 0 to 3.
      for (uint64_t k = 0; k + c.reset_at < c.hops; ++k) ASSERT_EQ(got[c.reset_at + k], got[k]) << "hop " << k;
    }
  }
}

// One refusal: change edits the configuration, and message must occur somewhere in the resulting
// error.
struct ConstructionFailure {
  const char* name;
  std::function<void(murel::DfnVadConfig&)> change;
  const char* message;
};

TEST(DfnVad, RefusesConfigurationsThatDoNotFit) {
  const std::vector<ConstructionFailure> rows = {
      {"VAD time kernel above 1", [](auto& c) { c.vad.kernel = {3, 3}; },
       "VAD decoder time kernel 3 does not fit its one input frame"},
      {"more VAD blocks than slots", [](auto& c) { c.vad.extra_blocks = 6; },
       "VAD decoder of 6 further blocks, the record holds 4"},
      {"VAD block without parameters", [](auto& c) { c.vad.extra_blocks = 3; }, "Params should exist"},
      {"VAD channels off the weights", [](auto& c) { c.vad.channels = 5; }, "VAD decoder: "},
      {"zero groups", [](auto& c) { c.linear_groups = 0; }, "needs 1 to 8 groups, got 0"},
      {"widths not divisible by the groups", [](auto& c) { c.linear_groups = 5; }, "do not split into 5"},
      {"GRU layer without parameters", [](auto& c) { c.encoder_gru_layers = 2; }, "GruParams missing layer parameters"},
      {"lookahead beyond the window", [](auto& c) { c.df_lookahead = 3; }, "does not fit a window of 3 frames"},
      {"DF bins beyond the spectrum", [](auto& c) { c.df_bins = 200; }, "GroupedLinear"},
      {"no spectrum scale", [](auto& c) { c.hop_size = 0; }, "no usable spectrum scale"},
  };
  auto model = dfn_test::load_model(dfn_test::case_dir() + "/vad_separable_g2.veqmodel");
  ASSERT_TRUE(model);
  const auto* rec = model->section->network.get<veqmodel::ModelNetwork::DfnVad>();
  ASSERT_NE(rec, nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy per row keeps one row's edit from reaching the next, since the model is loaded once
    // for the whole table.
    murel::DfnVadConfig config = rec->config;
    row.change(config);
    auto built = murel::DfnVad::create(config, rec->params);
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().message(), ::testing::HasSubstr(row.message));
  }
}

}  // namespace
