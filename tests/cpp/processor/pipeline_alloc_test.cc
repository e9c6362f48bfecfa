// The per-frame path must not touch the process heap once the pipeline is configured.
#include <gtest/gtest.h>

#include <vector>

#include "common/alloc_counter.h"
#include "pipeline_test_support.h"

namespace processor {
namespace {

TEST(ModelPipelineAlloc, NoAllocationPerFrame) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "allocation counting is off under sanitizers";
  veqmodel::VadConfig vad;
  vad.sensitivity = 5.0f;
  vad.speech_hold_duration = testing::millis(100);
  // The 44100 Hz rate differs from the model's 16000 Hz, and the lookahead, the mixer and the VAD
  // are all configured, so the counted loop runs with these options on.
  ModelPipeline p = testing::make_pipeline(testing::enhancement(1, testing::mixer_config(), vad), 44100, 100);
  testing::StubRunner r(p.stft().spectrum_size(), 0.8f, {0.9f});
  const size_t h = p.stft().hop_size();
  auto in = testing::noise(h * 40, 4);
  FrameParams f = testing::levels(0.8f, 0.6f);
  f.collect_statistics = true;
  CallStats stats;
  // Setup and input buffers are built before counting starts. Clearing the delay line and
  // resetting are counted too, so neither may allocate.
  const long n = veq_testing::count_blocking_calls([&] {
    for (size_t at = 0; at + h <= in.size(); at += h) {
      p.pick_up_vad_settings();
      p.process_frame(r, {in.data() + at, h}, f, stats);
    }
    p.delay_line().clear();
    p.reset();
  });
  EXPECT_EQ(n, 0);
  // The input is exactly 40 hops, so no tail is left over.
  EXPECT_EQ(stats.processed_samples, in.size());
}

}  // namespace
}  // namespace processor
