// End-to-end export: sessions send to a loopback receiver that decodes the bodies with the reference
// protobuf definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "telemetry/sdk_id.h"
#include "telemetry/session.h"
#include "telemetry_test_util.h"

namespace {

using telemetry::Clock;
using telemetry::OtelConfig;
using telemetry::OtelSnapshot;
using telemetry::TelemetrySession;
using telemetry::TelemetryStats;
using telemetry_testing::OtlpReceiver;
using telemetry_testing::ScopedEnv;

// The environment guard is a fixture member, so it outlives the sessions and receivers that are
// locals of a test body. Tests set their endpoint variables before calling open, which reads the
// environment.
class Export : public ::testing::Test {
 protected:
  void SetUp() override { telemetry_testing::clear_exporter_env(env_); }

  // Enables metrics whatever the environment says, and replaces the session id and interval. On
  // failure it records a test failure and returns null, so a caller that goes on needs its own
  // check. EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
  std::unique_ptr<TelemetrySession> open(std::optional<std::string> session_id, std::chrono::milliseconds interval) {
    OtelConfig c = OtelConfig::from_env();
    c.enable = true;
    c.session_id = std::move(session_id);
    c.export_interval = interval;
    auto s = TelemetrySession::create("model-x", c);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(s).value() : nullptr;
  }

