#include <gtest/gtest.h>

#include <vector>

#include "dsp/request_flag.h"
#include "dsp/vad/vad_post_processor.h"
#include "dsp/vad/vad_shared.h"

namespace {

using Detector = dsp::VadPostProcessor::Detector;

dsp::VadPostProcessor at_16k(float hold, float min_speech, float sensitivity, Detector d = Detector::Model) {
  dsp::VadPostProcessor p;
  p.configure(16000, 160);
  p.pick_up(hold, min_speech, sensitivity, d);
  return p;
}

TEST(VadPostProcessor, DurationsBecomeWindowsAndFrameCounts) {
  struct Case {
    float hold, min_speech;
    size_t window;
    uint64_t hold_count, min_frames;
  };
  const std::vector<Case> cases = {
      {0.5f, 0.05f, 100, 50, 5},
      {4.0f, 0.0f, 600, 300, 0},
      {0.0f, 0.03f, 0, 1, 3},
      {0.015f, 0.015f, 4, 2, 2},  // 1.5 frames rounds half away from zero
  };
  for (const Case& c : cases) {
    auto p = at_16k(c.hold, c.min_speech, 0.5f);
    EXPECT_EQ(p.window(), c.window) << c.hold;
    EXPECT_EQ(p.hold_count(), c.hold_count) << c.hold;
    EXPECT_EQ(p.minimum_speech_frames(), c.min_frames) << c.min_speech;
  }
  EXPECT_EQ(dsp::VadPostProcessor::duration_to_frames(-1.0f, 16000, 160), 0u);
  EXPECT_EQ(dsp::VadPostProcessor::duration_to_frames(1e30f, 16000, 160), UINT64_MAX);
}

TEST(VadPostProcessor, MinimumSpeechAndHold) {
  auto p = at_16k(0.5f, 0.03f, 0.5f);  // window 100, hold count 50, 3 frames minimum
  EXPECT_FALSE(p.decide(0.9f));
  EXPECT_FALSE(p.decide(0.9f));
  EXPECT_TRUE(p.decide(0.9f));
  for (int i = 0; i < 97; ++i) EXPECT_TRUE(p.decide(0.9f));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(p.decide(0.1f)) << i;  // at least 50 of the last 100 set
  EXPECT_FALSE(p.decide(0.1f));
  EXPECT_FALSE(p.decide(0.5f));  // equal to the threshold is not positive
}

TEST(VadPostProcessor, ThresholdChangesRestartTheEvidence) {
  auto p = at_16k(0.5f, 0.0f, 0.5f);
  for (int i = 0; i < 100; ++i) p.decide(0.9f);
  p.pick_up(0.5f, 0.0f, 0.5000001f, Detector::Model);  // approximately equal: kept
  EXPECT_TRUE(p.decide(0.1f));
  p.pick_up(0.5f, 0.0f, 0.6f, Detector::Model);
  EXPECT_FALSE(p.decide(0.1f));
  EXPECT_FLOAT_EQ(p.threshold(), 0.6f);
  p.pick_up(0.5f, 0.0f, 2.0f, Detector::Energy);
  EXPECT_FLOAT_EQ(p.threshold(), 0.01f);
}

TEST(VadPostProcessor, ZeroHoldEndsSpeechAtOnce) {
  auto p = at_16k(0.0f, 0.0f, 0.5f);
  EXPECT_TRUE(p.decide(0.9f));
  EXPECT_FALSE(p.decide(0.1f));
  EXPECT_TRUE(p.decide(0.9f));
}

TEST(VadShared, ContextResetClearsResultsAtOnce) {
  auto shared = dsp::SharedRef<dsp::VadShared>::create();
  ASSERT_TRUE(shared.ok());
  dsp::SharedRef<dsp::VadShared> context = shared.value();
  shared.value()->publish(true, 0.8f);
  EXPECT_TRUE(context->speech_detected.load());
  context->clear_results();
  EXPECT_FALSE(shared.value()->speech_detected.load());
  EXPECT_EQ(shared.value()->raw_probability.load(), 0.0f);
}

TEST(RequestFlag, ConsumedOnce) {
  dsp::RequestFlag flag;
  EXPECT_FALSE(flag.consume());
  flag.request();
  flag.request();
  EXPECT_TRUE(flag.consume());
  EXPECT_FALSE(flag.consume());
}

}  // namespace
