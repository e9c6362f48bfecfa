#include <gtest/gtest.h>

#include <limits>
#include <string>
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

// Durations past the 64-bit nanosecond range (about 1.8e10 s; a model's smart-mixer onset can be
// anything) saturate: frame counts never fall as the duration grows, and nothing converts out of
// range (UndefinedBehaviorSanitizer's float-cast-overflow check in the sanitizer build).
TEST(VadPostProcessor, HugeDurationsSaturate) {
  const float seconds[] = {1e9f, 1.8e10f, 1.9e10f, 2e10f, 1e12f, 9.99e14f, 1e15f, 1e20f,
                           std::numeric_limits<float>::infinity()};
  uint64_t previous = 0;
  for (float s : seconds) {
    const uint64_t frames = dsp::VadPostProcessor::duration_to_frames(s, 16000, 160);
    EXPECT_GE(frames, previous) << s;
    previous = frames;
  }
  EXPECT_GE(dsp::VadPostProcessor::duration_to_frames(2e10f, 16000, 160), uint64_t{1800000000000});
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

// Hop sequences ('+' above the threshold, '-' below) and the flag after each hop ('1' speech). A
// positive hop while speech is on keeps it on, even when the run since the last negative hop is
// still shorter than the minimum; onsets still wait for the minimum run, and holds still expire.
TEST(VadPostProcessor, HopSequences) {
  struct Row {
    const char* name;
    float hold, min_speech;
    const char* hops;
    const char* flags;
  };
  const Row rows[] = {
      {"an onset waits for the minimum run", 0.04f, 0.03f, "+++-", "0010"},
      {"a dip inside speech does not end it", 0.04f, 0.03f, "+++++-++++", "0011111111"},
      {"dips every other hop inside speech", 0.04f, 0.03f, "+++++-+-+-+", "00111111111"},
      {"a positive hop right after a dip", 0.02f, 0.05f, "++++++-+", "00001111"},
      {"speech the hold started stays on with positive hops", 0.04f, 0.03f, "++-++-++-", "000001111"},
      {"the hold expires, then a new onset waits", 0.02f, 0.03f, "+++---++++", "0011100011"},
      {"no hold: a dip ends speech at once", 0.0f, 0.03f, "+++-+++", "0010001"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = at_16k(r.hold, r.min_speech, 0.5f);
    std::string flags;
    for (const char* h = r.hops; *h != '\0'; ++h) flags += p.decide(*h == '+' ? 0.9f : 0.1f) ? '1' : '0';
    EXPECT_EQ(flags, r.flags) << r.hops;
  }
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
