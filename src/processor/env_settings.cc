/*
 * Reads settings from environment variables and converts their text to floats and durations. A
 * value passes through a UTF-8 check, a strict decimal parser and, for the smoothing time, a
 * conversion to whole seconds and nanoseconds. A step that rejects its input returns an empty
 * optional, so an unusable setting looks the same as an unset one.
 */
#include "processor/env_settings.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace processor {

namespace {

// The lead byte fixes the sequence length and the range of the second byte; further bytes must lie
// in 80 to BF. So C3 A9 passes, while C0 80 fails at its lead byte and ED A0 80 at its second.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Catches a sequence cut off by the end of the text before its later bytes are read.
    if (n - i < len) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Folds only ASCII letters in a, independent of locale; the second argument must already be lower
// case.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal magnitude of an out-of-range literal: positive means too large for any float.
bool literal_is_huge(std::string_view body) {
  size_t i = 0;
  int64_t lead = 0;  // position of the first non-zero digit relative to the point
  bool seen_nonzero = false;
  int64_t int_digits = 0;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
    ++i;
  }
  // From here the value reads as 0.ddd times ten to the power lead: 123 gives 3, and 0.001 gives
  // -2 after the loop below.
  lead = int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      if (!seen_nonzero) {
        if (body[i] != '0') seen_nonzero = true;
        else --lead;
      }
      ++i;
    }
  }
  int64_t exp = 0;
  bool exp_neg = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_neg = body[i++] == '-';
    while (i < body.size() && is_digit(body[i])) {
      // No more digits are added once exp reaches 1000000000, so a very long exponent cannot
      // overflow.
      if (exp < 1000000000) exp = exp * 10 + (body[i] - '0');
      ++i;
    }
  }
  // The sign alone decides, as an out-of-range literal lies far from 1: 1e5000 gives 5001 and
  // counts as huge, 0.001e-5000 gives -5002 and does not.
  return lead + (exp_neg ? -exp : exp) > 0;
}

}  // namespace

// The view points into the environment's own storage, so use it before the variable is changed. A
// variable set to nothing gives an empty view, not an empty optional.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v, std::strlen(v));
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<float> parse_decimal_f32(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // from_chars does not accept a leading plus, so the sign is taken off here and applied to the
    // result.
    body.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (iequals(body, "inf") || iequals(body, "infinity")) return sign * std::numeric_limits<float>::infinity();
  // copysign sets the sign bit directly, which multiplying a NaN does not guarantee.
  if (iequals(body, "nan")) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);

  size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" go on, "." and an empty text stop
  // here.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // from_chars would accept a valid prefix, so this check is what rejects "1.5x" or a trailing
  // space.
  if (i != body.size()) return std::nullopt;

  float value = 0.0f;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (r.ec == std::errc()) return sign * value;
  // Reported both for too large and too small values, so the wider type tells them apart: 1e39
  // narrows to infinity and 1e-50 to zero. Only a literal beyond long double as well needs
  // literal_is_huge.
  if (r.ec == std::errc::result_out_of_range) {
    long double wide = 0.0L;
    const auto rw = std::from_chars(body.data(), body.data() + body.size(), wide, std::chars_format::general);
    if (rw.ec == std::errc()) return sign * static_cast<float>(wide);
    return sign * (literal_is_huge(body) ? std::numeric_limits<float>::infinity() : 0.0f);
  }
  return std::nullopt;
}

// Splits 1.5 into 1 s and 500000000 ns; negative, infinite and NaN input gives no duration.
std::optional<veqmodel::Duration> duration_from_secs(float seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0f) return std::nullopt;
  // The limit is 2^64, the first float that does not fit the seconds field; converting it would be
  // undefined.
  if (seconds >= 18446744073709551616.0f) return std::nullopt;
  const float whole = std::floor(seconds);
  // The fraction of a float is exact in float; times 1e9 it is exact in long double.
  const long double frac_ns = std::nearbyintl(static_cast<long double>(seconds - whole) * 1e9L);
  uint64_t secs = static_cast<uint64_t>(whole);
  uint32_t nanos = static_cast<uint32_t>(frac_ns);
  // Keeps nanos below one second by carrying into secs, unless secs is already at its maximum.
  if (nanos >= 1000000000u) {
    if (secs == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    ++secs;
    nanos -= 1000000000u;
  }
  return veqmodel::Duration{secs, nanos};
}

float duration_secs_f32(const veqmodel::Duration& d) {
  return static_cast<float>(d.secs) + static_cast<float>(d.nanos) / 1e9f;
}

SmoothMixerOverrides read_smooth_mixer_overrides() {
  SmoothMixerOverrides o;
  auto number = [](const char* name) -> std::optional<float> {
    const auto text = env_text(name);
    return text ? parse_decimal_f32(*text) : std::nullopt;
  };
  o.vad_threshold_low_clip = number(kLowClipVar);
  o.vad_threshold_max = number(kThresholdMaxVar);
  o.max_dry_wet = number(kMaxDryWetVar);
  // A number that parses but is no valid duration, such as -1, leaves the override empty.
  if (const auto t = number(kSmoothingTimeVar)) o.smoothing_time = duration_from_secs(*t);
  return o;
}

}  // namespace processor
