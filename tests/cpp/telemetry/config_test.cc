/*
 * Turns environment variables and caller records into telemetry and exporter settings and compares
 * the results field by field. Most tests walk a table: each case puts its variables in place
 * through a ScopedEnv, resolves the settings afresh and checks them, so the variables have to be
 * set before the resolving call. The OtelConfig tests deal with the switch, the SNR threshold,
 * caller overrides and session id text. The ExporterConfig tests deal with where and how to send:
 * endpoint, timeout, headers, compression, temporality and proxies. No session is opened here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "telemetry/env.h"
#include "telemetry/otel_config.h"
#include "telemetry/otlp_exporter.h"
#include "telemetry_test_util.h"

namespace {

using telemetry::OtelConfig;
using telemetry::OtelConfigRecord;
using telemetry_testing::ScopedEnv;

TEST(OtelConfig, EnableFromEnvironment) {
  // Just the exact text "1" enables metrics. Padded or zero-filled forms such as " 1" and "01"
  // stay off, so the value must not be trimmed or parsed as a number.
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"true", false},
               {" 1", false},         {"01", false}, {"1 ", false}, {"1", true}};
  for (const auto& c : cases) {
    ScopedEnv env{{"VEQ_SDK_OTEL_ENABLE", c.value}};
    const OtelConfig cfg = OtelConfig::from_env();
    EXPECT_EQ(cfg.enable, c.enabled) << (c.value ? "'" + *c.value + "'" : "unset");
    EXPECT_FALSE(cfg.session_id.has_value());
    EXPECT_EQ(cfg.export_interval, std::chrono::seconds(60));
  }
}

TEST(OtelConfig, SnrThresholdFromEnvironment) {
  // 10 to the power -2 is 0.01, and squared that is 0.0001, the power ratio of -40 dB. The last
  // check of this test ties the same number to db_to_power_ratio.
  const float default_ratio = std::pow(std::pow(10.0f, -2.0f), 2.0f);
  // The variable holds decibels and the field a power ratio, 10^(dB/10): "-20" gives 10^-2 = 0.01
  // and "+10" gives 10. Text that does not parse as a whole, including stray spaces, falls back to
  // the default, and so does "inf". "1e400" is a well-formed number too large for a float, so it
  // becomes infinity instead of falling back. "-4e1" is -40 dB and therefore equals the default.
  struct Case {
    std::optional<std::string> value;
    float ratio;
  } cases[] = {
      {std::nullopt, default_ratio}, {"-20", 0.01f}, {"0", 1.0f}, {"+10", 10.0f}, {"-4e1", default_ratio},
      {"abc", default_ratio}, {"-20 ", default_ratio}, {" -20", default_ratio}, {"", default_ratio},
      {"1e", default_ratio}, {".", default_ratio}, {"inf", default_ratio}, {"-20.", 0.01f}, {"1e400", INFINITY},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"VEQ_SDK_OTEL_SNR_SPEECH_THRESHOLD", c.value}};
    EXPECT_FLOAT_EQ(OtelConfig::from_env().snr_speech_threshold, c.ratio) << (c.value ? *c.value : "unset");
  }
  EXPECT_FLOAT_EQ(telemetry::db_to_power_ratio(-40.0f), 0.0001f);
}

TEST(OtelConfig, CallerRecordOverridesEnvironment) {
  ScopedEnv env{{"VEQ_SDK_OTEL_ENABLE", "1"}, {"VEQ_SDK_OTEL_SNR_SPEECH_THRESHOLD", "-20"}};
  // In a record, a null session id means no id, and an interval of 0 selects the 60 s default, not
  // a zero interval.
  const OtelConfigRecord off{false, nullptr, 0};
  OtelConfig cfg = OtelConfig::from_record(&off);
  EXPECT_FALSE(cfg.enable);
  EXPECT_FALSE(cfg.session_id.has_value());
  EXPECT_EQ(cfg.export_interval, std::chrono::seconds(60));
  EXPECT_FLOAT_EQ(cfg.snr_speech_threshold, 0.01f);  // only the environment sets it

  // Without a record the environment decides, and the switch is still "1" at this point.
  EXPECT_TRUE(OtelConfig::from_record(nullptr).enable);

  // With the switch unset, the record alone can turn metrics on.
  env.set("VEQ_SDK_OTEL_ENABLE", std::nullopt);
  const OtelConfigRecord on{true, "abc", 1500};
  cfg = OtelConfig::from_record(&on);
  EXPECT_TRUE(cfg.enable);
  EXPECT_EQ(cfg.session_id, "abc");
  // The record counts in milliseconds: 1500 is 1 s plus 500,000,000 ns, so the fraction must
  // survive the conversion.
  EXPECT_EQ(cfg.export_interval, std::chrono::seconds(1) + std::chrono::nanoseconds(500000000));

  // An empty id is kept as an empty string and stays distinct from the null pointer, which gives
  // no id.
  const OtelConfigRecord empty{true, "", 0};
  EXPECT_EQ(OtelConfig::from_record(&empty).session_id, "");

  // The analyzer settings ignore the environment: the threshold variable is still "-20" here,
  // which would give 0.01, yet the ratio is 1.0.
  const OtelConfig analyzer = OtelConfig::analyzer();
  EXPECT_FALSE(analyzer.enable);
  EXPECT_EQ(analyzer.export_interval, std::chrono::nanoseconds(0));
  EXPECT_EQ(analyzer.snr_speech_threshold, 1.0f);
}

TEST(OtelConfig, SessionIdInvalidBytesBecomeReplacementCharacters) {
  // The literal is split before "b" because a hex escape in C++ takes every hex digit that
  // follows, and b is one.
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"ok", "ok"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                      // truncated sequence: one replacement
      {"\xe2\x82\xac", "\xe2\x82\xac"},                  // a valid euro sign stays
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong: each byte replaced
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    const OtelConfigRecord rec{true, c.bytes, 0};
    EXPECT_EQ(OtelConfig::from_record(&rec).session_id, c.text);
  }
}

TEST(ExporterConfig, EndpointTimeoutAndHeadersFromEnvironment) {
  using V = std::optional<std::string>;
  // A metrics-specific variable goes before the general one, and an invalid specific value falls
  // through to it. The specific endpoint is used as written, while the general one is a base URL
  // that gets /v1/metrics appended without doubling a slash.
  struct Case {
    const char* name;
    V metrics_endpoint, endpoint, metrics_timeout, timeout, metrics_headers, headers;
    std::string want_endpoint;
    // Timeouts are whole milliseconds held to 1 through 30000: "0" becomes 1 and 30001 becomes
    // 30000. The largest 64-bit value still parses and is cut to 30000, but twenty nines do not
    // fit, count as unparsable and leave the default of 10000.
    int64_t want_timeout_ms;
    // Names and values are trimmed and values percent-decoded, so "se%20cret" becomes "se cret". A
    // pair is dropped if it has no "=", an empty name or value, a space in the name, or a value
    // that decodes to a line break, which would start a new header line. "%zz" is no valid escape
    // and stays as it is. Specific headers replace the general list; the two are not merged.
    std::vector<std::pair<std::string, std::string>> want_headers;
  } cases[] = {
      {"defaults", {}, {}, {}, {}, {}, {}, "http://localhost:4318/v1/metrics", 10000, {}},
      {"base url", {}, "http://collector:4318", {}, {}, {}, {}, "http://collector:4318/v1/metrics", 10000, {}},
      {"base url with slash", {}, "https://c.example/otlp/", {}, {}, {}, {}, "https://c.example/otlp/v1/metrics", 10000, {}},
      {"specific wins", "http://a:1/x", "http://b:2", {}, {}, {}, {}, "http://a:1/x", 10000, {}},
      {"invalid specific", "not a uri", "http://b:2", {}, {}, {}, {}, "http://b:2/v1/metrics", 10000, {}},
      {"both invalid", "::", "no scheme", {}, {}, {}, {}, "http://localhost:4318/v1/metrics", 10000, {}},
      {"timeout fallback", {}, {}, "abc", "2500", {}, {}, "http://localhost:4318/v1/metrics", 2500, {}},
      {"timeout specific", {}, {}, "+750", "2500", {}, {}, "http://localhost:4318/v1/metrics", 750, {}},
      {"timeout unparsable", {}, {}, "-1", "1.5", {}, {}, "http://localhost:4318/v1/metrics", 10000, {}},
      {"timeout overflow", {}, {}, "99999999999999999999", {}, {}, {}, "http://localhost:4318/v1/metrics", 10000, {}},
      {"timeout zero stays bounded", {}, {}, "0", {}, {}, {}, "http://localhost:4318/v1/metrics", 1, {}},
      {"timeout at the maximum", {}, {}, "30000", {}, {}, {}, "http://localhost:4318/v1/metrics", 30000, {}},
      {"timeout above the maximum", {}, {}, "30001", {}, {}, {}, "http://localhost:4318/v1/metrics", 30000, {}},
      {"timeout of LONG_MAX", {}, {}, {}, "9223372036854775807", {}, {}, "http://localhost:4318/v1/metrics", 30000, {}},
      {"headers", {}, {}, {}, {}, {}, " api-key = se%20cret ,x=1", "http://localhost:4318/v1/metrics", 10000,
       {{"api-key", "se cret"}, {"x", "1"}}},
      {"specific headers win", {}, {}, {}, {}, "a=1", "b=2", "http://localhost:4318/v1/metrics", 10000, {{"a", "1"}}},
      {"unusable pairs skipped", {}, {}, {}, {}, "novalue,=v,k=,bad key=v,inj=a%0D%0AX: y,ok=%zz", {},
       "http://localhost:4318/v1/metrics", 10000, {{"ok", "%zz"}}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Clear first, then set: the other order could drop the values of the case.
    telemetry_testing::clear_exporter_env(env);
    env.set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", c.metrics_endpoint);
    env.set("OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint);
    env.set("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", c.metrics_timeout);
    env.set("OTEL_EXPORTER_OTLP_TIMEOUT", c.timeout);
    env.set("OTEL_EXPORTER_OTLP_METRICS_HEADERS", c.metrics_headers);
    env.set("OTEL_EXPORTER_OTLP_HEADERS", c.headers);
    auto cfg = telemetry::resolve_exporter_config();
    // This has to be an ASSERT because the lines below dereference the result.
    ASSERT_TRUE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg->endpoint, c.want_endpoint) << c.name;
    EXPECT_EQ(cfg->timeout.count(), c.want_timeout_ms) << c.name;
    EXPECT_EQ(cfg->headers, c.want_headers) << c.name;
  }
}

TEST(ExporterConfig, CompressionAndTemporalityDecideAvailability) {
  using V = std::optional<std::string>;
  // Being set is what counts for compression: even "none" makes the exporter unavailable. For
  // temporality an unknown word does the same, and an empty value is treated as such a word, not
  // as unset.
  struct Case {
    const char* name;
    V compression, metrics_compression, temporality, protocol;
    bool available;
  } cases[] = {
      {"nothing set", {}, {}, {}, {}, true},
      {"gzip", "gzip", {}, {}, {}, false},
      {"zstd specific", {}, "zstd", {}, {}, false},
      {"none is still a value", "none", {}, {}, {}, false},
      {"DELTA accepted", {}, {}, "DELTA", {}, true},
      {"LowMemory accepted", {}, {}, "LowMemory", {}, true},
      {"cumulative accepted", {}, {}, "cumulative", {}, true},
      {"other word", {}, {}, "sometimes", {}, false},
      {"empty temporality", {}, {}, "", {}, false},
      {"protocol has no effect", {}, {}, {}, "grpc", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    telemetry_testing::clear_exporter_env(env);
    env.set("OTEL_EXPORTER_OTLP_COMPRESSION", c.compression);
    env.set("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", c.metrics_compression);
    env.set("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", c.temporality);
    env.set("OTEL_EXPORTER_OTLP_PROTOCOL", c.protocol);
    EXPECT_EQ(telemetry::resolve_exporter_config().ok(), c.available) << c.name;
    // Building must agree with resolving, so that settings refused by one are not accepted by the
    // other.
    EXPECT_EQ(telemetry::OtlpMetricsExporter::build().ok(), c.available) << c.name;
  }
}

TEST(ExporterConfig, ProxyFromEnvironment) {
  using V = std::optional<std::string>;
  // The scheme of the URL picks the variable, and the ALL_PROXY pair is the fallback. Upper case
  // goes before lower case for http, and an empty value counts as unset. REQUEST_METHOD marks a
  // CGI process, where HTTP_PROXY can come from a request's Proxy header, so the upper-case name
  // is ignored there.
  struct Case {
    const char* name;
    std::string url;
    V http_upper, http_lower, https_upper, all_upper, all_lower, request_method;
    V want;
  } cases[] = {
      {"none", "http://h/", {}, {}, {}, {}, {}, {}, {}},
      {"http", "http://h/", "http://p1", "http://p2", {}, {}, {}, {}, "http://p1"},
      {"http lower", "http://h/", {}, "http://p2", {}, {}, {}, {}, "http://p2"},
      {"https ignores http", "https://h/", "http://p1", {}, {}, {}, {}, {}, {}},
      {"https", "https://h/", "http://p1", {}, "http://p3", "http://p4", {}, {}, "http://p3"},
      {"all as fallback", "https://h/", {}, {}, {}, {}, "socks5://p5", {}, "socks5://p5"},
      {"empty skipped", "http://h/", "", {}, {}, "http://p4", {}, {}, "http://p4"},
      {"cgi ignores upper http", "http://h/", "http://p1", {}, {}, {}, {}, "POST", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    telemetry_testing::clear_exporter_env(env);
    env.set("HTTP_PROXY", c.http_upper);
    env.set("http_proxy", c.http_lower);
    env.set("HTTPS_PROXY", c.https_upper);
    env.set("ALL_PROXY", c.all_upper);
    env.set("all_proxy", c.all_lower);
    env.set("REQUEST_METHOD", c.request_method);
    EXPECT_EQ(telemetry::proxy_for_url(c.url), c.want) << c.name;
  }
  ScopedEnv env;
  telemetry_testing::clear_exporter_env(env);
  // The list is handed on as one string, neither split nor normalised at this stage.
  env.set("no_proxy", "localhost,.internal");
  EXPECT_EQ(telemetry::resolve_exporter_config()->no_proxy, "localhost,.internal");
}

}  // namespace
