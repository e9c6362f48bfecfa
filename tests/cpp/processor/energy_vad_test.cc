#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "processor/energy_vad.h"
#include "pipeline_test_support.h"

namespace processor {
namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kHop = 480;

class EnergyVadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = EnergyVad::create(std::nullopt, kRate, kHop);
    ASSERT_TRUE(v.ok());
    vad_.emplace(std::move(v).value());
    vad_->reconfigure(kRate, kHop);
    scratch_.assign(4 * kHop, 0.0f);
  }
  bool hop(float level) {
    std::vector<float> w(kHop, level);
    return step(w);
  }
  bool step(std::span<const float> w) {
    const auto copy = std::vector<float>(w.begin(), w.end());
    const bool speech = vad_->process(w, scratch_, stats_);
    EXPECT_EQ(copy, std::vector<float>(w.begin(), w.end()));  // the wet hop is not changed
    EXPECT_EQ(speech, vad_->shared()->speech_detected.load());
    return speech;
  }
  std::optional<EnergyVad> vad_;
  std::vector<float> scratch_;
  CallStats stats_;
};

TEST_F(EnergyVadTest, GainClimbsTo1OnThe289thSample) {
  const float minus30 = 0.031622777f;
  std::vector<float> tone(288, minus30);
  step(tone);
  EXPECT_TRUE(vad_->gate_open());
  EXPECT_LT(vad_->gate_gain(), 1.0f);
  step(std::span<const float>(tone.data(), 1));
  EXPECT_EQ(vad_->gate_gain(), 1.0f);
}

TEST_F(EnergyVadTest, GateHoldsFor100msThenReleasesIn400ms) {
  std::vector<float> tone(1000, 0.1f);  // -20 dBFS
  step(tone);
  ASSERT_EQ(vad_->gate_gain(), 1.0f);
  const float zero = 0.0f;
  size_t closed_at = 0;
  for (size_t i = 1; i < 10000 && closed_at == 0; ++i) {
    step({&zero, 1});
    if (!vad_->gate_open()) closed_at = i;
  }
  EXPECT_NEAR(static_cast<double>(closed_at), 7401.0, 2.0);
  EXPECT_EQ(vad_->hold_timer_nanos(), 20833u);
  for (size_t k = 2; k <= 4800; ++k) step({&zero, 1});
  EXPECT_EQ(vad_->gate_gain(), 1.0f);  // 4800 periods: 99.9984 ms
  step({&zero, 1});
  EXPECT_LT(vad_->gate_gain(), 1.0f);
  size_t released = 1;
  while (vad_->gate_gain() > 0.0f && released < 30000) {
    step({&zero, 1});
    ++released;
  }
  EXPECT_NEAR(static_cast<double>(released), 19200.0, 2.0);
}

TEST_F(EnergyVadTest, SilenceNeverOpensTheGate) {
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(hop(0.0f));
  EXPECT_EQ(vad_->gate_gain(), 0.0f);
  EXPECT_FALSE(vad_->gate_open());
  EXPECT_EQ(stats_.speech_samples, 0u);
}

TEST_F(EnergyVadTest, HoldKeepsSpeechForHalfTheWindow) {
  // Defaults at 10 ms hops: window 6, hold count 3, minimum speech 0.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hop(0.0316f)) << i;
  EXPECT_TRUE(hop(0.0f));
  EXPECT_TRUE(hop(0.0f));
  EXPECT_TRUE(hop(0.0f));
  EXPECT_FALSE(hop(0.0f));
  EXPECT_EQ(stats_.speech_samples, 8u * kHop);
}

TEST_F(EnergyVadTest, MinimumSpeechAndSensitivityFromTheSharedBlock) {
  vad_->shared()->minimum_speech.store(0.05f);  // 5 hops
  vad_->pick_up();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(hop(0.0316f)) << i;
  EXPECT_TRUE(hop(0.0316f));
  // A new sensitivity restarts the evidence: without it the hold would report speech here.
  vad_->shared()->sensitivity.store(15.0f);
  vad_->pick_up();
  EXPECT_FALSE(hop(0.0f));
}

TEST_F(EnergyVadTest, ContextResetClearsAtOnceAndRestartsTheDetector) {
  for (int i = 0; i < 10; ++i) hop(0.0316f);
  ASSERT_TRUE(vad_->shared()->speech_detected.load());
  vad_->shared()->request_reset();
  EXPECT_FALSE(vad_->shared()->speech_detected.load());
  // Without the reset the hold would keep reporting speech here.
  EXPECT_FALSE(hop(0.0f));
  EXPECT_FALSE(vad_->gate_open());
  EXPECT_EQ(vad_->gate_gain(), 0.0f);
  EXPECT_FALSE(vad_->shared()->reset_request.pending());
}

