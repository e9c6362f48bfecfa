/*
 * Runs complete pipelines on seeded noise with stub networks that scale the spectrum by a known
 * factor, so the output can be checked sample by sample against the input shifted by the
 * pipeline's delay. Each pipeline is built from model metadata for one sample rate, fed hop by
 * hop, and then compared with that shifted input or with another run. Environment switches are
 * read while a pipeline is configured, so a guard has to be in place before the pipeline is built
 * or reconfigured. Statistics, reset, recovery from non-finite network output and build-time
 * defaults are checked through the same pipeline, while the decimal parser and the noise generator
 * are tested on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

#include "pipeline_test_support.h"
#include "processor/model_pipeline.h"

namespace processor {
namespace {

using testing::enhancement;
using testing::EnvGuard;
using testing::levels;
using testing::millis;
using testing::mixer_config;
using testing::StubRunner;

veqmodel::ModelMetadata fixed_rate() {
  veqmodel::ModelMetadata md;
  md.value = veqmodel::FixedRateEnhancementMetadata{};
  return md;
}

// The first d samples are zero and the last d samples of the input are dropped, so the result
// keeps the input's length and can be compared index by index. A d of in.size() or more gives all
// zeros.
std::vector<float> delayed(const std::vector<float>& in, size_t d) {
  std::vector<float> out(in.size(), 0.0f);
  for (size_t i = d; i < in.size(); ++i) out[i] = in[i - d];
  return out;
}

TEST(ModelPipelineDelay, LevelZeroGivesInputDelayedByTheModelLatency) {
  struct Case {
    const char* name;
    veqmodel::ModelMetadata md;
    uint32_t rate;
    size_t expected_delay;
  };
  // The expected delay is one 10 ms hop plus one more for each lookahead frame: lookahead 2 at 16
  // kHz gives 3 * 160 = 480, and lookahead 1 at 48 kHz gives 2 * 480 = 960. At 22050 Hz the hop
  // would be 220.5 samples and counts as 221.
  const Case cases[] = {
      {"16k model at 16k", enhancement(0), 16000, 160},
      {"lookahead 2 at 16k", enhancement(2), 16000, 480},
      {"lookahead 1 at 48k", enhancement(1), 48000, 960},
      {"odd FFT at 22050", enhancement(0), 22050, 221},
      {"fixed rate at 48k", fixed_rate(), 48000, 480},
      {"fixed rate at 44.1k", fixed_rate(), 44100, 441},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPipeline p = testing::make_pipeline(c.md, c.rate, 37);
    EXPECT_EQ(p.delay_line().delay(), c.expected_delay);
    // The factor 0.5 makes the wet signal differ from the dry one, so any wet share leaking into
    // the output would break the exact comparison below.
    StubRunner r(p.stft().spectrum_size(), 0.5f);
    const auto in = testing::noise(p.stft().hop_size() * 12, 7);
    // Bypass: the network still runs, the output is the delayed input bit for bit.
    EXPECT_EQ(testing::run(p, r, in, levels(0.8f, 0.0f)), delayed(in, c.expected_delay));
  }
}

TEST(ModelPipelineDelay, IdentityNetworkAtFullLevelMatchesTheDryPath) {
  ModelPipeline p = testing::make_pipeline(enhancement(0), 16000);
  StubRunner r(p.stft().spectrum_size(), 1.0f);
  const auto in = testing::noise(160 * 20, 3);
  const auto out = testing::run(p, r, in, levels(1.0f, 1.0f));
  const auto want = delayed(in, 160);
  // Unlike the bypass, this path goes through the forward and inverse transform, so it matches the
  // dry signal only up to float rounding.
  for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], want[i], 2e-6f) << "sample " << i;
}

TEST(ModelPipelineMix, PlainMixBlendsWetAndDryByTheEffectiveLevel) {
  const auto md = enhancement(0);
  const auto in = testing::noise(160 * 10, 11);
  // Every call builds its own pipeline and runner, so no history passes from one level to the next
  // and the runs differ only in their two levels.
  auto run_at = [&](float raw, float effective) {
    ModelPipeline p = testing::make_pipeline(md, 16000);
    StubRunner r(p.stft().spectrum_size(), 0.5f);
    return testing::run(p, r, in, levels(raw, effective));
  };
  const auto dry = run_at(1.0f, 0.0f);
  const auto wet = run_at(1.0f, 1.0f);
  EXPECT_EQ(dry, delayed(in, 160));
  for (const float e : {0.0f, 0.5f, 1.0f}) {
    SCOPED_TRACE(e);
    // The raw level must not matter for the plain mix.
    const auto out = run_at(0.3f, e);
    // The comparison is exact, so the expression must keep the same operations and rounding as the
    // mixer; a rearranged blend such as dry + e * (wet - dry) could differ in the last bit.
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], wet[i] * e + dry[i] * (1.0f - e)) << "sample " << i;
  }
  // If wet and dry were equal, the loop above would pass for any level; this shows that the blend
  // really moves the output.
  EXPECT_NE(run_at(1.0f, 0.5f), dry);
}

// Smart-mixer tests use a network that silences the spectrum: the wet hop is 0, so every mix is a
// known multiple of the delayed input.
class SmartMixerTest : public ::testing::Test {
 protected:
  // Both vectors have the same length and alignment: out[i] is to be compared with dry[i], and
  // frame f starts at f * 160.
  struct Run {
    std::vector<float> out;
    std::vector<float> dry;
  };
  // The raw level sets the smart mixer's threshold and share, the effective level the plain mix. A
  // list of probabilities may be shorter than the run: the expectations with {0.0f, 0.9f} over 3
  // frames need the last value to hold for the third.
  Run run(const veqmodel::DynamicOaConfig& cfg, std::vector<float> probs, size_t frames, float raw, float effective) {
    ModelPipeline p = testing::make_pipeline(enhancement(0, cfg), 16000);
    StubRunner r(p.stft().spectrum_size(), 0.0f, std::move(probs));
    const auto in = testing::noise(160 * frames, 5);
    Run res;
    res.out = testing::run(p, r, in, levels(raw, effective));
    res.dry = delayed(in, 160);
    // The pipeline is local and ends with this call, so its routing state is copied out for the
    // test to inspect.
    routing_triggered_ = p.routing().triggered();
    return res;
  }
  bool routing_triggered_ = false;
};

TEST_F(SmartMixerTest, GateSnapsToTheDecisionAfterTheSmoothingLength) {
  EnvGuard no_routing(kDisableRoutingVar, "");
  // raw level 0.25: threshold max(0.5 * 0.8, 0.1) = 0.4, dry/wet share 0.225.
  const auto r = run(mixer_config(), {0.3f, 0.3f, 0.45f, 0.45f, 0.2f, 0.2f}, 6, 0.25f, 0.9f);
  // The share is the raw level times the model's maximum of 0.9, here 0.25 * 0.9 = 0.225. With a
  // wet hop of zero, an open gate therefore leaves 0.775 of the dry signal.
  const float keep = 1.0f - 0.25f * 0.9f;
  auto frame = [&](size_t f, size_t i) { return std::pair{r.out[f * 160 + i], r.dry[f * 160 + i] * keep}; };
  // The delayed input is zero for the first 160 samples whatever the gate does, so it is the
  // second frame that proves the gate closed.
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(r.out[i], 0.0f) << i;  // p below the threshold: gate closed
  // Smoothing takes 80 samples, half a hop. Before its end the gain is below 1 and the output must
  // be smaller than the full mix; dry samples that are exactly zero are left out because zero
  // cannot be smaller than zero.
  for (size_t i = 0; i < 160; ++i) {
    auto [got, full] = frame(2, i);
    if (i >= 79) {
      ASSERT_EQ(got, full) << i;  // the 80th sample reaches the target exactly
    } else if (full != 0.0f) {
      ASSERT_LT(std::fabs(got), std::fabs(full)) << i;
    }
  }
  for (size_t i = 0; i < 160; ++i) ASSERT_EQ(frame(3, i).first, frame(3, i).second);
  // Closing takes the same 80 samples as opening and must also end exactly on its target, with no
  // small residue left.
  for (size_t i = 79; i < 160; ++i) ASSERT_EQ(frame(4, i).first, 0.0f) << i;
}

TEST_F(SmartMixerTest, LongSmoothingOnlyApproachesTheTarget) {
  EnvGuard no_routing(kDisableRoutingVar, "");
  auto cfg = mixer_config();
  cfg.smoothing_time = millis(20);  // 320 samples, more than a hop
  const auto r = run(cfg, {0.0f, 0.9f}, 3, 1.0f, 1.0f);
  const float keep = 1.0f - 0.9f;
  // The gain is recovered by dividing the output by the fully open mix at the last sample of each
  // hop. Each hop covers 0.9 of the distance still left, as 0.01^(160/320) = 0.1, so the second
  // hop ends at 1 - 0.1 * 0.1 = 0.99.
  const float g1 = r.out[319] / (r.dry[319] * keep);
  const float g2 = r.out[479] / (r.dry[479] * keep);
  EXPECT_NEAR(g1, 0.9f, 1e-3f);   // 1 - 0.01^(160/320)
  EXPECT_NEAR(g2, 0.99f, 1e-3f);  // the countdown restarts every hop: no snap
  EXPECT_LT(g2, 1.0f);
}

TEST_F(SmartMixerTest, OnsetTimeIsTheMinimumSpeechOfTheGate) {
  EnvGuard no_routing(kDisableRoutingVar, "");
  auto cfg = mixer_config();
  cfg.onset_time = millis(30);  // 3 hops
  const auto r = run(cfg, {0.9f}, 4, 1.0f, 1.0f);
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(r.out[i], 0.0f) << i;
  // Frame 2 is the third one above the threshold and opens the gate. Offset 100 lies past the
  // 80-sample smoothing, so the value must be exact.
  EXPECT_EQ(r.out[320 + 100], r.dry[320 + 100] * (1.0f - 0.9f));
}

TEST_F(SmartMixerTest, ZeroLevelGivesTheDrySignalWithTheLowClipThreshold) {
  EnvGuard no_routing(kDisableRoutingVar, "");
  // A raw level of 0 with an effective level above 0, so that the smooth mix reaches the output
  // (at an effective level of 0 the dry hop is the output whatever the mixer does); the plain mix
  // would give half the dry signal here.
  const auto r = run(mixer_config(), {0.15f}, 2, 0.0f, 0.5f);  // 0.15 > low clip 0.1
  // The share is 0 * 0.9 = 0, so an open gate passes the dry signal whole. The gate opens in the
  // first frame, and the loop starts once its 80 smoothing samples are over.
  for (size_t i = 80; i < 320; ++i) ASSERT_EQ(r.out[i], r.dry[i]) << i;
  // The delay makes the first 160 dry samples zero; a nonzero value after them shows that the loop
  // compared real signal.
  EXPECT_NE(r.dry[200], 0.0f);
}

TEST_F(SmartMixerTest, RoutingTriggersAfterTheOnsetAndRampsIn30ms) {
  // Onset 10 hops; a frame at the threshold restarts the count, so the 11th consecutive frame
  // above it (frame 16) triggers.
  std::vector<float> probs(30, 0.9f);
  probs[5] = 0.5f;
  const float e = 0.6f;
  // Sixteen frames end with frame 15, only ten frames after the one at index 5, so routing must
  // still be waiting. The longer run adds frame 16, the eleventh.
  const auto r15 = run(mixer_config(), probs, 16, 1.0f, e);
  EXPECT_FALSE(routing_triggered_);
  const auto r = run(mixer_config(), probs, 22, 1.0f, e);
  EXPECT_TRUE(routing_triggered_);
  // With the smart mixer present, only half the effective level is applied until routing triggers:
  // 0.6 * 0.5 = 0.3, leaving 0.7 of the dry signal.
  const float plain = 1.0f - e * 0.5f;
  for (size_t i = 0; i < 16 * 160; ++i) ASSERT_EQ(r.out[i], r.dry[i] * plain) << i;
  // The shorter run must be an exact prefix of the longer one, so the trigger in frame 16 changes
  // nothing that was already output.
  EXPECT_EQ(r15.out, std::vector<float>(r.out.begin(), r.out.begin() + r15.out.size()));
  // 480-sample ramp over frames 16..18, then the smooth mix (gate open, share 0.9).
  for (size_t i = 16 * 160; i < 19 * 160 - 1; ++i) ASSERT_NE(r.out[i], r.dry[i] * (1.0f - 0.9f)) << i;
  // The 480th ramp sample has index 16 * 160 + 479 = 19 * 160 - 1, and from there on the output
  // must equal the smooth mix exactly.
  for (size_t i = 19 * 160 - 1; i < 22 * 160; ++i) ASSERT_EQ(r.out[i], r.dry[i] * (1.0f - 0.9f)) << i;
}

TEST_F(SmartMixerTest, SwitchesAndMissingProbability) {
  const float e = 0.6f;
  {
    EnvGuard no_routing(kDisableRoutingVar, "");
    ModelPipeline p = testing::make_pipeline(enhancement(0, mixer_config()), 16000);
    EXPECT_FALSE(p.routing().enabled());
    // With routing disabled, gain and target start at 1, so the smooth mix applies from the first
    // sample without a ramp. This is why the gate tests above set the switch.
    EXPECT_EQ(p.routing().gain(), 1.0f);
    EXPECT_EQ(p.routing().target(), 1.0f);
  }
  {
    EnvGuard bad_utf8(kDisableRoutingVar, "\xff");  // not valid Unicode: counts as absent
    ModelPipeline p = testing::make_pipeline(enhancement(0, mixer_config()), 16000);
    EXPECT_TRUE(p.routing().enabled());
    EXPECT_EQ(p.routing().gain(), 0.0f);
  }
  // Returns whether every sample equals the mix at the full effective level. The guard comes
  // before the pipeline because the switch is read during configuration.
  auto plain_out = [&](const char* skip, std::vector<float> probs) {
    EnvGuard g(kSkipPostprocessingVar, skip);
    ModelPipeline p = testing::make_pipeline(enhancement(0, mixer_config()), 16000);
    StubRunner r(p.stft().spectrum_size(), 0.0f, std::move(probs));
    const auto in = testing::noise(160 * 4, 5);
    const auto out = testing::run(p, r, in, levels(1.0f, e));
    const auto dry = delayed(in, 160);
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != dry[i] * (1.0f - e)) return false;
    }
    return true;
  };
  EXPECT_TRUE(plain_out("1", {0.9f}));
  EXPECT_TRUE(plain_out(nullptr, {}));  // no speech probability: mixed plainly
  // Counterpart to the two checks above: with a probability and no switch the mixer is active.
  // Four hops are too few to trigger routing, so the output is 0.7 of the dry signal, not 0.4.
  EXPECT_FALSE(plain_out(nullptr, {0.9f}));
}

TEST(SmoothMixerEnv, OverridesAreReadAtEveryReconfiguration) {
  struct Case {
    const char* var;
    const char* value;
    float low_clip, thr_max, dry_wet;
    veqmodel::Duration smoothing;
  };
  const auto m = mixer_config();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const veqmodel::Duration model_time = m.smoothing_time;
  // Each case sets one variable, and the remaining columns must keep the model's values. Text that
  // does not parse falls back to the model. The plain floats accept negative, NaN and infinite
  // values, while the smoothing time, given in seconds and stored as seconds and nanoseconds,
  // refuses them along with values too large to hold.
  const Case cases[] = {
      {kLowClipVar, "0.25", 0.25f, 0.8f, 0.9f, model_time},
      {kLowClipVar, "-1e-1", -0.1f, 0.8f, 0.9f, model_time},
      {kLowClipVar, "abc", 0.1f, 0.8f, 0.9f, model_time},
      {kLowClipVar, "", 0.1f, 0.8f, 0.9f, model_time},
      {kLowClipVar, " 0.5", 0.1f, 0.8f, 0.9f, model_time},
      {kLowClipVar, "0.5\xff", 0.1f, 0.8f, 0.9f, model_time},
      {kThresholdMaxVar, "+.5", 0.1f, 0.5f, 0.9f, model_time},
      {kThresholdMaxVar, "NaN", 0.1f, nan, 0.9f, model_time},
      {kMaxDryWetVar, "1.", 0.1f, 0.8f, 1.0f, model_time},
      {kMaxDryWetVar, "inf", 0.1f, 0.8f, inf, model_time},
      {kMaxDryWetVar, "0x1", 0.1f, 0.8f, 0.9f, model_time},
      {kSmoothingTimeVar, "0.25", 0.1f, 0.8f, 0.9f, {0, 250000000}},
      {kSmoothingTimeVar, "2", 0.1f, 0.8f, 0.9f, {2, 0}},
      {kSmoothingTimeVar, "-1", 0.1f, 0.8f, 0.9f, model_time},
      {kSmoothingTimeVar, "NaN", 0.1f, 0.8f, 0.9f, model_time},
      {kSmoothingTimeVar, "inf", 0.1f, 0.8f, 0.9f, model_time},
      {kSmoothingTimeVar, "1e30", 0.1f, 0.8f, 0.9f, model_time},
      {kSmoothingTimeVar, "1e400", 0.1f, 0.8f, 0.9f, model_time},
  };
  // NaN never compares equal to itself, so the case that expects NaN needs this test of its own.
  auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  auto p = ModelPipeline::create(enhancement(0, m));
  ASSERT_TRUE(p.ok());
  // One pipeline serves all cases, so an override that survived into the next reconfiguration
  // would show up as a wrong column there.
  ModelPipeline pipeline = std::move(p).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    {
      // The guard covers only the reconfiguration. The settings are read after it has ended, so
      // they must have been copied and not looked up again.
      EnvGuard g(c.var, c.value);
      ASSERT_TRUE(pipeline.reconfigure(16000, 0).ok());
    }
    const SmoothMixerSettings& s = pipeline.smooth_mixer()->settings();
    EXPECT_TRUE(same(s.vad_threshold_low_clip, c.low_clip)) << s.vad_threshold_low_clip;
    EXPECT_TRUE(same(s.vad_threshold_max, c.thr_max)) << s.vad_threshold_max;
    EXPECT_TRUE(same(s.max_dry_wet, c.dry_wet)) << s.max_dry_wet;
    EXPECT_EQ(s.smoothing_time, c.smoothing);
  }
  // Without overrides the next reconfiguration returns to the model's values.
  ASSERT_TRUE(pipeline.reconfigure(16000, 0).ok());
  EXPECT_EQ(pipeline.smooth_mixer()->settings().vad_threshold_low_clip, 0.1f);
  EXPECT_EQ(pipeline.smooth_mixer()->smoothing_samples(), 80);
}

TEST(SmoothMixerEnv, DecimalParsing) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    std::optional<float> want;
  };
  // The whole text must be a number: spaces, hex, underscores, a bare sign or an exponent without
  // digits give no value. A number outside the float range is still accepted, with 1e400 becoming
  // infinity and 1e-400 becoming zero.
  const Case cases[] = {
      {"1", 1.0f},        {"-2.5", -2.5f},     {"1.", 1.0f},       {".5", 0.5f},      {"+3e2", 300.0f},
      {"1E-2", 0.01f},    {"Infinity", inf},   {"-inf", -inf},     {"1e400", inf},    {"-1e400", -inf},
      {"1e-400", 0.0f},   {"", std::nullopt},  {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"+", std::nullopt}, {"0x10", std::nullopt}, {"1_0", std::nullopt},
      {"1 ", std::nullopt},  {"infinit", std::nullopt}, {"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_f32(c.text), c.want);
  }
  EXPECT_TRUE(std::isnan(*parse_decimal_f32("nan")));
  EXPECT_TRUE(std::isnan(*parse_decimal_f32("-NaN")));
}

TEST(ModelPipelineStats, ClippingAndSnrSums) {
  ModelPipeline p = testing::make_pipeline(enhancement(0), 16000);
  StubRunner r(p.stft().spectrum_size(), 1.0f);
  std::vector<float> hop(160, 0.25f);
  // Both ends of full scale count as clipped, so the limit is inclusive. The float just below 1
  // does not count, nor does NaN, which leaves 2.
  hop[3] = 1.0f;
  hop[4] = -1.0f;
  hop[5] = 0.99999994f;
  hop[6] = std::numeric_limits<float>::quiet_NaN();
  FrameParams params = levels(1.0f, 0.0f);
  params.collect_statistics = true;
  // A threshold of minus infinity lets through a hop of any finite power.
  params.snr_speech_threshold = -std::numeric_limits<float>::infinity();
  CallStats stats;
  p.process_frame(r, hop, params, stats);
  EXPECT_EQ(stats.processed_samples, 160u);
  EXPECT_EQ(stats.input_clipping, 2u);

  // A hop whose mean wet power equals the threshold counts; one just above it does not.
  auto signal_for = [&](float threshold) {
    ModelPipeline q = testing::make_pipeline(enhancement(0), 16000);
    StubRunner rr(q.stft().spectrum_size(), 1.0f);
    auto in = testing::noise(160, 9);
    FrameParams f = levels(1.0f, 1.0f);
    f.collect_statistics = true;
    f.snr_speech_threshold = threshold;
    CallStats s;
    q.process_frame(rr, in, f, s);
    return s.signal_power;
  };
  const double s = signal_for(-std::numeric_limits<float>::infinity());
  ASSERT_GT(s, 0.0);
  // The sum covers one hop of 160 samples, so this is its mean power. It is computed in float
  // because the test below depends on hitting the threshold exactly; nextafter then gives the
  // smallest float above it.
  const float mean = static_cast<float>(s) / 160.0f;
  EXPECT_EQ(signal_for(mean), s);
  EXPECT_EQ(signal_for(std::nextafter(mean, 1.0f)), 0.0);
}

TEST(ModelPipelineReset, ResetEqualsFresh) {
  EnvGuard routing_on(kDisableRoutingVar, nullptr);
  veqmodel::VadConfig vad;
  vad.sensitivity = 4.0f;
  vad.speech_hold_duration = millis(50);
  const auto md = enhancement(1, mixer_config(), vad);
  std::vector<float> probs;
  // Twenty frames of speech trigger routing; after that the probability drops below the threshold
  // for two frames in every seven, so the gate and the decision keep changing state in the
  // compared run.
  for (int i = 0; i < 80; ++i) probs.push_back(i < 20 || i % 7 < 5 ? 0.9f : 0.2f);
  const auto warmup = testing::noise(160 * 30, 21, 0.3f);
  const auto in = testing::noise(160 * 40, 22, 0.3f);
  const FrameParams f = levels(0.7f, 0.5f);

  ModelPipeline used = testing::make_pipeline(md, 24000);
  StubRunner r1(used.stft().spectrum_size(), 0.7f, probs);
  // At 24 kHz a hop is 240 samples, so the 4800 warm-up samples make 20 hops, enough to pass the
  // 10-hop onset. Without a triggered routing the reset would have less to undo.
  testing::run(used, r1, warmup, f);
  ASSERT_TRUE(used.routing().triggered());
  // What the block step does on a reset request.
  used.delay_line().clear();
  // State lives in the delay line, the runner and the pipeline, and all three are reset here. The
  // runner also has to return to the start of its probability list, or the two runs would see
  // different speech.
  r1.reset();
  used.reset();
  EXPECT_FALSE(used.routing().triggered());
  EXPECT_EQ(used.smooth_mixer()->gain(), 0.0f);
  CallStats s1, s2;
  const auto out1 = testing::run(used, r1, in, f, &s1);

  ModelPipeline fresh = testing::make_pipeline(md, 24000);
  StubRunner r2(fresh.stft().spectrum_size(), 0.7f, probs);
  const auto out2 = testing::run(fresh, r2, in, f, &s2);
  EXPECT_EQ(out1, out2);
  EXPECT_EQ(s1.speech_samples, s2.speech_samples);
  // Two equal counts of zero would prove nothing about the speech decision.
  EXPECT_GT(s1.speech_samples, 0u);
}

// The stub network, whose output on chosen steps (counted from 1) holds a value that is not finite:
// a spectrum bin, or the speech probability. Counts its resets.
class PoisonRunner : public StubRunner, public runner::VadStep {
 public:
  enum class Where { Bin, Probability };
  PoisonRunner(uint64_t bins, std::vector<size_t> steps, Where where, float value)
      : StubRunner(bins, 0.5f, {0.9f}), steps_(std::move(steps)), where_(where), value_(value) {}
  std::optional<float> process_frame(std::span<runner::Complex> frame) noexcept override {
    // The base runs first, so steps() already includes the current frame and the first frame is
    // step 1.
    const std::optional<float> p = StubRunner::process_frame(frame);
    if (std::find(steps_.begin(), steps_.end(), steps()) == steps_.end()) return p;
    if (where_ == Where::Bin) frame[frame.size() / 3] = {value_, 0.0f};
    // Dereferencing p is valid because the constructor hands the base a list that is not empty.
    return std::optional<float>(where_ == Where::Probability ? value_ : *p);
  }
  float process_vad(std::span<const runner::Complex>) noexcept override {
    // The VAD path keeps its own count, which reset() leaves alone, so a step number means the
    // same call before and after a recovery.
    ++vad_steps_;
    const bool poisoned = std::find(steps_.begin(), steps_.end(), vad_steps_) != steps_.end();
    return poisoned ? value_ : 0.9f;
  }
  void reset() override {
    ++resets_;
    StubRunner::reset();
  }
  size_t resets() const { return resets_; }

 private:
  std::vector<size_t> steps_;
  Where where_;
  float value_;
  size_t vad_steps_ = 0;
  size_t resets_ = 0;
};

// Nothing non-finite leaves the pipeline: a hop whose network output (a bin, the speech
// probability) is not finite is the delayed input bit for bit and is counted; the network and the
// transform start afresh, so the next hop is finite and counted no more. The hops before are those
// of a clean run.
TEST(ModelPipelineGuard, NonFiniteNetworkOutputGivesTheDryHop) {
  using Where = PoisonRunner::Where;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Where where;
    float value;
    bool smart_mixer;
  } cases[] = {
      {"NaN bin", Where::Bin, nan, false},
      {"infinite bin", Where::Bin, -inf, false},
      {"infinite bin, smart mixer", Where::Bin, inf, true},
      {"NaN probability, smart mixer", Where::Probability, nan, true},
      {"NaN probability, plain mix", Where::Probability, nan, false},
  };
  // The NaN probability is also tried with the plain mix, which has no use for it: such a hop must
  // still be replaced by the dry one and counted.
  const size_t h = 160, hops = 14;
  const auto in = testing::noise(h * hops, 31, 0.3f);
  const auto dry = delayed(in, h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto md = c.smart_mixer ? enhancement(0, mixer_config()) : enhancement(0);
    ModelPipeline clean_p = testing::make_pipeline(md, 16000);
    // An empty step list turns the same runner into a clean one, giving a baseline that differs
    // only in the poisoned steps.
    PoisonRunner clean_r(clean_p.stft().spectrum_size(), {}, c.where, c.value);
    const auto clean = testing::run(clean_p, clean_r, in, levels(1.0f, 1.0f));

    ModelPipeline p = testing::make_pipeline(md, 16000);
    PoisonRunner r(p.stft().spectrum_size(), {6, 11}, c.where, c.value);
    CallStats stats;
    const auto out = testing::run(p, r, in, levels(1.0f, 1.0f), &stats);
    EXPECT_EQ(stats.non_finite_hops, 2u);
    // One reset for each bad hop and none besides. For hop 11 to be the second bad one, the stub's
    // step count has to run on through the reset after hop 6.
    EXPECT_EQ(r.resets(), 2u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
    for (const size_t step : {6, 11}) {
      // Steps count from 1 and hops from 0, so step 6 covers the samples from 5 * 160 = 800.
      const size_t at = (step - 1) * h;
      EXPECT_TRUE(std::equal(out.begin() + at, out.begin() + at + h, dry.begin() + at)) << "hop " << step;
    }
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 5 * h, clean.begin()));
    EXPECT_FALSE(std::equal(out.begin() + 4 * h, out.begin() + 5 * h, dry.begin() + 4 * h));  // the mix is wet
  }
}

// A VAD probability that is not finite is taken as no speech and counted; the runner starts afresh.
TEST(ModelPipelineGuard, NonFiniteVadProbabilityIsNoSpeech) {
  veqmodel::VadMetadata vm;
  vm.stft = testing::stft_16k();
  vm.vad.sensitivity = 0.5f;
  veqmodel::ModelMetadata md;
  md.value = vm;
  ModelPipeline p = testing::make_pipeline(md, 16000);
  PoisonRunner r(p.stft().spectrum_size(), {3}, PoisonRunner::Where::Probability,
                 std::numeric_limits<float>::quiet_NaN());
  const auto in = testing::noise(160, 5);
  CallStats stats;
  float published[4];
  // The shared block holds only the latest probability, so it is read after every call. The
  // poisoned third call lands in published[2], and published[3] shows the recovery.
  for (float& v : published) {
    p.process_vad_frame(r, in, levels(1.0f, 1.0f), stats);
    v = p.vad_shared()->raw_probability.load();
  }
  EXPECT_EQ(published[1], 0.9f);
  EXPECT_EQ(published[2], 0.0f);
  EXPECT_EQ(published[3], 0.9f);
  EXPECT_EQ(stats.non_finite_hops, 1u);
  EXPECT_EQ(r.resets(), 1u);
}

TEST(ModelPipelineBuild, EnergyVadDefaultsAndVadRefit) {
  ModelPipeline p = testing::make_pipeline(enhancement(0), 16000);
  ASSERT_TRUE(p.has_energy_vad());
  const auto& shared = **p.energy_vad_shared();
  EXPECT_EQ(shared.sensitivity.load(), 6.0f);
  EXPECT_FLOAT_EQ(shared.speech_hold.load(), 0.03f);
  EXPECT_EQ(shared.minimum_speech.load(), 0.0f);
  EXPECT_FLOAT_EQ(shared.max_speech_hold.load(), 3.0f);
  EXPECT_FALSE(shared.enabled.load());
  // The window is twice the hold count: 0.03 s of hold is 3 hops of 10 ms, hence 6.
  EXPECT_EQ(p.energy_vad()->decision().window(), 6u);
  EXPECT_EQ(p.energy_vad()->decision().hold_count(), 3u);
  EXPECT_FLOAT_EQ(p.energy_vad()->decision().threshold(), 1e-6f);
  EXPECT_FALSE(p.has_model_vad());

  veqmodel::VadMetadata vm;
  vm.stft = testing::stft_16k();
  vm.vad.sensitivity = 0.5f;
  // A hold of 500 ms is 50 frames, so the window is 100; 50 ms of minimum speech is 5 frames.
  // Frames last 10 ms at either rate, so refitting to 48 kHz and back must not change these
  // counts.
  vm.vad.speech_hold_duration = millis(500);
  vm.vad.minimum_speech_duration = millis(50);
  veqmodel::ModelMetadata md;
  md.value = vm;
  auto created = ModelPipeline::create(md);
  ASSERT_TRUE(created.ok());
  ModelPipeline v = std::move(created).value();
  EXPECT_FALSE(v.has_energy_vad());
  EXPECT_EQ(v.model_vad()->window(), 100u);
  ASSERT_TRUE(v.reconfigure(48000, 0).ok());
  EXPECT_EQ(v.delay_line().delay(), 0u);
  EXPECT_EQ(v.model_vad()->window(), 100u);
  EXPECT_EQ(v.model_vad()->minimum_speech_frames(), 5u);
  EXPECT_FLOAT_EQ(v.vad_shared()->max_speech_hold.load(), 3.0f);
  ASSERT_TRUE(v.reconfigure(16000, 0).ok());
  EXPECT_EQ(v.model_vad()->window(), 100u);
  EXPECT_EQ(v.model_vad()->minimum_speech_frames(), 5u);
}

TEST(ModelPipelineBuild, EmptyFrameRingsAreRefused) {
  veqmodel::AnalysisMetadata am;
  am.stft = testing::stft_16k();
  am.max_frames = 0;
  veqmodel::ModelMetadata md;
  md.value = am;
  EXPECT_FALSE(ModelPipeline::create(md).ok());
  // A frame count passed by the caller replaces the zero in the metadata, so the same model can be
  // built.
  EXPECT_TRUE(ModelPipeline::create(md, 4).ok());
  veqmodel::EnrollmentMetadata em;
  em.stft = testing::stft_16k();
  md.value = em;
  EXPECT_FALSE(ModelPipeline::create(md).ok());
}

TEST(NoiseGeneratorTest, CalibratedToMinus65Dbfs) {
  NoiseGenerator g;
  ASSERT_TRUE(g.configure(16000, 160).ok());
  EXPECT_EQ(g.pole(), 0.99f);
  // With silence as input, the output is the noise alone.
  std::vector<float> zeros(160, 0.0f);
  double sum = 0.0;
  const int hops = 2000;
  for (int h = 0; h < hops; ++h) {
    for (const float y : g.add_to(zeros)) sum += static_cast<double>(y) * y;
  }
  // The expected RMS is 10^(-65/20) = 0.00056234. The average runs over 320000 samples, and 3 % is
  // allowed for the spread of a finite sequence.
  EXPECT_NEAR(std::sqrt(sum / (hops * 160.0)), 0.0005623413, 0.0005623413 * 0.03);
  // The state is saved before the reset to show that it had moved away from the seed; otherwise
  // the reset check would pass without any effect.
  const uint32_t state = g.state();
  g.reset();
  EXPECT_EQ(g.state(), NoiseGenerator::kSeed);
  EXPECT_NE(state, NoiseGenerator::kSeed);
}

TEST(NoiseGeneratorTest, ReconfiguringKeepsNoGainOfAnotherRate) {
  NoiseGenerator fresh48, fresh16, g;
  ASSERT_TRUE(fresh48.configure(48000, 480).ok());
  ASSERT_TRUE(fresh16.configure(16000, 160).ok());
  // One generator goes through a change up, a repeat and a change down in rate. Each time it must
  // match one configured only once, so the gain cannot build on its previous value, and the state
  // returns to the seed.
  for (const auto& [rate, hop, expected] : {std::tuple{16000u, size_t{160}, &fresh16}, {48000u, size_t{480}, &fresh48},
                                           {48000u, size_t{480}, &fresh48}, {16000u, size_t{160}, &fresh16}}) {
    ASSERT_TRUE(g.configure(rate, hop).ok());
    EXPECT_EQ(g.gain(), expected->gain()) << rate;
    EXPECT_EQ(g.pole(), expected->pole()) << rate;
    EXPECT_EQ(g.state(), NoiseGenerator::kSeed);
  }
}

}  // namespace
}  // namespace processor
