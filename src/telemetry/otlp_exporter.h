// The OTLP/HTTP (protobuf) metric exporter, configured from the standard exporter variables.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "telemetry/event_loop.h"
#include "telemetry/tls.h"

namespace telemetry {

inline constexpr char kDefaultMetricsEndpoint[] = "http://localhost:4318/v1/metrics";
inline constexpr char kMetricsPath[] = "/v1/metrics";
inline constexpr std::chrono::milliseconds kDefaultExportTimeout{10000};
// Configured timeouts are clamped to this: ending the last session of the process (and so interpreter
// exit) waits for at most two requests per session, so it stays bounded whatever the environment says.
inline constexpr std::chrono::milliseconds kMaxExportTimeout{30000};
inline constexpr char kExporterUserAgent[] = "veq-sdk-otlp-exporter/0.25.1";

// Header values may carry credentials: nothing here is ever logged or put into an error message.
struct ExporterConfig {
  std::string endpoint;
  std::chrono::milliseconds timeout = kDefaultExportTimeout;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> proxy;     // none: connect directly
  std::optional<std::string> no_proxy;  // hosts reached directly even with a proxy
};

// Fails when a compression variable is set or the temporality preference is not recognised.
veq::Result<ExporterConfig> resolve_exporter_config();

// An absolute URL with a scheme and a host.
bool is_valid_uri(std::string_view text);
// "k1=v1,k2=v2" with whitespace trimmed and values percent-decoded; unusable pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text);
// Unsigned decimal milliseconds with an optional leading '+'.
std::optional<uint64_t> parse_timeout_ms(std::string_view text);
// The proxy for a request to url from the proxy variables, scheme-specific before ALL_PROXY.
std::optional<std::string> proxy_for_url(std::string_view url);

class OtlpMetricsExporter {
 public:
  static veq::Result<std::unique_ptr<OtlpMetricsExporter>> build();

  // A POST of the encoded request; null when curl cannot make a handle.
  std::unique_ptr<HttpTransfer> make_request(std::string body, std::function<void(bool ok)> done) const;
  const ExporterConfig& config() const { return config_; }

 private:
  OtlpMetricsExporter(ExporterConfig config, TlsClientConfig tls) : config_(std::move(config)), tls_(tls) {}

  ExporterConfig config_;
  TlsClientConfig tls_;
};

}  // namespace telemetry