TEST_F(EnergyVadTest, RestingGateGivesTheSampleBySampleRuleBitForBit) {
  // The gate rule one sample at a time, with no shortcut for its resting states (fully open, shut
  // past the hold): the hop's gated samples and its end state must equal it bit for bit.
  const float r = static_cast<float>(kRate);
  const float attack = 1.0f / (kGateAttack * r), release = 1.0f / (kGateRelease * r);
  const float decay = (kGateOpenThreshold - kGateCloseFloor) / (r * kGateEnvelopeDecay);
  const uint64_t period = 20833;
  float gain = 0.0f, envelope = 0.0f;
  bool open = false;
  uint64_t timer = 0;
  auto larger = [](float a, float b) { return a > b || b != b ? a : b; };
  auto smaller = [](float a, float b) { return a < b || b != b ? a : b; };
  auto gated = [&](float x) {
    const float a = std::fabs(x);
    if (!open && a > kGateOpenThreshold) open = true;
    envelope = larger(envelope - decay, a);
    bool hold_check = false;
    if (open && envelope < kGateCloseFloor) {
      open = false;
      timer = period;
      hold_check = true;
    } else if (open) {
      gain = smaller(gain + attack, 1.0f);
    } else {
      timer += period;
      hold_check = true;
    }
    if (hold_check && timer > kGateHoldNanos) gain = larger(gain - release, 0.0f);
    return x * ((1.0f - std::cos(gain * 3.1415927f)) * 0.5f);
  };
  // Loud and quiet stretches: opening, fully open, closing, held, released part way and reopened,
  // shut for long, with NaNs, a signed zero and an infinity on the way.
  std::vector<float> x;
  uint32_t seed = 1;
  auto noise = [&](size_t n, float level) {
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      x.push_back(level * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f));
    }
  };
  noise(3000, 0.2f);
  noise(9000, 0.001f);
  noise(700, 0.1f);
  noise(60000, 0.0f);
  // NaNs in a shut gate, ending hops (the envelope is compared there): first and second of a pair.
  while (x.size() % kHop != kHop - 2) x.push_back(0.0f);
  for (float v : {NAN, 0.0f}) x.push_back(v);
  noise(kHop - 2, 0.0f);
  for (float v : {0.0f, NAN}) x.push_back(v);
  noise(4000, 0.0f);
  noise(500, 0.05f);
  x.push_back(std::nanf(""));
  noise(800, 0.3f);
  x.push_back(-0.0f);
  noise(60000, 0.005f);
  noise(1000, 0.03f);
  noise(1000, 0.2f);
  x.push_back(INFINITY);  // last: the envelope stays infinite after it
  while (x.size() % kHop != 0) x.push_back(0.0f);
  for (size_t at = 0; at < x.size(); at += kHop) {
    vad_->process({x.data() + at, kHop}, scratch_, stats_);  // step() compares the hop with ==, NaN aside
    for (size_t i = 0; i < kHop; ++i) {
      const float want = gated(x[at + i]);
      ASSERT_EQ(std::memcmp(&want, &scratch_[i], sizeof want), 0) << "sample " << at + i;
    }
    const float got_gain = vad_->gate_gain();
    ASSERT_EQ(std::memcmp(&gain, &got_gain, sizeof gain), 0) << "hop at " << at;
    ASSERT_EQ(envelope, vad_->envelope());
    ASSERT_EQ(open, vad_->gate_open());
    ASSERT_EQ(timer, vad_->hold_timer_nanos());
  }
}

TEST(EnergyVadPipeline, CountsSpeechOfTheWetSignal) {
  veqmodel::ModelMetadata md;
  md.value = veqmodel::FixedRateEnhancementMetadata{};
  ModelPipeline p = testing::make_pipeline(md, kRate);
  testing::StubRunner r(p.stft().spectrum_size(), 1.0f);
  std::vector<float> in(kHop * 10, 0.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.05f * std::sin(0.13f * static_cast<float>(i));
  CallStats stats;
  // Bypass: the energy VAD still decides on the wet signal.
  testing::run(p, r, in, testing::levels(1.0f, 0.0f), &stats);
  EXPECT_GE(stats.speech_samples, 8u * kHop);
  EXPECT_TRUE(p.energy_vad_shared()->get()->speech_detected.load());

  // The wet signal of a silencing network is silent: no speech, whatever the input.
  ModelPipeline q = testing::make_pipeline(md, kRate);
  testing::StubRunner silent(q.stft().spectrum_size(), 0.0f);
  testing::run(q, silent, in, testing::levels(1.0f, 0.0f), &stats);
  EXPECT_FALSE(q.energy_vad_shared()->get()->speech_detected.load());
}

}  // namespace
}  // namespace processor
