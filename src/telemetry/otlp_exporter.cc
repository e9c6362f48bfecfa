/*
 * Turns the OTEL_ environment variables into an exporter configuration and makes a ready-to-run
 * HTTP POST from each encoded batch. OtlpMetricsExporter::build checks that TLS is available, then
 * resolve_exporter_config picks the endpoint, timeout, headers and proxy, with metrics-specific
 * variables ahead of the general ones. Malformed endpoints, timeouts and header entries are passed
 * over, while unsupported settings fail the build. make_request applies the stored configuration
 * to a new HttpTransfer, which the event loop can then own and run.
 */
#include "telemetry/otlp_exporter.h"

#include <algorithm>
#include <cstdlib>

#include "telemetry/env.h"

namespace telemetry {

namespace {

constexpr int kExporterBuildError = 0;

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // These marks, with letters and digits, are what HTTP allows in a header name, so a colon, space
  // or line break cannot get into a key.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// No control characters but tab: a value can never end the header line early.
bool is_header_value(std::string_view v) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass instead of comparing as negative
  // numbers.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the whole text or nothing: "a%20b" gives "a b", while "50%" and "%zz" give no value.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be inside the text: "%4" has size 2 and fails at i = 0, "%41" has size 3
    // and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Well-formed escapes can still produce ill-formed text, as "%FF" does.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string append_signal_path(std::string_view base) {
  std::string url(base);
  // Skips the first character of the path when the base already ends in a slash, so that joining
  // them does not double it.
  if (!url.empty() && url.back() == '/') return url + (kMetricsPath + 1);
  return url + kMetricsPath;
}

std::string resolve_endpoint() {
  // The metrics endpoint is used exactly as given; only the general one below gets the signal path
  // appended. An invalid URL falls through to the next choice.
  if (const auto v = env_text("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"); v && is_valid_uri(*v)) return *v;
  if (const auto v = env_text("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    std::string url = append_signal_path(*v);
    if (is_valid_uri(url)) return url;
  }
  return kDefaultMetricsEndpoint;
}

std::chrono::milliseconds resolve_timeout() {
  for (const char* name : {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"}) {
    if (const auto v = env_text(name)) {
      // Text that does not parse, such as "10s", moves on to the next variable and finally to the
      // default.
      if (const auto ms = parse_timeout_ms(*v)) {
        // curl reads 0 as "no limit"; the closest bounded request is 1 ms.
        const uint64_t bounded = std::clamp<uint64_t>(*ms, 1, static_cast<uint64_t>(kMaxExportTimeout.count()));
        return std::chrono::milliseconds(static_cast<int64_t>(bounded));
      }
    }
  }
  return kDefaultExportTimeout;
}

std::string url_scheme(std::string_view url) {
  const size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : lower(url.substr(0, colon));
}

std::optional<std::string> first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // An empty variable counts as unset here, though env_text reports it as present.
    if (auto v = env_text(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// Returning the full size tells curl the data was consumed; a smaller number would abort the
// transfer. Without a callback curl would write the answer to standard output.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

bool is_valid_uri(std::string_view text) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  const std::string s(text);
  // The flag lets through schemes curl cannot transfer, so this checks form only; make_request
  // restricts requests to http and https.
  bool ok = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    char* host = nullptr;
    ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && host[0] != '\0';
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

// Splits at commas, then at the first '=' of each item: "a=1, b=x%20y, c" gives a: "1" and b: "x
// y", and drops "c". Duplicate keys are kept in order.
std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(item.substr(0, eq));
    const std::string_view raw = trim(item.substr(eq + 1));
    // A value that cannot be decoded is kept as written, so "50%" stays "50%".
    std::string value = percent_decode(raw).value_or(std::string(raw));
    if (key.empty() || value.empty()) continue;
    // Has to follow the decoding, because "%0A" turns into a line break only there.
    if (!std::all_of(key.begin(), key.end(), is_token_char) || !is_header_value(value)) continue;
    out.emplace_back(std::string(key), std::move(value));
  }
  return out;
}

std::optional<uint64_t> parse_timeout_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap: UINT64_MAX itself ends in 5 and passes,
    // while the same digits ending in 6 are refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Returns the first non-empty variable for the scheme of the URL, falling back to the ALL_PROXY
// pair. A URL with another scheme, or none, goes straight to that pair.
std::optional<std::string> proxy_for_url(std::string_view url) {
  const std::string scheme = url_scheme(url);
  if (scheme == "https") {
    if (auto p = first_set({"HTTPS_PROXY", "https_proxy"})) return p;
  } else if (scheme == "http") {
    // Under CGI the upper-case form can come from a request header, so only the lower-case one counts.
    const bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
    if (auto p = cgi ? first_set({"http_proxy"}) : first_set({"HTTP_PROXY", "http_proxy"})) return p;
  }
  return first_set({"ALL_PROXY", "all_proxy"});
}

veq::Result<ExporterConfig> resolve_exporter_config() {
  if (const auto t = env_text("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE")) {
    // Lower-cased first, so "Cumulative" is accepted; an empty value matches none of the names and
    // fails the build.
    const std::string v = lower(*t);
    if (v != "cumulative" && v != "delta" && v != "lowmemory") {
      return veq::Error::with_code(veq::ErrorKind::Unsupported, kExporterBuildError,
                                   "unrecognised metrics temporality preference");
    }
  }
  // The protocol variables are read for completeness: requests are always HTTP with protobuf bodies.
  (void)env_text("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL");
  (void)env_text("OTEL_EXPORTER_OTLP_PROTOCOL");

  ExporterConfig c;
  c.endpoint = resolve_endpoint();
  if (env_text("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION") || env_text("OTEL_EXPORTER_OTLP_COMPRESSION")) {
    return veq::Error::with_code(veq::ErrorKind::Unsupported, kExporterBuildError,
                                 "metric export compression is not available");
  }
  c.timeout = resolve_timeout();
  // The metrics list replaces the general one instead of merging with it, even when none of its
  // entries survive parsing.
  if (const auto h = env_text("OTEL_EXPORTER_OTLP_METRICS_HEADERS")) {
    c.headers = parse_otlp_headers(*h);
  } else if (const auto g = env_text("OTEL_EXPORTER_OTLP_HEADERS")) {
    c.headers = parse_otlp_headers(*g);
  }
  // Needs the endpoint settled above, since its scheme decides which proxy variables are read.
  c.proxy = proxy_for_url(c.endpoint);
  c.no_proxy = first_set({"NO_PROXY", "no_proxy"});
  return c;
}

veq::Result<std::unique_ptr<OtlpMetricsExporter>> OtlpMetricsExporter::build() {
  const TlsClientConfig tls = build_tls_client_config();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Checked whatever the endpoint, so a plain http URL also needs a curl with TLS and a non-empty
  // root set.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0 || tls.roots_pem_size == 0) {
    return veq::Error::with_code(veq::ErrorKind::Unsupported, kExporterBuildError,
                                 "the HTTP client cannot be built");
  }
  VEQ_ASSIGN(ExporterConfig config, resolve_exporter_config());
  return std::unique_ptr<OtlpMetricsExporter>(new OtlpMetricsExporter(std::move(config), tls));
}

std::unique_ptr<HttpTransfer> OtlpMetricsExporter::make_request(std::string body, std::function<void(bool)> done) const {
  auto t = std::make_unique<HttpTransfer>();
  t->easy = curl_easy_init();
  // On null, `done` has not been stored and will not run, so the caller has to handle this failure
  // itself.
  if (t->easy == nullptr) return nullptr;
  t->body = std::move(body);
  t->done = std::move(done);
  CURL* e = t->easy;

  t->headers = curl_slist_append(t->headers, "Content-Type: application/x-protobuf");
  // An empty Expect stops curl from waiting for "100 Continue" before larger bodies.
  t->headers = curl_slist_append(t->headers, "Expect:");
  for (const auto& [k, v] : config_.headers) {
    const std::string line = k + ": " + v;
    // A failed append returns null and leaves the old list intact; keeping the old pointer loses
    // this one header instead of the whole list.
    if (curl_slist* next = curl_slist_append(t->headers, line.c_str())) t->headers = next;
  }

  curl_easy_setopt(e, CURLOPT_URL, config_.endpoint.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would disturb the host process and its other
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the data, so `body` must stay unchanged until the
  // transfer ends. The transfer lives on the heap, so handing over its unique_ptr does not move
  // the string. The header list is likewise only referenced.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kExporterUserAgent);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard_body);
  // Our own proxy choice; an empty string stops curl from reading the environment by its own rules.
  curl_easy_setopt(e, CURLOPT_PROXY, config_.proxy ? config_.proxy->c_str() : "");
  if (config_.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, config_.no_proxy->c_str());
  apply_tls_client_config(e, tls_);
  return t;
}

}  // namespace telemetry
