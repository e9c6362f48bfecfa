// Metadata builders, a stub runner and signal helpers shared by the pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "processor/model_pipeline.h"
#include "runner/runner.h"
#include "veqmodel/container.h"
#include "veqmodel/metadata.h"

namespace processor::testing {

inline veqmodel::Duration millis(uint64_t ms) { return {ms / 1000, static_cast<uint32_t>(ms % 1000 * 1000000)}; }

// 16 kHz model, 320-point FFT, 10 ms hop.
inline veqmodel::StftConfig stft_16k() {
  veqmodel::StftConfig c;
  c.sample_rate = 16000;
  c.fft_size = 320;
  c.window_size = 320;
  c.hop_size = 160;
  return c;
}

inline veqmodel::ModelMetadata enhancement(uint64_t lookahead = 0, std::optional<veqmodel::DynamicOaConfig> mixer = {},
                                           std::optional<veqmodel::VadConfig> vad = {}) {
  veqmodel::EnhancementMetadata m;
  m.stft = stft_16k();
  m.lookahead = lookahead;
  m.vad = vad;
  m.mixer = mixer;
  veqmodel::ModelMetadata md;
  md.value = m;
  return md;
}

// Mixer settings with no hold, no minimum speech and a routing onset of 10 hops at 16 kHz.
inline veqmodel::DynamicOaConfig mixer_config() {
  veqmodel::DynamicOaConfig c;
  c.smoothing_time = millis(5);  // 80 samples at 16 kHz, less than a hop
  c.onset_time = {};
  c.hold_time = {};
  c.vad_threshold_low_clip = 0.1f;
  c.vad_threshold_max = 0.8f;
  c.max_dry_wet = 0.9f;
  c.routing_threshold = 0.5f;
  c.routing_time = millis(100);
  return c;
}

// Multiplies every bin by `scale` and reports the next probability of a preset sequence (the last
// one repeats); no allocation per step.
class StubRunner : public runner::Runner, public runner::EnhancementStep {
 public:
  StubRunner(uint64_t bins, float scale, std::vector<float> probabilities = {})
      : runner::Runner(section_, bins), scale_(scale), probabilities_(std::move(probabilities)) {}

  runner::RunnerKind kind() const override { return runner::RunnerKind::Enhancement; }
  std::optional<float> process_frame(std::span<runner::Complex> frame) noexcept override {
    for (auto& c : frame) c *= scale_;
    ++steps_;
    if (probabilities_.empty()) return std::optional<float>();
    const size_t i = next_ < probabilities_.size() ? next_++ : probabilities_.size() - 1;
    return std::optional<float>(probabilities_[i]);
  }
  void reset() override { next_ = 0; }

  size_t steps() const { return steps_; }

 private:
  static inline veqmodel::ModelSection section_{};
  float scale_;
  std::vector<float> probabilities_;
  size_t next_ = 0;
  size_t steps_ = 0;
};

inline std::vector<float> noise(size_t n, uint32_t seed, float amplitude = 0.5f) {
  std::vector<float> v(n);
  uint32_t x = seed;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = amplitude * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

inline ModelPipeline make_pipeline(const veqmodel::ModelMetadata& md, uint32_t rate, size_t latency = 0) {
  auto p = ModelPipeline::create(md);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  ModelPipeline pipeline = std::move(p).value();
  auto st = pipeline.reconfigure(rate, latency);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  return pipeline;
}

// Runs the whole signal hop by hop through process_frame; returns the output.
inline std::vector<float> run(ModelPipeline& p, runner::EnhancementStep& r, const std::vector<float>& in, const FrameParams& params,
                              CallStats* stats_out = nullptr) {
  const size_t h = p.stft().hop_size();
  std::vector<float> out(in);
  CallStats stats;
  stats.collect_statistics = params.collect_statistics;
  for (size_t at = 0; at + h <= out.size(); at += h) {
    p.process_frame(r, std::span<float>(out.data() + at, h), params, stats);
  }
  if (stats_out) *stats_out = stats;
  return out;
}

inline FrameParams levels(float raw, float effective) {
  FrameParams f;
  f.enhancement_level = raw;
  f.effective_level = effective;
  return f;
}

// Sets or unsets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace processor::testing
