// One blocking GET over libcurl: https only (loopback http only when a test allows it), redirects followed
// by us so that every hop is checked, proxies from the environment in our own order, built-in TLS roots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloader/download_error.h"

namespace downloader {

inline constexpr int kMaxRedirects = 10;

struct HttpError {
  std::string text;
};

struct HttpHeader {
  std::string name;  // as the server sent it
  std::string value;
};

struct HttpGet {
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::chrono::milliseconds> total_timeout;  // for the whole exchange, redirects included
  std::optional<size_t> body_limit;                        // the body must be shorter than this
  // When set, the final response's body goes here chunk by chunk instead of into HttpResponse::body;
  // returning false aborts the request.
  std::function<bool(const char* data, size_t size)> body_sink;
  // When set and true, the request stops at the next check (at least once a second).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  uint64_t headers_at = 0;  // unix_now() when the final response's headers had arrived
  std::vector<HttpHeader> headers;
  std::string body;

  // Values of the header `name` (compared without regard to ASCII case), in arrival order.
  std::vector<std::string_view> header_values(std::string_view name) const;
};

// Sends the GET; statuses 400 to 599 come back as errors. Besides `total_timeout`, every request is
// abandoned when it receives fewer than low_speed_bytes() bytes a second for low_speed_window()
// (settings.h): a server that stops sending never blocks the caller for good.
Expected<HttpResponse, HttpError> http_get(const HttpGet& request);

// The single proxy for every request: the first non-empty of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy.
std::optional<std::string> proxy_from_env();
// Hosts reached directly: NO_PROXY, else no_proxy.
std::optional<std::string> no_proxy_from_env();

// Header values must not end the header line early: bytes from space to tilde, 0x80 and above, and TAB.
bool is_valid_header_value(std::string_view v);

// Whole seconds since the Unix epoch; 0 before it.
uint64_t unix_now();

}  // namespace downloader
