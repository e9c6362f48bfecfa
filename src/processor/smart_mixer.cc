/*
 * Blends enhanced audio with dry audio, steered by a per-frame speech probability. SmoothMixer
 * derives its threshold and wet share from the raw level, takes a speech decision and scales the
 * blend by a gain that follows it. RoutingStage crossfades from a plain signal to a wet one after
 * enough consecutive speech frames and stays there until reset. Both carry gain and countdown from
 * call to call.
 */
#include "processor/smart_mixer.h"

#include <cmath>
#include <limits>

#include "processor/energy_vad.h"

namespace processor {

namespace {

constexpr float kRelativeTolerance = 3.8146973e-6f;  // 2^-18

}  // namespace

SmoothMixerSettings smooth_mixer_settings(const veqmodel::DynamicOaConfig& model, const SmoothMixerOverrides& env) {
  SmoothMixerSettings s;
  s.vad_threshold_low_clip = env.vad_threshold_low_clip.value_or(model.vad_threshold_low_clip);
  s.vad_threshold_max = env.vad_threshold_max.value_or(model.vad_threshold_max);
  s.max_dry_wet = env.max_dry_wet.value_or(model.max_dry_wet);
  s.smoothing_time = env.smoothing_time.value_or(model.smoothing_time);
  s.minimum_speech = model.onset_time;
  s.speech_hold = model.hold_time;
  return s;
}

int32_t round_to_i32(float x) {
  if (std::isnan(x)) return 0;
  const float r = std::round(x);
  // 2^31 is the first float past the range, since the int32 maximum has no exact float; casting it
  // would be undefined.
  if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// At 16000 Hz a 0.03 s ramp has n = 480 and a coefficient near 0.9905; n = 0 gives 0.01^infinity =
// 0.
float ramp_coefficient(int32_t n) { return std::pow(0.01f, 1.0f / static_cast<float>(n)); }

SmoothMixer SmoothMixer::create(const SmoothMixerSettings& settings, uint32_t rate, uint64_t hop) {
  SmoothMixer m;
  m.settings_ = settings;
  m.decision_.configure(rate, hop);
  set_post_processor_durations(m.decision_, duration_secs_f32(settings.speech_hold),
                               duration_secs_f32(settings.minimum_speech));
  // Threshold and wet share start at what update_threshold computes for raw level 1.
  m.decision_.set_threshold(std::fmax(settings.vad_threshold_max, settings.vad_threshold_low_clip));
  m.smoothing_len_ = round_to_i32(duration_secs_f32(settings.smoothing_time) * static_cast<float>(rate));
  m.smoothing_coef_ = ramp_coefficient(m.smoothing_len_);
  m.dry_wet_ = settings.max_dry_wet;
  return m;
}

void SmoothMixer::reset() {
  decision_.clear();
  gain_ = 0.0f;
  target_ = 0.0f;
  countdown_ = 0;
}

void SmoothMixer::update_threshold(float raw_level) {
  dry_wet_ = raw_level * settings_.max_dry_wet;
  // Level 0.25 with maxima 0.6 (threshold) and 0.8 (share) gives threshold 0.5 * 0.6 = 0.3, unless
  // the low clip is higher, and share 0.2. Rounding noise within the tolerance must not clear the
  // running decision.
  const float fresh = std::fmax(std::sqrt(raw_level) * settings_.vad_threshold_max, settings_.vad_threshold_low_clip);
  const float stored = decision_.threshold();
  if (std::fabs(fresh - stored) > std::fmax(std::fabs(stored), std::fabs(fresh)) * kRelativeTolerance) {
    decision_.set_threshold(fresh);
    decision_.clear();
  }
}

void SmoothMixer::process(float p, float raw_level, std::span<float> wet, std::span<const float> dry) {
  update_threshold(raw_level);
  target_ = decision_.decide(p) ? 1.0f : 0.0f;
  // Restarted on each call, so a smoothing length above the frame size approaches the target
  // without ever snapping to it.
  countdown_ = smoothing_len_;
  const float j = dry_wet_;
  const float c = smoothing_coef_;
  const size_t n = wet.size();
  for (size_t i = 0; i < n; ++i) wet[i] = wet[i] * j + dry[i] * (1.0f - j);
  if (smoothing_len_ == 0) {
    // No smoothing time: the gate follows the decision at once.
    gain_ = target_;
  }
  for (size_t i = 0; i < n; ++i) {
    if (countdown_ > 0) {
      --countdown_;
      gain_ = countdown_ == 0 ? target_ : gain_ * c + (1.0f - c) * target_;
    }
    // The gate scales the dry part too, so without speech the output fades to silence.
    wet[i] = wet[i] * gain_;
  }
}

RoutingStage::RoutingStage(float threshold, uint32_t onset_frames, bool enabled, uint32_t rate)
    : threshold_(threshold), onset_frames_(onset_frames), enabled_(enabled) {
  configure(rate);
}

void RoutingStage::configure(uint32_t rate) {
  ramp_len_ = round_to_i32(static_cast<float>(rate) * kRampSeconds);
  coef_ = ramp_coefficient(ramp_len_);
  reset();
}

void RoutingStage::reset() {
  // A disabled stage passes wet through, and observe() leaves it so.
  gain_ = target_ = enabled_ ? 0.0f : 1.0f;
  countdown_ = 0;
  count_ = 0;
  triggered_ = false;
}

void RoutingStage::observe(float p) {
  if (!enabled_ || triggered_) return;
  if (p > threshold_) {
    if (count_ != std::numeric_limits<uint32_t>::max()) ++count_;
    // With an onset of 3 the fourth consecutive frame triggers; a NaN p resets the count.
    if (count_ > onset_frames_) {
      triggered_ = true;
      target_ = 1.0f;
      countdown_ = ramp_len_;
    }
  } else {
    count_ = 0;
  }
}

void RoutingStage::mix(std::span<const float> wet, std::span<const float> plain, std::span<float> out) {
  const size_t n = out.size();
  const float c = coef_;
  for (size_t i = 0; i < n; ++i) {
    if (countdown_ > 0) {
      --countdown_;
      gain_ = countdown_ == 0 ? target_ : gain_ * c + (1.0f - c) * target_;
    }
    out[i] = wet[i] * gain_ + plain[i] * (1.0f - gain_);
  }
}

}  // namespace processor
