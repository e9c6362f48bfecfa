/*
 * Streams random frames through a VAD runner and requires exactly the scores of a DfnVad network
 * that is fed a separately built sliding window. It then compares a reset runner with a fresh one
 * and with a second runner on the same model. Debug builds also check that a frame of the wrong
 * length stops the process.
 */
#include <gtest/gtest.h>

#include <vector>

#include "murel/custom_layers/dfn_vad/dfn_vad.h"
#include "runner/vad_runner.h"
#include "runner_test_support.h"
#include "veqmodel/network_records.h"

namespace {

using runner_test::Complex;

TEST(VadRunner, StreamEqualsNetworkOnSameWindows) {
  auto b = runner_test::build("vad-dfn_vad");
  ASSERT_TRUE(b.runner);
  ASSERT_EQ(b.kind, runner::RunnerKind::Vad);
  const auto* rec = b.model->section().network.get<veqmodel::ModelNetwork::DfnVad>();
  auto net = murel::DfnVad::create(rec->config, rec->params);
  ASSERT_TRUE(net.ok());
  auto arena = runner_test::arena_for(b.model->section());
  runner_test::ReferenceWindow window(net->bins(), net->window_frames());
  const uint64_t bins = b->bins();
  const auto frames = runner_test::random_frames(8, bins, 41);
  for (uint64_t h = 0; h < 8; ++h) {
    const std::vector<Complex> frame(frames.begin() + h * bins, frames.begin() + (h + 1) * bins);
    const float got = b.process_vad(frame);
    // Pushed once per hop and before forward(), so the reference window ends with the frame the
    // runner has just taken.
    window.push(frames.data() + h * bins);
    auto want = net->forward(*arena, window.view());
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(got, want->data()[0]) << "hop " << h;
    EXPECT_TRUE(runner_test::arena_idle(b->storage().arena()));
    // The frame is read only.
    EXPECT_TRUE(runner_test::same_values(frame.data(), frames.data() + h * bins, bins));
  }
}

TEST(VadRunner, ResetEqualsFreshAndRunnersShareOnlyWeights) {
  auto used = runner_test::build("vad-dfn_vad");
  auto fresh = runner_test::build("vad-dfn_vad");
  ASSERT_TRUE(used.runner && fresh.runner);
  auto second = runner::build_runner(used.model->section());  // same model, its own storage
  ASSERT_TRUE(second.ok());
  const uint64_t bins = used->bins();
  const auto warm = runner_test::random_frames(4, bins, 7);
  // Fills the history first; without it the reset below would have nothing to clear.
  for (uint64_t h = 0; h < 4; ++h) (void)used.process_vad({warm.data() + h * bins, bins});
  used->reset();
  const auto frames = runner_test::random_frames(6, bins, 8);
  for (uint64_t h = 0; h < 6; ++h) {
    const std::span<const Complex> f(frames.data() + h * bins, bins);
    // The runners take turns on each frame, so state shared between used and second would show up
    // as a differing score.
    const float a = used.process_vad(f), c = fresh.process_vad(f), d = second->vad_step()->process_vad(f);
    EXPECT_EQ(a, c) << "hop " << h;
    EXPECT_EQ(d, c) << "hop " << h;
  }
  second->runner.reset();
}

// The hop takes the model's bins, which the VAD's transform was configured to give; a debug build
// stops at any other length.
#ifndef NDEBUG
TEST(VadRunnerDeathTest, WrongFrameSizeAsserts) {
  auto b = runner_test::build("vad-dfn_vad");
  ASSERT_TRUE(b.runner);
  const auto f = runner_test::random_frames(1, b->bins() - 1, 2);
  // The pattern is matched against the assertion's message, which quotes the failed expression and
  // so must mention bins_.
  EXPECT_DEATH((void)b.process_vad(f), "bins_");
}
#endif

}  // namespace