  ScopedEnv env_;
};

// Describes one processing call of 480 samples at 48 kHz, which is 10 ms of audio. Powers of 100
// and 1 make an SNR of 10*log10(100) = 20 dB, and speech is half of the processed time. The start
// time is left to the caller, who must set it before publishing because the call's duration is
// measured from it.
TelemetryStats stats(uint64_t processed_ms, uint64_t in_clip, uint64_t out_clip, float level, bool bypass) {
  TelemetryStats t;
  t.processed_ms = processed_ms;
  t.vad_created = true;
  OtelSnapshot m;
  m.calls = 1;
  m.speech_ms = processed_ms / 2;
  m.input_clipping = in_clip;
  m.output_clipping = out_clip;
  m.non_finite_hops = 2;
  m.signal_power = 100.0;
  m.noise_power = 1.0;
  m.sample_rate = 48000;
  m.frame_size = 480;
  m.output_delay = 960;
  m.enhancement_level = level;
  m.bypass = bypass;
  t.metrics = m;
  return t;
}

TEST_F(Export, FinalExportCarriesEveryInstrument) {
  OtlpReceiver rx;
  ASSERT_TRUE(rx.running()) << "the receiver needs python3 with opentelemetry-proto (requirements-dev.txt)";
  env_.set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", rx.url());
  env_.set("OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=secret%20value");
  // Set before the session is opened; this id appears below as the "-python" suffix of
  // sdk.version.
  telemetry::SdkId::set(3);
  // With 60 s between exports no periodic one falls into the test, which leaves the first export
  // and the final one.
  auto s = open("sess-1", std::chrono::seconds(60));
  ASSERT_NE(s, nullptr);
  // The first export happens at once; publish after it so that both calls fall into one interval.
  ASSERT_EQ(rx.wait_for_requests(1).size(), 1u);

  // Both calls are published with this same end time, so their durations are exact to the
  // nanosecond and do not depend on how fast the test runs.
  const Clock::time_point now = Clock::now();
  const auto budget = std::chrono::nanoseconds(10000000);  // 480 samples at 48 kHz
  TelemetryStats a = stats(10, 2, 1, 0.5f, false);
  a.started = now - budget;  // exactly the budget: no violation
  s->publish(a, now);
  TelemetryStats b = stats(20, 3, 0, 0.75f, true);
  // One nanosecond over the budget: 10,000,001 ns is the smallest duration that counts as a
  // violation.
  b.started = now - budget - std::chrono::nanoseconds(1);
  s->publish(b, now);
  // This is the last live session, so the call returns after the final export is done. That is why
  // the flag and the receiver can be checked next without polling.
  s->signal_end();
  EXPECT_FALSE(s->processing_allowed());

  // 2 or 3 requests: the first export is sent again if its answer had not arrived before the end, and
  // an abandoned request may be recorded late; only the final export carries data points.
  const auto reqs = rx.requests();
  ASSERT_GE(reqs.size(), 2u);
  ASSERT_LE(reqs.size(), 3u);
  std::vector<nlohmann::json> with_points;
  for (const auto& r : reqs) {
    if (!telemetry_testing::metrics_of(r).empty()) with_points.push_back(r);
  }
  ASSERT_EQ(with_points.size(), 1u);
  // The checks in this loop hold for each request, including one without data points: the path,
  // the headers and the resource are the same. The API key arrives percent-decoded.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.at("path"), "/v1/metrics");
    EXPECT_TRUE(r.at("decode_error").is_null());
    EXPECT_EQ(r.at("headers").at("content-type"), "application/x-protobuf");
    EXPECT_EQ(r.at("headers").at("x-api-key"), "secret value");
    EXPECT_NE(r.at("headers").at("user-agent").get<std::string>().find("otlp"), std::string::npos);
    const auto& rm = r.at("request").at("resource_metrics").at(0);
    const auto& attr = rm.at("resource").at("attributes").at(0);
    EXPECT_EQ(attr.at("key"), "service.name");
    EXPECT_EQ(attr.at("value").at("string_value"), "veq-sdk");
  }
  const auto& last = with_points[0];
  const auto& final_rm = last.at("request").at("resource_metrics").at(0);
  EXPECT_EQ(final_rm.at("scope_metrics").at(0).at("scope").at("name"), "veq_usage");
  const auto m = telemetry_testing::metrics_of(last);
  ASSERT_EQ(m.size(), 16u);
  // Counters add up over both calls: input clipping 2 + 3 = 5, output clipping 1 + 0 = 1,
  // non-finite hops 2 + 2 = 4. Values describing the current state come from the second call, so
  // processed time is 20, not 30, speech is 20 / 2 = 10, and bypass is 1. These 13 integers and
  // the three doubles below make up the 16 metrics.
  const std::map<std::string, int64_t> ints = {
      {"usage.processed", 20},
      {"audio.sample_rate", 48000},
      {"audio.channels", 1},
      {"audio.frame_size", 480},
      {"processor.bypass", 1},
      {"processor.vad_created", 1},
      {"experimental.processor.realtime_violations", 1},
      {"experimental.processor.process_duration_max", 10000001},
      {"experimental.vad.speech_duration", 10},
      {"experimental.audio.input_clipping_samples", 5},
      {"experimental.audio.output_clipping_samples", 1},
      {"processor.output_delay", 960},
      {"experimental.processor.non_finite_hops", 4},
  };
  for (const auto& [name, v] : ints) {
    ASSERT_TRUE(m.count(name)) << name;
    EXPECT_EQ(telemetry_testing::int_value(m.at(name)), v) << name;
    EXPECT_EQ(telemetry_testing::attributes_of(m.at(name)),
              (std::map<std::string, std::string>{
                  {"session.id", "sess-1"}, {"sdk.version", "0.25.1-python"}, {"model.id", "model-x"}}))
        << name;
  }
  // The level is the one of the second call. The average is (10,000,000 + 10,000,001) / 2 =
  // 10,000,000.5 ns. The SNR comes from the summed powers, 200 / 2 = 100, hence 20 dB, with a
  // small tolerance for the logarithm.
  EXPECT_DOUBLE_EQ(telemetry_testing::double_value(m.at("processor.enhancement_level")), 0.75);
  EXPECT_DOUBLE_EQ(telemetry_testing::double_value(m.at("experimental.processor.process_duration_avg")), 10000000.5);
  EXPECT_NEAR(telemetry_testing::double_value(m.at("experimental.audio.snr")), 20.0, 1e-12);

  const auto& clip = m.at("experimental.audio.input_clipping_samples");
  EXPECT_EQ(clip.kind, "sum");
  EXPECT_EQ(clip.unit, "{samples}");
  // A cumulative sum covers the span since its start, so a reader of the data needs this time next
  // to the value.
  EXPECT_TRUE(clip.point.contains("start_time_unix_nano"));
  EXPECT_EQ(m.at("usage.processed").kind, "gauge");
  EXPECT_EQ(m.at("usage.processed").unit, "ms");
  EXPECT_EQ(m.at("experimental.audio.snr").unit, "dB");
  EXPECT_EQ(m.at("audio.channels").unit, "");
  EXPECT_EQ(m.at("usage.processed").description, "Cumulative duration of audio processed this session.");
  // Despite its name this holds all metrics of the scope; the loop skips the gauges, which have no
  // "sum" entry.
  const auto& sum = last.at("request").at("resource_metrics").at(0).at("scope_metrics").at(0).at("metrics");
  for (const auto& metric : sum) {
    if (!metric.contains("sum")) continue;
    EXPECT_EQ(metric.at("sum").at("aggregation_temporality"), "AGGREGATION_TEMPORALITY_CUMULATIVE");
    EXPECT_TRUE(metric.at("sum").at("is_monotonic").get<bool>());
  }
}

