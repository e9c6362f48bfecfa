// The process steps allocate nothing from the process heap and take no lock once the recurrent
// states exist, and they fit a small stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "../common/alloc_counter.h"
#include "../common/small_stack.h"
#include "runner/enhancement_runner.h"
#include "runner_test_support.h"

namespace {

using runner_test::Complex;

// A spectral runner (with a speaker embedding where it takes one) and six random frames to step.
struct Stepper {
  runner_test::Built b;
  std::vector<Complex> frames;

  // If the build gives no runner, the frames stay empty, so a test must check the runner before it
  // calls step.
  Stepper(const char* model, uint32_t seed) : b(runner_test::build(model)) {
    if (!b.runner) return;
    if (b.kind == runner::RunnerKind::TseEnhancement) {
      // The tag has to match the one the model expects or the embedding is refused. The values can
      // be local because the runner keeps its own copy.
      std::vector<float> spk(16, 0.25f);
      EXPECT_TRUE(b->set_embedding({murel::Tensor::borrowed(spk.data(), {1, 16}), 0xDEADBEEF12}).ok());
    }
    frames = runner_test::random_frames(6, b->bins(), seed);
  }
  // Valid hops are 0 to 5, as six frames are stored. Enhancement overwrites its frame in place, so
  // stepping the same hop again feeds it the earlier output; that is fine here because output
  // values are not checked.
  void step(uint64_t h) {
    std::span<Complex> f(frames.data() + h * b->bins(), b->bins());
    if (b.kind == runner::RunnerKind::Vad) {
      (void)b.process_vad(f);
    } else {
      (void)b.process_frame(f);
    }
  }
};

TEST(RunnerAllocations, SpectralStepsAfterTheFirst) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "allocation counting is off under sanitizers";
  for (const char* model : {"enhancement-dfn", "enhancement-fast_enhancer", "fixed_rate_enhancement-dfn",
                            "enhancement-passthrough", "tse-film", "vad-dfn_vad", "enhancement-dfn3", "vad-dfn3",
                            "enhancement-dfn3-bf16", "enhancement-dfn3-q8"}) {
    SCOPED_TRACE(model);
    Stepper s(model, 71);
    ASSERT_TRUE(s.b.runner);
    auto& b = s.b;
    auto step = [&](uint64_t h) { s.step(h); };
    // This step stays outside the count because the recurrent states are created on first use.
    step(0);
    // Hops 1 to 5 are counted, then a reset and one more step. A reset that released the states
    // would make that last step allocate them again and raise the count.
    const long n = veq_testing::count_blocking_calls([&] {
      for (uint64_t h = 1; h < 6; ++h) step(h);
      b->reset();
      step(0);
    });
    EXPECT_EQ(n, 0);
  }
}

TEST(RunnerAllocations, Analysis) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "allocation counting is off under sanitizers";
  for (const char* model : {"analysis-observability_unet", "analysis-audio_insight_crnn"}) {
    SCOPED_TRACE(model);
    auto b = runner_test::build(model);
    ASSERT_TRUE(b.runner);
    const auto frames = runner_test::random_frames(64, b->bins(), 72);
    runner::AnalyzerScores out{};
    // The warm-up run uses the same 64 frames as the counted one, so whatever the first run has to
    // set up for this length is already in place.
    ASSERT_TRUE(b.analysis().process_analysis(frames, out).ok());
    const long n = veq_testing::count_blocking_calls([&] { EXPECT_TRUE(b.analysis().process_analysis(frames, out).ok()); });
    EXPECT_EQ(n, 0);
  }
}

// Every network's step fits the small stacks audio threads often get; the deepest use is printed.
TEST(RunnerStack, SpectralStepsFitASmallStack) {
  for (const char* model : {"enhancement-dfn", "enhancement-fast_enhancer", "fixed_rate_enhancement-dfn", "tse-film",
                            "vad-dfn_vad", "enhancement-dfn3", "vad-dfn3", "enhancement-dfn3-bf16",
                            "enhancement-dfn3-q8"}) {
    SCOPED_TRACE(model);
    Stepper s(model, 73);
    ASSERT_TRUE(s.b.runner);
    // The runner is built outside the small stack, but hop 0 runs on it, so the creation of the
    // recurrent states has to fit as well.
    const veq_testing::StackRun run = veq_testing::run_on_small_stack([&] {
      for (uint64_t h = 0; h < 6; ++h) s.step(h);
    });
    // The test requires only that the steps ran; the peak is printed for information and not
    // compared with a limit.
    ASSERT_TRUE(run.ran);
    std::printf("%s: deepest stack use %zu bytes of %zu\n", model, run.peak_bytes, veq_testing::kSmallStackBytes);
  }
}

}  // namespace
