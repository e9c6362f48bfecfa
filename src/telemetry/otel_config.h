// Per-handle metric configuration: the caller's record or the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

inline constexpr char kEnableVar[] = "VEQ_SDK_OTEL_ENABLE";
inline constexpr char kSnrThresholdVar[] = "VEQ_SDK_OTEL_SNR_SPEECH_THRESHOLD";
inline constexpr std::chrono::nanoseconds kDefaultExportInterval = std::chrono::seconds(60);
inline constexpr float kDefaultSnrThresholdDb = -40.0f;

// The C layout of the record a caller passes to the create functions.
struct OtelConfigRecord {
  bool enable;
  const char* session_id;  // NUL-terminated, or null for none
  uint32_t export_interval_ms;  // 0 keeps the default
};

struct OtelConfig {
  std::optional<std::string> session_id;
  std::chrono::nanoseconds export_interval = kDefaultExportInterval;
  float snr_speech_threshold = 0.0001f;  // linear power ratio
  bool enable = false;

  // Reads the environment at every call.
  static OtelConfig from_env();
  // A null record gives from_env(); otherwise the record decides everything but the SNR threshold.
  static OtelConfig from_record(const OtelConfigRecord* record);
  // The analyzer pair's fixed configuration: never exports.
  static OtelConfig analyzer();
};

// Decimal number in the plain syntax: optional sign, digits, optional fraction and exponent.
std::optional<float> parse_decimal_f32(std::string_view text);

// dB to a power ratio, in f32: (10^(db/20))^2.
float db_to_power_ratio(float db);

}  // namespace telemetry
