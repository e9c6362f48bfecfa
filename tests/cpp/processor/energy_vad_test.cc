#include <gtest/gtest.h>

#include <cmath>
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
