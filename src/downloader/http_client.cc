/*
 * Performs HTTP GET requests through libcurl and follows redirects in its own loop, so that the
 * target of a redirect passes the same URL check as the first address. http_get prepares headers,
 * proxy and TLS settings once, then runs one curl handle and one Hop record per exchange. The curl
 * callbacks write headers, body and stop reasons into that Hop, and http_get reads them after the
 * transfer to choose between an error, another round and a response. The callbacks stop a transfer
 * by returning a value curl treats as failure, so the Hop flags explain what the curl code alone
 * cannot.
 */
#include "downloader/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include "downloader/ascii.h"
#include "downloader/settings.h"
#include "telemetry/tls.h"

namespace downloader {

namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The first request runs curl's global setup; concurrent first callers wait in call_once until it
// has finished.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Copies the part out of curl's own allocation, which must go back through curl_free. A missing
// part gives an empty string.
std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// Refuses anything but https; plain http only to a loopback host, and only when a test allowed it.
std::optional<std::string> refuse_url(const std::string& url) {
  // The sense is inverted: nullopt accepts the URL, a string is the reason for refusal. With flags
  // 0 curl guesses no scheme, so "example.com/x" already fails to parse.
  UrlPtr u(curl_url());
  if (!u) return "out of memory";
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return "invalid URL " + url + ": " + curl_url_strerror(rc);
  }
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && plain_http_to_loopback_allowed()) {
    const std::string host = url_part(u.get(), CURLUPART_HOST);
    // curl returns an IPv6 host with its brackets, hence "[::1]".
    if (host == "127.0.0.1" || ascii_iequals(host, "localhost") || host == "[::1]") return std::nullopt;
  }
  return "refusing " + url + ": only https is allowed";
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out = url_part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// 304 is left out on purpose of the test: it goes back to the caller as an ordinary response.
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// One request/response exchange: no automatic redirects.
struct Hop {
  CURL* easy = nullptr;
  std::optional<size_t> body_limit;
  // Borrowed from the request; when null, the bytes collect in `body` instead.
  const std::function<bool(const char*, size_t)>* body_sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  size_t body_size = 0;
  // Stays 0 until the header block of a non-interim response has ended.
  long status = 0;
  bool headers_done = false;
  uint64_t headers_at = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  bool body_too_large = false;
  bool out_of_memory = false;
  bool sink_refused = false;
  bool stopped = false;  // error status or redirect: its body is not wanted

  std::optional<std::string> location() const {
    for (const auto& h : headers) {
      if (ascii_iequals(h.name, "location")) return h.value;
    }
    return std::nullopt;
  }
};

// curl passes one header line per call. Any return other than len aborts the transfer, and
// noexcept keeps exceptions from crossing curl's C frames.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * count;
  try {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after an interim one): forget what came before.
      hop->headers.clear();
      hop->headers_done = false;
      return len;
    }
    // The blank line closes a header block, so the status is judged here, before any body arrives.
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim 1xx block leaves headers_done false; the next status line clears its headers.
      if (code >= 100 && code < 200) return len;
      hop->status = code;
      hop->headers_done = true;
      hop->headers_at = unix_now();
      // A redirect status without a Location header is not stopped: its body is read and it is
      // returned as a normal response.
      if ((code >= 400 && code <= 599) || (is_redirect_status(code) && hop->location())) {
        hop->stopped = true;
        return 0;
      }
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding: ignored
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    hop->headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return len;
  } catch (...) {
    hop->out_of_memory = true;
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * count;
  // The limit is the first size refused, not the largest accepted: with a limit of 10, a body of 9
  // bytes passes and one of 10 fails. The test comes before storing, so the chunk that reaches the
  // limit gets to neither the sink nor `body`.
  if (hop->body_limit && hop->body_size + len >= *hop->body_limit) {
    hop->body_too_large = true;
    return 0;
  }
  hop->body_size += len;
  if (hop->body_sink != nullptr) {
    bool taken = false;
    // A sink that throws counts as one that refused the data.
    try {
      taken = (*hop->body_sink)(data, len);
    } catch (...) {
    }
    if (!taken) hop->sink_refused = true;
    return taken ? len : 0;
  }
  try {
    hop->body.append(data, len);
  } catch (...) {
    hop->out_of_memory = true;
    return 0;
  }
  return len;
}

// Called by curl at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  const auto* hop = static_cast<Hop*>(user);
  // A non-zero return makes curl end with CURLE_ABORTED_BY_CALLBACK, which http_get reports as
  // cancelled.
  return hop->cancel != nullptr && hop->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

// A variable set to an empty string is skipped like an unset one, and the search goes on to the
// next name.
std::optional<std::string> first_non_empty_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