TEST_F(Export, PeriodicScheduleWithCumulativeCounters) {
  OtlpReceiver rx;
  ASSERT_TRUE(rx.running());
  // A general endpoint is a base URL, so the requests are expected at /base/v1/metrics.
  env_.set("OTEL_EXPORTER_OTLP_ENDPOINT", rx.url("/base"));
  // The session has no id here, and the attribute is then sent as "unknown", as the last check
  // shows.
  auto s = open(std::nullopt, std::chrono::milliseconds(100));
  ASSERT_NE(s, nullptr);
  TelemetryStats a = stats(10, 2, 0, 1.0f, false);
  a.started = Clock::now();
  s->publish(a);
  // Returns -1 when the metric is absent, which keeps an export without data points apart from a
  // count of 0.
  const auto input_clipping = [](const nlohmann::json& r) -> int64_t {
    const auto m = telemetry_testing::metrics_of(r);
    const auto it = m.find("experimental.audio.input_clipping_samples");
    return it == m.end() ? -1 : telemetry_testing::int_value(it->second);
  };
  // Wait until an export has carried the first call, then add a second.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  size_t seen = 0;
  // The second call must not be published before an export has shown the first one with its count
  // of 2. Otherwise both could fall into one interval, and a total of 5 would say nothing about
  // adding up across exports.
  while (Clock::now() < deadline) {
    const auto r = rx.requests();
    seen = r.size();
    if (!r.empty() && input_clipping(r.back()) == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  TelemetryStats b = stats(20, 3, 0, 1.0f, false);
  b.started = Clock::now();
  s->publish(b);
  // Three more requests than seen so far, with nothing ending the session yet, can come from the
  // 100 ms schedule alone.
  const auto reqs = rx.wait_for_requests(seen + 3);
  ASSERT_GE(reqs.size(), seen + 3) << "exports every 100 ms";
  s->signal_end();
  const auto all = rx.requests();
  // The total has to reach 2 + 3 = 5. If each export carried just its own interval, the largest
  // value would be 3.
  int64_t max_clipping = -1;
  for (const auto& r : all) max_clipping = std::max(max_clipping, input_clipping(r));
  EXPECT_EQ(max_clipping, 5);
  EXPECT_EQ(all.back().at("path"), "/base/v1/metrics");
  const auto m = telemetry_testing::metrics_of(all.back());
  EXPECT_EQ(telemetry_testing::attributes_of(m.at("usage.processed")).at("session.id"), "unknown");
}

TEST_F(Export, BatchInFlightAtTheEndIsSentAgainBeforeTheFinalExport) {
  // The first answer is held back for 8 s, longer than the 6 s allowed for the end below. The test
  // passes if ending the session gives up on that request and does not sit out the delay.
  OtlpReceiver rx({.delay_first_s = 8.0});
  ASSERT_TRUE(rx.running());
  env_.set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", rx.url());
  auto s = open("s", std::chrono::seconds(60));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(rx.wait_for_requests(1).size(), 1u);  // held by the receiver, so still in flight
  TelemetryStats a = stats(10, 1, 0, 1.0f, false);
  a.started = Clock::now();
  s->publish(a);
  const auto t0 = Clock::now();
  s->signal_end();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(6)) << "the held export must have been abandoned";
  const auto reqs = rx.requests();
  // The three requests are the held one, the same batch sent again, and the final export. The
  // first two bodies must be equal although a call was published in between: the batch is resent
  // as collected, not collected anew.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].at("request"), reqs[1].at("request"));
  EXPECT_EQ(telemetry_testing::int_value(telemetry_testing::metrics_of(reqs[2]).at("usage.processed")), 10);
}

TEST_F(Export, NothingIsSentWhenTheExporterIsUnavailableOrMetricsAreOff) {
  OtlpReceiver rx;
  ASSERT_TRUE(rx.running());
  env_.set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", rx.url());
  // The first two cases have metrics enabled but an exporter that cannot be built; the third has
  // them disabled. In each case the session must still open, accept a publish and end normally.
  struct Case {
    const char* name;
    std::optional<std::string> compression, temporality;
    bool enable;
  } cases[] = {{"gzip", "gzip", {}, true}, {"unknown temporality", {}, "sometimes", true}, {"disabled", {}, {}, false}};
  for (const auto& c : cases) {
    // Nested inside the fixture's guard, so each case adds its two variables to the endpoint set
    // above.
    ScopedEnv env{{"OTEL_EXPORTER_OTLP_COMPRESSION", c.compression},
                  {"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", c.temporality}};
    OtelConfig cfg = OtelConfig::from_env();
    cfg.enable = c.enable;
    auto s = TelemetrySession::create("m", cfg);
    ASSERT_TRUE(s.ok());
    TelemetryStats a = stats(10, 1, 0, 1.0f, false);
    a.started = Clock::now();
    (*s)->publish(a);
    (*s)->signal_end();
    EXPECT_FALSE((*s)->processing_allowed()) << c.name;
  }
  // Each end waited for its session's final export, so anything sent has arrived by now.
  EXPECT_TRUE(rx.requests().empty());
}

TEST_F(Export, ProxiesFromTheEnvironment) {
  OtlpReceiver rx;
  ASSERT_TRUE(rx.running());
  {
    // The receiver plays the proxy: it sees the absolute target URL, which is never resolved here.
    ScopedEnv env{{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(rx.port())},
                  {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", std::string("http://metrics.invalid:4318/v1/metrics")}};
    // The temporary session lasts until the end of this statement, so it is ended and destroyed
    // while the variables of this block are still in force.
    open("p", std::chrono::seconds(60))->signal_end();
  }
  // Requests below this index belong to the proxied session; later ones may come from either
  // session.
  const size_t split = rx.requests().size();
  ASSERT_GE(split, 1u);
  {
    // The proxy address is a port where the receiver does not listen, and NO_PROXY names the
    // receiver's host. A request can therefore arrive only if the exclusion is honoured and the
    // connection is made directly.
    ScopedEnv env{{"http_proxy", std::string("http://127.0.0.1:1")}, {"NO_PROXY", std::string("127.0.0.1")},
                  {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", rx.url()}};
    open("p", std::chrono::seconds(60))->signal_end();
  }
  const auto reqs = rx.requests();
  ASSERT_GE(reqs.size(), split + 1);
  // The path shows the route taken: a client talking to an HTTP proxy sends the absolute URL, and
  // one talking to the server itself sends just the path.
  size_t direct = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const std::string path = reqs[i].at("path");
    // An abandoned request through the proxy may be recorded after the split.
    if (i < split) EXPECT_EQ(path, "http://metrics.invalid:4318/v1/metrics");
    else EXPECT_TRUE(path == "/v1/metrics" || path == "http://metrics.invalid:4318/v1/metrics") << path;
    direct += path == "/v1/metrics";
  }
  EXPECT_GE(direct, 1u);
}

TEST_F(Export, HttpsServerOutsideTheBuiltInRootsIsRefused) {
  OtlpReceiver rx({.tls = true});
  ASSERT_TRUE(rx.running());
  rx.set_tls(true);
  env_.set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", rx.url());
  open("t", std::chrono::seconds(60))->signal_end();
  // The client has to stop at the handshake, so no HTTP request may get through to be recorded.
  EXPECT_TRUE(rx.requests().empty());
  // The server notes the failed handshake on its own thread, possibly after the client gave up.
  bool refused = false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!refused && Clock::now() < deadline) {
    // The entries also hold failed connections, which do not show up among the requests.
    for (const auto& e : rx.entries()) refused = refused || e.contains("connection_error");
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused) << "the handshake should have reached the server and failed";
  // Checked again once the failure is known, since a request could have been recorded after the
  // first check.
  EXPECT_TRUE(rx.requests().empty());
}

}  // namespace
