/*
 * Builds the metric settings in layers: built-in defaults, then the environment, then the caller's
 * record if there is one. Threshold text passes a strict syntax check before the C library
 * converts it, and text that fails leaves the default in force.
 */
#include "telemetry/otel_config.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

#include "telemetry/env.h"

namespace telemetry {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts "-40", ".5", "1." and "2e3", and refuses "", ".", "1e" and trailing text. It also keeps
// out forms that strtof_l would take, such as "inf", "0x1" and leading spaces.
bool is_plain_decimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_locale() {
  // The process locale may use another decimal separator; parse in the C locale.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::optional<float> parse_decimal_f32(std::string_view text) {
  if (!is_plain_decimal(text)) return std::nullopt;
  // strtof_l needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  const locale_t loc = c_locale();
  if (loc == static_cast<locale_t>(0)) return std::nullopt;
  // Overflow gives an infinity and underflow zero, as a correctly rounded conversion should.
  return strtof_l(s.c_str(), nullptr, loc);
}

float db_to_power_ratio(float db) {
  // For -40 dB the amplitude is 10^-2 = 0.01 and its square 0.0001, the default in OtelConfig.
  const float amplitude = std::pow(10.0f, db / 20.0f);
  return amplitude * amplitude;
}

OtelConfig OtelConfig::from_env() {
  OtelConfig c;
  const auto enable = env_text(kEnableVar);
  c.enable = enable.has_value() && *enable == "1";
  float db = kDefaultSnrThresholdDb;
  if (const auto v = env_text(kSnrThresholdVar)) {
    if (const auto parsed = parse_decimal_f32(*v)) db = *parsed;
  }
  c.snr_speech_threshold = db_to_power_ratio(db);
  return c;
}

OtelConfig OtelConfig::from_record(const OtelConfigRecord* record) {
  OtelConfig c = from_env();
  if (record == nullptr) return c;
  // Overrides the environment both ways: false here turns off what the variable turned on.
  c.enable = record->enable;
  if (record->session_id != nullptr) c.session_id = utf8_lossy(record->session_id);
  if (record->export_interval_ms != 0) {
    c.export_interval = std::chrono::milliseconds(record->export_interval_ms);
  }
  return c;
}

OtelConfig OtelConfig::analyzer() {
  OtelConfig c;
  c.enable = false;
  c.export_interval = std::chrono::nanoseconds(0);
  // A ratio of 1 equals 0 dB; the environment is not consulted.
  c.snr_speech_threshold = 1.0f;
  return c;
}

}  // namespace telemetry