// The views point into this response's headers and must not outlive them. A repeated header gives
// one entry per occurrence, in order of arrival.
std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// The order is the precedence: ALL_PROXY wins over HTTPS_PROXY, and the chosen proxy serves both
// schemes.
std::optional<std::string> proxy_from_env() {
  return first_non_empty_env({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
}

std::optional<std::string> no_proxy_from_env() { return first_non_empty_env({"NO_PROXY", "no_proxy"}); }

// Rejecting CR and LF keeps a value from starting a header line of its own. Bytes from 0x80 up
// pass; the unsigned loop variable keeps them from comparing as negative.
bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

Expected<HttpResponse, HttpError> http_get(const HttpGet& request) {
  ensure_curl_initialised();
  // Taken outside the loop, so that all redirects share one total_timeout.
  const auto start = std::chrono::steady_clock::now();

  SlistPtr header_list;
  for (const auto& h : request.headers) {
    if (!is_valid_header_value(h.value)) return HttpError{"invalid value for request header `" + h.name + "`"};
    // "name;" is curl's form for a header with an empty value ("name:" would remove the header).
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return HttpError{"out of memory"};
    // Append normally returns the same head it was given, so ownership is released first; reset
    // alone would free the list just extended. When append fails, header_list still owns the old
    // list and frees it.
    header_list.release();
    header_list.reset(next);
  }

  const std::optional<std::string> proxy = proxy_from_env();
  const std::optional<std::string> no_proxy = no_proxy_from_env();
  const telemetry::TlsClientConfig tls = telemetry::build_tls_client_config();
  const char* protocols = plain_http_to_loopback_allowed() ? "http,https" : "https";

  std::string url = request.url;
  for (int redirects = 0;;) {
    // Runs for every hop, so an https server cannot redirect the request to a scheme or host that
    // refuse_url rejects.
    if (auto refused = refuse_url(url)) return HttpError{*refused};
    if (request.cancel != nullptr && request.cancel->load(std::memory_order_relaxed)) {
      return HttpError{"request to " + url + " cancelled"};
    }

    // A fresh handle and Hop per exchange keep options, flags and headers of the previous one out
    // of this one.
    EasyPtr easy(curl_easy_init());
    if (!easy) return HttpError{"cannot create an HTTP client"};
    CURL* e = easy.get();
    Hop hop;
    hop.easy = e;
    hop.body_limit = request.body_limit;
    hop.body_sink = request.body_sink ? &request.body_sink : nullptr;
    hop.cancel = request.cancel;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which does not suit a multi-threaded
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Without this, a proxy's reply to CONNECT would reach on_header and be taken for the server's
    // response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, low_speed_bytes());
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_window().count()));
    // curl calls the progress function only when this is 0; cancellation during a transfer depends
    // on it.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
    // Our own proxy choice; an empty string keeps curl from applying its own environment rules.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy->c_str());
    telemetry::apply_tls_client_config(e, tls);
    if (request.total_timeout) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.total_timeout - elapsed);
      // Zero must not reach curl, where it means no timeout. Otherwise the hop gets what is left:
      // of 30000 ms, a first hop that took 12000 leaves 18000.
      if (left.count() <= 0) {
        return HttpError{"request to " + url + " failed: timed out after " +
                         std::to_string(request.total_timeout->count()) + " ms"};
      }
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    const CURLcode rc = curl_easy_perform(e);
    // The flags come before rc, because a transfer stopped by on_header or on_body ends with
    // curl's general write error.
    if (hop.out_of_memory) return HttpError{"out of memory while receiving " + url};
    if (hop.sink_refused) return HttpError{"the body from " + url + " could not be stored"};
    if (rc == CURLE_ABORTED_BY_CALLBACK) return HttpError{"request to " + url + " cancelled"};
    if (hop.body_too_large) {
      return HttpError{"response body from " + url + " reached the limit of " + std::to_string(*request.body_limit) +
                       " bytes"};
    }
    if (hop.headers_done && hop.status >= 400 && hop.status <= 599) {
      return HttpError{"HTTP status " + std::to_string(hop.status) + " from " + url};
    }
    if (hop.stopped && hop.headers_done && is_redirect_status(hop.status)) {
      // Exactly kMaxRedirects redirects are followed; the next one is the error.
      if (redirects == kMaxRedirects) {
        return HttpError{"too many redirects (more than " + std::to_string(kMaxRedirects) + ") from " + request.url};
      }
      // `stopped` with a redirect status implies that on_header found a Location, so the optional
      // holds a value.
      const std::string location = *hop.location();
      auto next = resolve_location(url, location);
      if (!next) return HttpError{"invalid redirect location `" + location + "` from " + url};
      url = std::move(*next);
      ++redirects;
      continue;
    }
    if (rc != CURLE_OK) {
      // errbuf was zeroed before the transfer, so an empty one means curl left no detail and the
      // generic text serves.
      return HttpError{"request to " + url + " failed: " + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc))};
    }
    HttpResponse response;
    response.status = hop.status;
    response.headers_at = hop.headers_done ? hop.headers_at : unix_now();
    response.headers = std::move(hop.headers);
    // Empty when a body_sink took the bytes.
    response.body = std::move(hop.body);
    return response;
  }
}

}  // namespace downloader
