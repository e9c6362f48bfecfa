// The smart mixer of enhancement models that carry mixer settings: a smooth mix of wet and dry
// gated by a smoothed speech decision on the model's speech probability, reached through a routing
// stage that starts from the plain half-level mix and switches over once speech has been seen.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/vad/vad_post_processor.h"
#include "processor/env_settings.h"
#include "veqmodel/metadata.h"

namespace processor {

struct SmoothMixerSettings {
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
  veqmodel::Duration smoothing_time;
  veqmodel::Duration minimum_speech;  // the mixer settings' onset time
  veqmodel::Duration speech_hold;     // the mixer settings' hold time
};

// The model's settings with every override that is present put in their place.
SmoothMixerSettings smooth_mixer_settings(const veqmodel::DynamicOaConfig& model, const SmoothMixerOverrides& env);

// round(x) saturated into the signed 32-bit range; NaN gives 0.
int32_t round_to_i32(float x);
// 0.01^(1/n): the per-sample coefficient of a ramp that covers 99 % of its way in n samples.
float ramp_coefficient(int32_t n);

class SmoothMixer {
 public:
  // Frame counts and the smoothing length for the device rate and hop; running state cleared.
  static SmoothMixer create(const SmoothMixerSettings& settings, uint32_t rate, uint64_t hop);

  // Decision cleared, gain and target 0, countdown 0; threshold and dry/wet share kept.
  void reset();

  // One frame: threshold and dry/wet share for the raw level, the speech decision on p, then
  // wet := (wet * J + dry * (1 - J)) * smoothed gate, in place.
  void process(float p, float raw_level, std::span<float> wet, std::span<const float> dry);

  const SmoothMixerSettings& settings() const { return settings_; }
  const dsp::VadPostProcessor& decision() const { return decision_; }
  float threshold() const { return decision_.threshold(); }
  float dry_wet() const { return dry_wet_; }
  float gain() const { return gain_; }
  float target() const { return target_; }
  int32_t smoothing_samples() const { return smoothing_len_; }
  float smoothing_coefficient() const { return smoothing_coef_; }

 private:
  void update_threshold(float raw_level);

  SmoothMixerSettings settings_;
  dsp::VadPostProcessor decision_;
  int32_t smoothing_len_ = 0;
  float smoothing_coef_ = 0.0f;
  float dry_wet_ = 0.0f;
  float gain_ = 0.0f;
  float target_ = 0.0f;
  int32_t countdown_ = 0;
};

class RoutingStage {
 public:
  static constexpr float kRampSeconds = 0.03f;

  RoutingStage() = default;
  // threshold and onset_frames from the model's mixer settings (onset at the model's rate and hop).
  RoutingStage(float threshold, uint32_t onset_frames, bool enabled, uint32_t rate);

  // Ramp length for the rate; back to not triggered.
  void configure(uint32_t rate);
  void reset();

  // Counts consecutive frames with p above the threshold; triggers when the count exceeds the onset.
  void observe(float p);
  // out[i] = wet[i] * r + plain[i] * (1 - r), r ramping towards its target sample by sample; out
  // may be wet itself.
  void mix(std::span<const float> wet, std::span<const float> plain, std::span<float> out);

  bool enabled() const { return enabled_; }
  bool triggered() const { return triggered_; }
  float gain() const { return gain_; }
  float target() const { return target_; }
  float threshold() const { return threshold_; }
  uint32_t onset_frames() const { return onset_frames_; }
  int32_t ramp_samples() const { return ramp_len_; }
  uint32_t count() const { return count_; }

 private:
  float gain_ = 0.0f;
  float target_ = 0.0f;
  float coef_ = 0.0f;
  int32_t ramp_len_ = 0;
  int32_t countdown_ = 0;
  uint32_t count_ = 0;
  float threshold_ = 0.0f;
  uint32_t onset_frames_ = 0;
  bool triggered_ = false;
  bool enabled_ = true;
};

}  // namespace processor
