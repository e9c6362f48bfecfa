/*
 * Answers a request for the manifest from the cheapest source that will do: the memory slot, then
 * the cache file, then an HTTP request made conditional by the cache file's etag. The header
 * helpers turn the response into a lifetime and a validated text, and the result is stored back in
 * both caches. One mutex guards the slot and is held for the whole retrieval, so callers that
 * queue behind a download can use its result.
 */
#include "downloader/manifest_cache.h"

#include "common/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "downloader/ascii.h"
#include "downloader/http_client.h"
#include "downloader/model_file.h"
#include "downloader/settings.h"
#include "downloader/testing_hooks.h"

namespace downloader {

namespace {

// The lock guards the slot, whose manifest is const once published. A refresh replaces the
// pointer, so a caller still holding the earlier manifest is not disturbed.
struct ManifestMemory {
  std::mutex lock;
  SharedManifest slot;
};

ManifestMemory& manifest_memory() {
  static ManifestMemory memory;
  return memory;
}

// The first test keeps the unsigned subtraction from wrapping when the clock has gone back behind
// fetched_at. With fetched_at 1000 and max_age 60, the manifest is fresh at 1059 but not at 1060;
// a max_age of 0 is never fresh.
bool is_fresh(const CachedManifest& m, uint64_t now) { return m.fetched_at <= now && now - m.fetched_at < m.max_age; }

bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_ws(std::string_view s) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Unsigned decimal with at most one leading '+'; nullopt when empty, not a number or too large.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars takes no plus sign itself, so one is stripped here and "++5" still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checking the end pointer rejects trailing characters: "12x" gives nullopt, not 12.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

using veq::is_valid_utf8;
using veq::utf8_lossy;

bool is_text_content_type(const HttpResponse& r) {
  const auto values = r.header_values("content-type");
  if (values.empty()) return false;
  const std::string_view v = trim_ws(values.front());
  return v.size() >= 5 && ascii_iequals(v.substr(0, 5), "text/");
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // Not blocking, and only a regular file: a FIFO planted under the name must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A file that is missing, unreadable, not UTF-8 or not parseable counts as no cache at all, so the
// caller falls through to the server.
std::optional<CachedManifest> read_cache_file(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto parsed = parse_cached_manifest(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Failures are ignored: the cache file is only an optimisation.
void write_cache_file(const std::filesystem::path& path, const CachedManifest& m) {
  const std::string text = serialize_cached_manifest(m);
  auto created = TempFile::create_beside(path);
  if (!created) return;
  TempFile temp = std::move(created).value();
  // Each step runs only if the one before succeeded, and the rename comes last. On failure the old
  // cache file stays as it was, and the destructor of temp removes the partial one.
  if (temp.write_all(text.data(), text.size()) && temp.finish()) temp.commit(path);
}

}  // namespace

// The strictest directive wins, whatever the order: no-cache counts as a max-age of 0, and
// repeated max-age values keep the smallest. For "max-age=600, max-age=300" with an age of 100,
// the result is 300 - 100 = 200.
CacheDirectives parse_cache_control(std::string_view cache_control, uint64_t age) {
  std::optional<uint64_t> max_age;
  CacheDirectives out;
  while (true) {
    const size_t comma = cache_control.find(',');
    const std::string_view directive = trim_ws(cache_control.substr(0, comma));
    if (ascii_iequals(directive, "no-cache")) {
      max_age = 0;
    } else if (ascii_iequals(directive, "no-store")) {
      out.no_store = true;
      break;
    } else if (const size_t eq = directive.find('='); eq != std::string_view::npos) {
      if (ascii_iequals(trim_ws(directive.substr(0, eq)), "max-age")) {
        // A malformed or overflowing number becomes 0, which forces a new request rather than a
        // long lifetime.
        const uint64_t v = parse_u64(trim_ws(directive.substr(eq + 1))).value_or(0);
        max_age = max_age ? std::min(*max_age, v) : v;
      }
    }
    if (comma == std::string_view::npos) break;
    cache_control.remove_prefix(comma + 1);
  }
  // The comparison guards the unsigned subtraction: an age above max-age gives 0 instead of a huge
  // lifetime. A missing max-age also gives 0.
  out.max_age = (max_age && *max_age >= age) ? *max_age - age : 0;
  if (out.no_store) out.max_age = 0;
  return out;
}

Expected<SharedManifest> get_manifest(const std::filesystem::path& dir, const SharedManifest& stale,
                                      const std::atomic<bool>* cancel) {
  ManifestMemory& memory = manifest_memory();
  // Taken before the lock, so that a manifest fetched during the wait can be told from an older
  // one.
  const uint64_t t0 = unix_now();
  // Held across the file and network work below: retrievals in one process never overlap.
  std::lock_guard<std::mutex> guard(memory.lock);
  // Read again because the wait may have lasted as long as another caller's download, and
  // freshness must be judged by the present time.
  const uint64_t now = unix_now();

  if (memory.slot) {
    if (!stale && is_fresh(*memory.slot, now)) return memory.slot;
    // Someone else fetched while this call waited for the lock.
    if (stale && memory.slot != stale && memory.slot->fetched_at >= t0) return memory.slot;
  }

  const std::filesystem::path cache_path = dir / kCacheFileName;
  // Read even when the caller passes `stale`: the copy is then not returned as it is, but its etag
  // and manifest still serve the conditional request.
  std::optional<CachedManifest> file_copy = read_cache_file(cache_path);
  if (!stale && file_copy && is_fresh(*file_copy, now)) {
    memory.slot = std::make_shared<const CachedManifest>(std::move(*file_copy));
    return memory.slot;
  }

  HttpGet get;
  get.url = base_url() + "manifest.json";
  get.headers.push_back(HttpHeader{"user-agent", user_agent()});
  if (file_copy && file_copy->etag) get.headers.push_back(HttpHeader{"if-none-match", *file_copy->etag});
  get.total_timeout = kManifestTimeout;
  get.body_limit = kMaxManifestBytes;
  get.cancel = cancel;
  auto response = http_get(get);
  // Returning here leaves the slot and the cache file untouched.
  if (!response) return DownloadError::manifest_download(std::move(response).error().text);
  HttpResponse& r = response.value();

  std::string cache_control;
  // Repeated headers are joined with commas so that they parse as one list; a value with control
  // or non-ASCII bytes is dropped alone.
  for (std::string_view v : r.header_values("cache-control")) {
    if (!is_visible_ascii(v)) continue;
    if (!cache_control.empty()) cache_control.push_back(',');
    cache_control.append(v);
  }
  uint64_t age = 0;
  if (const auto ages = r.header_values("age"); !ages.empty() && is_visible_ascii(ages.front())) {
    age = parse_u64(trim_ws(ages.front())).value_or(0);
  }
  std::optional<std::string> new_etag;
  if (const auto tags = r.header_values("etag"); !tags.empty() && is_visible_ascii(tags.front())) {
    new_etag = std::string(tags.front());
  }

  CachedManifest fresh;
  // The lifetime counts from the arrival of the headers, not from the end of the body.
  fresh.fetched_at = r.headers_at;
  if (r.status == 304) {
    if (!file_copy) return DownloadError::manifest_download("Server reported the manifest unchanged without being asked");
    // A 304 carries no manifest, so the file's copy is reused under the new fetch time and
    // lifetime. Its old etag is kept unless the server sent another.
    fresh.manifest = std::move(file_copy->manifest);
    fresh.etag = new_etag ? std::move(new_etag) : std::move(file_copy->etag);
  } else {
    std::string text;
    // A text type is decoded leniently, with bad sequences replaced; under any other type, invalid
    // UTF-8 is an error.
    if (is_text_content_type(r)) {
      text = utf8_lossy(r.body);
    } else if (is_valid_utf8(r.body)) {
      text = std::move(r.body);
    } else {
      return DownloadError::manifest_download("manifest body from " + get.url + " is not valid UTF-8");
    }
    auto parsed = parse_manifest(text);
    if (!parsed) return DownloadError::manifest_parse(std::move(parsed).error().text);
    fresh.manifest = std::move(parsed).value();
    fresh.etag = std::move(new_etag);
  }

  const CacheDirectives directives = parse_cache_control(cache_control, age);
  fresh.max_age = directives.max_age;

  if (directives.no_store) {
    ::unlink(cache_path.c_str());
  } else {
    write_cache_file(cache_path, fresh);
  }
  // Stored even with a max_age of 0: it is then never fresh, but a caller that was waiting with
  // `stale` can still take it by its fetch time.
  memory.slot = std::make_shared<const CachedManifest>(std::move(fresh));
  return memory.slot;
}

namespace testing {

void reset_manifest_memory_for_testing() {
  ManifestMemory& memory = manifest_memory();
  // Waits for a retrieval in progress, which would otherwise fill the slot again after the reset.
  std::lock_guard<std::mutex> guard(memory.lock);
  memory.slot.reset();
}

}  // namespace testing

}  // namespace downloader
