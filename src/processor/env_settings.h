// Environment switches and overrides of the enhancement pipeline. Read only while a pipeline is
// built or reconfigured, never on the audio path.
#pragma once

#include <optional>
#include <string_view>

#include "veqmodel/section_reader.h"

namespace processor {

inline constexpr const char* kDisableRoutingVar = "VEQ_DISABLE_SMART_MIXER_ROUTING";
inline constexpr const char* kSkipPostprocessingVar = "VEQ_SKIP_MODEL_POSTPROCESSING";
inline constexpr const char* kLowClipVar = "VEQ_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP";
inline constexpr const char* kThresholdMaxVar = "VEQ_SMOOTH_MIXER_VAD_THRESHOLD_MAX";
inline constexpr const char* kMaxDryWetVar = "VEQ_SMOOTH_MIXER_MAX_DRY_WET";
inline constexpr const char* kSmoothingTimeVar = "VEQ_SMOOTH_MIXER_SMOOTHING_TIME";

// The variable's value when it is set and valid UTF-8 (the empty string included).
std::optional<std::string_view> env_text(const char* name);
inline bool env_present(const char* name) { return env_text(name).has_value(); }

// A decimal number as f32: optional sign, digits with an optional point, optional exponent, or
// inf / infinity / nan in any case. No surrounding space, no hex. Out of range gives inf or 0.
std::optional<float> parse_decimal_f32(std::string_view text);

// Seconds as a duration rounded to the nanosecond; none for negative, infinite, NaN or values
// beyond 2^64 seconds.
std::optional<veqmodel::Duration> duration_from_secs(float seconds);
// Whole seconds plus nanoseconds / 10^9, in single precision.
float duration_secs_f32(const veqmodel::Duration& d);

// The four smooth-mixer overrides; each is none when unset, not valid UTF-8 or not a usable value.
struct SmoothMixerOverrides {
  std::optional<float> vad_threshold_low_clip;
  std::optional<float> vad_threshold_max;
  std::optional<float> max_dry_wet;
  std::optional<veqmodel::Duration> smoothing_time;
};
SmoothMixerOverrides read_smooth_mixer_overrides();

}  // namespace processor
