/*
 * Compares the analyzer runner's ten scores with those of the same network run directly on frame
 * magnitudes, and checks which run lengths it accepts. The reference helper builds the network
 * from the model's section with its own arena, so nothing is shared with the runner under test.
 * Scores are compared exactly, on a first run, a repeat, after a reset and with a partial frame
 * appended. The refusal tests fill the output with a marker value first, to show that a refused
 * call writes nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "murel/custom_layers/audio_insight_crnn/audio_insight_crnn.h"
#include "murel/custom_layers/observability_unet/observability_unet.h"
#include "runner/analyzer_runner.h"
#include "runner_test_support.h"
#include "veqmodel/network_records.h"

namespace {

using runner_test::Complex;
using veqmodel::ModelNetwork;

// The ten scores of the network run directly on the magnitudes of the frames.
runner::AnalyzerScores direct_scores(const veqmodel::ModelSection& s, const std::vector<Complex>& frames,
                                     uint64_t count, uint64_t bins) {
  // The scores are later compared for exact equality, so this has to round as the runner's own
  // magnitudes do; another formula for the same value could differ in the last bit.
  std::vector<float> mags(count * bins);
  for (uint64_t i = 0; i < mags.size(); ++i) {
    const float re = frames[i].real(), im = frames[i].imag();
    mags[i] = std::sqrt(re * re + im * im);
  }
  auto arena = runner_test::arena_for(s);
  // The tensor only borrows the magnitudes, so the vector must stay alive until the forward call
  // is done.
  auto input = murel::Tensor::borrowed(mags.data(), {1, 1, count, bins});
  runner::AnalyzerScores out{};
  // The first head fills scores 0 to 2 and the second fills 3 to 9, so value 6 of the second head
  // lands in slot 9.
  auto take = [&](const murel::Tensor& h1, const murel::Tensor& h2) {
    for (int i = 0; i < 3; ++i) out[i] = h1.data()[i];
    for (int i = 0; i < 7; ++i) out[3 + i] = h2.data()[i];
  };
  if (const auto* rec = s.network.get<ModelNetwork::ObservabilityUnet>()) {
    auto net = murel::ObservabilityUnet::create(rec->config, rec->params);
    EXPECT_TRUE(net.ok());
    auto h = net->forward(*arena, std::move(input));
    EXPECT_TRUE(h.ok()) << h.error().message();
    take(h->head1, h->head2);
  } else {
    // A section that is not ObservabilityUnet is taken to be AudioInsightCrnn; testing a third
    // network needs a branch of its own.
    const auto* crnn = s.network.get<ModelNetwork::AudioInsightCrnn>();
    auto net = murel::AudioInsightCrnn::create(crnn->config, crnn->params);
    EXPECT_TRUE(net.ok());
    auto h = net->forward(*arena, std::move(input));
    EXPECT_TRUE(h.ok()) << h.error().message();
    take(h->head1, h->head2);
  }
  return out;
}

class AnalyzerRunnerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AnalyzerRunnerTest, ScoresEqualNetworkAndRepeat) {
  auto b = runner_test::build(GetParam());
  ASSERT_TRUE(b.runner);
  ASSERT_EQ(b.kind, runner::RunnerKind::Analyzer);
  const uint64_t bins = b->bins(), count = 40;
  const auto frames = runner_test::random_frames(count, bins, 51);
  const auto want = direct_scores(b.model->section(), frames, count, bins);

  runner::AnalyzerScores first{}, again{}, after_reset{}, trailing{};
  ASSERT_TRUE(b.analysis().process_analysis(frames, first).ok());
  EXPECT_EQ(first, want);
  EXPECT_TRUE(runner_test::arena_idle(b->storage().arena()));
  // Read after the first run, when the recurrent state has already been taken; a second run that
  // took it again would raise this figure.
  const uint64_t bump_used = b->storage().arena().bump.used();
  ASSERT_TRUE(b.analysis().process_analysis(frames, again).ok());
  EXPECT_EQ(again, want);
  EXPECT_EQ(b->storage().arena().bump.used(), bump_used);  // the recurrent state is taken once
  b->reset();
  ASSERT_TRUE(b.analysis().process_analysis(frames, after_reset).ok());
  EXPECT_EQ(after_reset, want);

  // Values after the last whole frame are ignored.
  auto longer = frames;
  // With bins - 1 extra values the tail is as long as it can be without completing a 41st frame.
  longer.resize(frames.size() + bins - 1, Complex(5.0f, -3.0f));
  ASSERT_TRUE(b.analysis().process_analysis(longer, trailing).ok());
  EXPECT_EQ(trailing, want);
}

TEST_P(AnalyzerRunnerTest, RefusesEmptyAndOverlongRuns) {
  auto b = runner_test::build(GetParam());
  ASSERT_TRUE(b.runner);
  const uint64_t bins = b->bins();
  runner::AnalyzerScores out{};
  out.fill(-1.0f);
  // One value short of a frame means zero whole frames, which is refused just like the empty span
  // below.
  const auto partial = runner_test::random_frames(1, bins - 1, 3);
  EXPECT_FALSE(b.analysis().process_analysis(partial, out).ok());
  EXPECT_FALSE(b.analysis().process_analysis({}, out).ok());
  const auto overlong = runner_test::random_frames(65, bins, 3);  // the window holds 64
  EXPECT_FALSE(b.analysis().process_analysis(overlong, out).ok());
  for (float v : out) EXPECT_EQ(v, -1.0f);
  // Exactly 64 frames is still accepted, and the earlier refusals have not left the runner
  // unusable.
  const auto full = runner_test::random_frames(64, bins, 3);
  EXPECT_TRUE(b.analysis().process_analysis(full, out).ok());
}

// The UNet halves its map once per stage: fewer frames than that leave it nothing to pool.
TEST(AnalyzerRunner, UnetRefusesFewerFramesThanItsStagesHalve) {
  auto b = runner_test::build("analysis-observability_unet");
  ASSERT_TRUE(b.runner);
  const auto* runner = static_cast<const runner::AnalyzerRunner*>(b.runner.get());
  // Two halvings take 4 frames to 2 and then 1, while 3 frames would go to 1 and then 0.
  ASSERT_EQ(runner->min_frames(), 4u);  // two stages
  runner::AnalyzerScores out{};
  out.fill(-1.0f);
  EXPECT_FALSE(b.analysis().process_analysis(runner_test::random_frames(3, b->bins(), 4), out).ok());
  for (float v : out) EXPECT_EQ(v, -1.0f);
  EXPECT_TRUE(b.analysis().process_analysis(runner_test::random_frames(4, b->bins(), 4), out).ok());
}

INSTANTIATE_TEST_SUITE_P(Networks, AnalyzerRunnerTest,
                         ::testing::Values("analysis-observability_unet", "analysis-audio_insight_crnn"));

}  // namespace
