// A processor's usage statistics reach the collector: a loopback receiver decodes the final export.
#include <gtest/gtest.h>

#include <vector>

#include "capi/veq.h"
#include "capi_test_support.h"
#include "telemetry/telemetry_test_util.h"

namespace {

using namespace capi_testing;

// Every case exports to a loopback receiver, with no other exporter setting from the environment.
class CApiProcessorExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing comes first so that it cannot undo the endpoint set below. A failed assertion here
    // keeps the test body from running.
    telemetry_testing::clear_exporter_env(env);
    ASSERT_TRUE(rx.running()) << "the receiver needs python3 with opentelemetry-proto (requirements-dev.txt)";
    env.set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", rx.url());
  }

  // Members outlive the locals of a test body, so the receiver still exists while a processor is
  // being destroyed.
  telemetry_testing::ScopedEnv env;
  telemetry_testing::OtlpReceiver rx;
};

TEST_F(CApiProcessorExport, FinalExportCarriesTheProcessorsStatistics) {

  // Declared before the processor, so the model handle is destroyed after it.
  ModelPtr m = open_model("enh_dfn.veqmodel");
  const VeqOtelConfig otel{true, "proc-session", 0};
  ProcessorPtr p = make_processor(m.get(), &otel);
  ASSERT_EQ(rx.wait_for_requests(1).size(), 1u);  // the first export happens at once

  ASSERT_EQ(veq_processor_initialize(p.get(), 48000, 480, false), 0u);
  VeqProcessorContext* ctx = nullptr;
  ASSERT_EQ(veq_processor_context_create(&ctx, p.get()), 0u);
  ASSERT_EQ(veq_processor_context_set_parameter(ctx, VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.75f), 0u);
  VeqEnergyVadContext* energy = nullptr;
  // This one creation is what processor.vad_created reports as 1.
  ASSERT_EQ(veq_energy_vad_context_create(&energy, p.get()), 0u);
  // The noise stays within 0.3, so the single sample set to 1.0 accounts for the whole clipping
  // count of 1.
  std::vector<float> input = noise(48000, 0.3f, 3);
  input[10] = 1.0f;  // counted as input clipping
  // Processes in place. 48000 is a multiple of 480, so the last of the 100 blocks ends exactly at
  // the end of the vector.
  for (size_t at = 0; at < input.size(); at += 480) ASSERT_EQ(veq_processor_process(p.get(), &input[at], 480), 0u);
  // The requests are read next without waiting, so the final export must have arrived when this
  // call returns.
  ASSERT_EQ(veq_processor_terminate_session(p.get()), 0u);

  std::map<std::string, telemetry_testing::DecodedMetric> metrics;
  // Later requests overwrite earlier ones, which leaves the last that carries metrics; the first
  // export went out before any audio was processed.
  for (const auto& r : rx.requests()) {
    auto found = telemetry_testing::metrics_of(r);
    if (!found.empty()) metrics = found;
  }
  ASSERT_FALSE(metrics.empty());
  // 48000 samples at 48 kHz are one second, for which usage.processed is 1000. The output delay of
  // 960 samples is two blocks of 480.
  const std::map<std::string, int64_t> ints = {
      {"usage.processed", 1000},           {"audio.sample_rate", 48000},
      {"audio.frame_size", 480},           {"processor.output_delay", 960},
      {"processor.vad_created", 1},        {"processor.bypass", 0},
      {"experimental.audio.input_clipping_samples", 1}, {"experimental.processor.non_finite_hops", 0},
  };
  for (const auto& [name, v] : ints) {
    ASSERT_TRUE(metrics.count(name)) << name;
    EXPECT_EQ(telemetry_testing::int_value(metrics.at(name)), v) << name;
  }
  EXPECT_EQ(telemetry_testing::attributes_of(metrics.at("usage.processed")).at("model.id"), "enh-dfn");
  EXPECT_EQ(telemetry_testing::attributes_of(metrics.at("usage.processed")).at("session.id"), "proc-session");
  // 0.75 is exact in binary, so passing through a float parameter loses nothing.
  EXPECT_DOUBLE_EQ(telemetry_testing::double_value(metrics.at("processor.enhancement_level")), 0.75);
  veq_energy_vad_context_destroy(energy);
  veq_processor_context_destroy(ctx);
}

// A network whose every hop overflows to NaN or infinity (its weights within the loader's bound):
// each hop leaves as the delayed input, and the statistics count the hops.
TEST_F(CApiProcessorExport, NonFiniteHopsGiveTheDelayedInputAndAreCounted) {

  ModelPtr m = open_model("enh_dfn_exploding.veqmodel");
  const VeqOtelConfig otel{true, "exploding", 0};
  ProcessorPtr p = make_processor(m.get(), &otel);
  ASSERT_EQ(rx.wait_for_requests(1).size(), 1u);
  ASSERT_EQ(veq_processor_initialize(p.get(), 16000, 160, false), 0u);
  VeqProcessorContext* ctx = nullptr;
  ASSERT_EQ(veq_processor_context_create(&ctx, p.get()), 0u);
  // The delay is asked for instead of written down, since the expected output below is built from
  // it.
  size_t delay = 0;
  ASSERT_EQ(veq_processor_context_get_audio_delay(ctx, &delay), 0u);
  veq_processor_context_destroy(ctx);

  const std::vector<float> input = noise(16000, 0.3f, 5);
  // Processing overwrites its buffer, so the untouched input is kept for the comparison.
  std::vector<float> output = input;
  for (size_t at = 0; at < output.size(); at += 160) ASSERT_EQ(veq_processor_process(p.get(), &output[at], 160), 0u);
  size_t bad = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    // Zeros fill the delay, then the input follows: with a delay of 320, sample 320 would have to
    // equal input[0].
    const float want = i < delay ? 0.0f : input[i - delay];
    // The comparison is exact, and a NaN counts as bad because it differs from every value. Only
    // the first three mismatches are printed, while bad counts them all.
    if (output[i] != want && bad++ < 3) ADD_FAILURE() << "sample " << i << ": " << output[i] << " != " << want;
  }
  EXPECT_EQ(bad, 0u);
  ASSERT_EQ(veq_processor_terminate_session(p.get()), 0u);

  std::map<std::string, telemetry_testing::DecodedMetric> metrics;
  for (const auto& r : rx.requests()) {
    auto found = telemetry_testing::metrics_of(r);
    if (!found.empty()) metrics = found;
  }
  ASSERT_TRUE(metrics.count("experimental.processor.non_finite_hops"));
  // 16000 samples in blocks of 160 make 100 hops, so every one must have been counted, the first
  // included.
  EXPECT_EQ(telemetry_testing::int_value(metrics.at("experimental.processor.non_finite_hops")), 100);
}

}  // namespace
