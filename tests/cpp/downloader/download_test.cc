/*
 * Runs download_model against a local HTTP server and checks the returned path or error text, the
 * files left in the folder and the requests the server logged. The fixture gives each test its own
 * server and empty folder, points the library's base URL at that server and clears the manifest
 * the library holds in memory. Tests publish routes, call download_model, then often change the
 * routes or files and call it again; resetting the memory copy in between stands for a new
 * process. The request log tells a cached answer from a fetched one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cdn_server.h"
#include "downloader/downloader.h"
#include "downloader/http_client.h"
#include "downloader/manifest.h"
#include "downloader/manifest_cache.h"
#include "downloader/testing_hooks.h"

namespace downloader {
namespace {

using downloader_testing::CdnServer;
using downloader_testing::read_file;
using downloader_testing::sha256_hex;
using downloader_testing::TempDir;
using Response = CdnServer::Response;

constexpr const char* kId = "sefra-l-16khz";

// The strings go through the JSON escaper, so tests can put control characters or backslashes into
// a name. file is the path on the server and filename the name on disk; "v7" is the version key
// the lookup asks for.
std::string manifest_json(const std::string& file, const std::string& filename, const std::string& checksum,
                          const std::string& version_key = "v7", const std::string& id = kId) {
  std::string out = "{\"models\":{";
  append_json_string(out, id);
  out += ":{\"versions\":{";
  append_json_string(out, version_key);
  out += ":{\"file\":";
  append_json_string(out, file);
  out += ",\"filename\":";
  append_json_string(out, filename);
  out += ",\"checksum\":";
  append_json_string(out, checksum);
  out += "}}}}}";
  return out;
}

// Content-Type must stay the first header, because the UTF-8 test replaces it through headers[0].
// An empty cache_control sends no such header.
Response manifest_response(std::string body, const std::string& cache_control, std::optional<std::string> etag = {}) {
  Response r;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  if (!cache_control.empty()) r.headers.push_back({"Cache-Control", cache_control});
  r.etag = std::move(etag);
  return r;
}

Response bytes_response(std::string body, double delay = 0.0) {
  Response r;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  r.delay = delay;
  return r;
}

// location may be a path such as /r1 or a full URL.
Response redirect_to(const std::string& location) {
  Response r;
  r.status = 302;
  r.headers.push_back({"Location", location});
  return r;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order; after sorting, names that start with a dot come
  // before m7.veqmodel, as the expected lists have them.
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    // Proxy settings of the surrounding environment would send the loopback requests elsewhere;
    // set_env keeps the old values for TearDown.
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy"}) {
      set_env(v, std::nullopt);
    }
    testing::set_base_url_for_testing(server_.base_url());
    testing::allow_plain_http_to_loopback_for_testing(true);
    // The manifest in memory outlives a test, so without this the previous test's manifest could
    // answer.
    testing::reset_manifest_memory_for_testing();
  }

  void TearDown() override {
    testing::set_low_speed_limit_for_testing(0, 0);
    // Undone newest first, so that a variable set twice ends at its original value: https_proxy is
    // saved in SetUp with the outer value and again in the proxy test as unset, and the outer
    // value has to be applied last.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) apply_env(it->first, it->second);
    testing::set_base_url_for_testing("");
    testing::allow_plain_http_to_loopback_for_testing(false);
    testing::reset_manifest_memory_for_testing();
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the change, since setenv may invalidate the pointer getenv
    // returned.
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply_env(name, value);
  }
  static void apply_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

  // A model published at "files/m7.veqmodel" under the name m7.veqmodel.
  void publish(const std::string& bytes, const std::string& cache_control = "max-age=300",
               std::optional<std::string> etag = {}) {
    // The checksum comes from the same bytes that are served, so a published model verifies.
    // Calling publish again replaces both routes.
    server_.route("/manifest.json",
                  manifest_response(manifest_json("files/m7.veqmodel", "m7.veqmodel", sha256_hex(bytes)), cache_control,
                                    std::move(etag)));
    server_.route("/files/m7.veqmodel", bytes_response(bytes));
  }

  std::string error_of(const std::filesystem::path& dir, const std::string& id = kId) {
    auto r = download_model(id, dir);
    EXPECT_FALSE(r.ok());
    // error() is reached only for a failed result; an unexpected success returns a text that no
    // expected message equals.
    return r.ok() ? std::string("(no error)") : r.error().message();
  }

  CdnServer server_;
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(DownloadTest, FirstDownloadThenReuseFromMemoryCacheFileAndDisk) {
  const std::string bytes(100000, 'm');
  publish(bytes, "max-age=300", "\"m1\"");
  // Neither folder exists yet; the download has to create both.
  const auto dir = dir_.path() / "nested" / "deeper";

  // Taken before the call, so that fetched_at can be bounded from both sides below.
  const uint64_t before = unix_now();
  auto r = download_model(kId, dir);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), dir / "m7.veqmodel");
  EXPECT_EQ(read_file(r.value()), bytes);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".manifest-cache.json", "m7.veqmodel"}));

  const auto reqs = server_.requests();
  // One manifest and one model request; the counts further down build on these two.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/manifest.json");
  EXPECT_EQ(reqs[0].if_none_match, "-");
  EXPECT_EQ(reqs[1].path, "/files/m7.veqmodel");
  for (const auto& q : reqs) EXPECT_EQ(q.user_agent, "veq-sdk/0.25.1 (Linux; x86_64)");

  auto cached = parse_cached_manifest(read_file(dir / ".manifest-cache.json"));
  ASSERT_TRUE(cached.ok()) << cached.error().text;
  EXPECT_EQ(cached.value().etag, std::optional<std::string>("\"m1\""));
  EXPECT_EQ(cached.value().max_age, 300u);
  EXPECT_GE(cached.value().fetched_at, before);
  EXPECT_LE(cached.value().fetched_at, unix_now());

  // Same process: manifest from memory, model file already verified on disk.
  auto again = download_model(kId, dir);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again.value(), r.value());
  // A fresh process: the fresh cache file answers.
  testing::reset_manifest_memory_for_testing();
  auto third = download_model(kId, dir);
  ASSERT_TRUE(third.ok()) << third.error().message();
  // Still two: neither the second nor the third call reached the server.
  EXPECT_EQ(server_.requests().size(), 2u);

  // Another directory while memory is fresh: its cache file is neither read nor written.
  const auto other = dir_.path() / "other";
  auto fourth = download_model(kId, other);
  ASSERT_TRUE(fourth.ok()) << fourth.error().message();
  EXPECT_EQ(names_in(other), (std::vector<std::string>{"m7.veqmodel"}));
  EXPECT_EQ(server_.count("/manifest.json"), 1u);
  // The second copy had to be downloaded, because the other folder had none to verify.
  EXPECT_EQ(server_.count("/files/m7.veqmodel"), 2u);
}

TEST_F(DownloadTest, StaleManifestIsRevalidatedWithEtag) {
  const std::string bytes = "model";
  // no-cache gives a max_age of 0, so the manifest is stale at once and the second call has to ask
  // the server again.
  publish(bytes, "no-cache", "\"m1\"");
  ASSERT_TRUE(download_model(kId, dir_.path()).ok());
  auto r = download_model(kId, dir_.path());
  ASSERT_TRUE(r.ok()) << r.error().message();

  const auto reqs = server_.requests();
  // Manifest, model, manifest: the model on disk still matches its checksum and is not fetched
  // again.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/manifest.json");
  EXPECT_EQ(reqs[2].if_none_match, "\"m1\"");
  auto cached = parse_cached_manifest(read_file(dir_.path() / ".manifest-cache.json"));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached.value().etag, std::optional<std::string>("\"m1\""));
  EXPECT_EQ(cached.value().max_age, 0u);
  // The revalidated cache file must still hold the models, not just the etag and times.
  ASSERT_EQ(cached.value().manifest.models.count(kId), 1u);
}

// A null etag in the cache file leaves nothing to compare with, so the second request goes out
// without If-None-Match, which the log shows as "-".
TEST_F(DownloadTest, ManifestWithoutEtagIsStoredWithNullAndAskedUnconditionally) {
  publish("model", "no-cache");
  ASSERT_TRUE(download_model(kId, dir_.path()).ok());
  EXPECT_NE(read_file(dir_.path() / ".manifest-cache.json").find("\"etag\":null"), std::string::npos);
  ASSERT_TRUE(download_model(kId, dir_.path()).ok());
  for (const auto& q : server_.requests()) EXPECT_EQ(q.if_none_match, "-");
}

TEST_F(DownloadTest, NotModifiedWithoutCacheFileFails) {
  Response r;
  // The client sends no etag on this first request, so it holds no manifest that a 304 could refer
  // to.
  r.status = 304;
  server_.route("/manifest.json", r);
  EXPECT_EQ(error_of(dir_.path()),
            "Failed to download manifest: Server reported the manifest unchanged without being asked");
}

TEST_F(DownloadTest, NoStoreRemovesCacheFile) {
  const std::string bytes = "model";
  publish(bytes, "max-age=300");
  ASSERT_TRUE(download_model(kId, dir_.path()).ok());
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / ".manifest-cache.json"));
  testing::reset_manifest_memory_for_testing();
  // Make the file copy stale so that the server is asked.
  CachedManifest old = parse_cached_manifest(read_file(dir_.path() / ".manifest-cache.json")).value();
  // With a max age of 300 seconds, a fetch time of 1 expired long ago.
  old.fetched_at = 1;
  downloader_testing::write_file(dir_.path() / ".manifest-cache.json", serialize_cached_manifest(old));
  // no-store has to win over the max-age beside it, and the cache file from the first download
  // must go.
  publish(bytes, "no-store, max-age=300");
  ASSERT_TRUE(download_model(kId, dir_.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".manifest-cache.json"));
}

TEST_F(DownloadTest, ChecksumMismatchLeavesNoFile) {
  server_.route("/manifest.json",
                manifest_response(manifest_json("files/m7.veqmodel", "m7.veqmodel", sha256_hex("other")), "max-age=300"));
  server_.route("/files/m7.veqmodel", bytes_response("tampered"));
  EXPECT_EQ(error_of(dir_.path()), "Checksum mismatch for downloaded model");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".manifest-cache.json"}));
  // One revalidation, no second download of an unchanged entry.
  EXPECT_EQ(server_.count("/manifest.json"), 2u);
  EXPECT_EQ(server_.count("/files/m7.veqmodel"), 1u);

  // A mismatching file already in place is left untouched by a failed download.
  downloader_testing::write_file(dir_.path() / "m7.veqmodel", "old bytes");
  EXPECT_EQ(error_of(dir_.path()), "Checksum mismatch for downloaded model");
  EXPECT_EQ(read_file(dir_.path() / "m7.veqmodel"), "old bytes");
}

TEST_F(DownloadTest, ExistingMismatchingFileIsReplaced) {
  publish("fresh model");
  downloader_testing::write_file(dir_.path() / "m7.veqmodel", "old bytes");
  auto r = download_model(kId, dir_.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(read_file(r.value()), "fresh model");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".manifest-cache.json", "m7.veqmodel"}));
}

TEST_F(DownloadTest, FailedDownloadRetriedOnceWithChangedEntry) {
  const std::string good = "republished model";
  // The first manifest names a.veqmodel, whose bytes do not match the checksum. The revalidation
  // after that failure gets the second manifest, whose changed entry leads to one more download;
  // max-age=300 does not hold the second manifest request back.
  server_.route("/manifest.json",
                std::vector<Response>{
                    manifest_response(manifest_json("files/a.veqmodel", "m7.veqmodel", sha256_hex(good)), "max-age=300"),
                    manifest_response(manifest_json("files/b.veqmodel", "m7.veqmodel", sha256_hex(good)), "max-age=300")});
  server_.route("/files/a.veqmodel", bytes_response("stale bytes"));
  server_.route("/files/b.veqmodel", bytes_response(good));
  auto r = download_model(kId, dir_.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(read_file(r.value()), good);
  EXPECT_EQ(server_.count("/manifest.json"), 2u);
  EXPECT_EQ(server_.count("/files/a.veqmodel"), 1u);
  EXPECT_EQ(server_.count("/files/b.veqmodel"), 1u);
}

TEST_F(DownloadTest, LookupFailuresAfterOneRevalidation) {
  // Versions on both sides of v7 are offered, and neither may stand in for it.
  server_.route("/manifest.json",
                manifest_response("{\"models\":{\"m\":{\"versions\":{"
                                  "\"v6\":{\"file\":\"f6\",\"filename\":\"m6\",\"checksum\":\"00\"},"
                                  "\"v8\":{\"file\":\"f8\",\"filename\":\"m8\",\"checksum\":\"00\"}}}}}",
                                  "max-age=300"));
  struct Case {
    const char* id;
    const char* message;
  } cases[] = {{"nope", "Model `nope` not found in manifest"},
               {"M", "Model `M` not found in manifest"},
               {"m", "Model `m` missing compatible version v7"}};
  // Runs through 2, 3 and 4: the memory copy is reset for each case, but the cache file in d
  // stays.
  size_t expected_requests = 0;
  for (const auto& c : cases) {
    testing::reset_manifest_memory_for_testing();
    EXPECT_EQ(error_of(dir_.path() / "d", c.id), c.message);
    // The first call fetches and revalidates; later ones find a fresh cache file and only revalidate.
    expected_requests += expected_requests == 0 ? 2 : 1;
    EXPECT_EQ(server_.count("/manifest.json"), expected_requests) << c.id;
  }
  EXPECT_EQ(names_in(dir_.path() / "d"), (std::vector<std::string>{".manifest-cache.json"}));
  // The total equals the manifest requests, so no model file was asked for.
  EXPECT_EQ(server_.requests().size(), server_.count("/manifest.json"));
}

TEST_F(DownloadTest, MalformedManifestReportsPosition) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"{\n  \"models\": {\n    \"m\": 1\n  }\n}",
       "Failed to parse manifest: invalid type: integer `1`, expected struct Model at line 3 column 10"},
      {"{\"models\": {}", "Failed to parse manifest: EOF while parsing an object at line 1 column 13"},
      {"{\"models\": {}} trailing", "Failed to parse manifest: trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) {
    server_.route("/manifest.json", manifest_response(c.body, "no-cache"));
    testing::reset_manifest_memory_for_testing();
    EXPECT_EQ(error_of(dir_.path()), c.message);
  }
  // A body that does not parse must not reach the cache file.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".manifest-cache.json"));
}

TEST_F(DownloadTest, ErrorStatusesAreFailures) {
  for (int status : {404, 500, 503}) {
    Response r;
    r.status = status;
    r.body = "nope";
    server_.route("/manifest.json", r);
    testing::reset_manifest_memory_for_testing();
    EXPECT_EQ(error_of(dir_.path()), "Failed to download manifest: HTTP status " + std::to_string(status) + " from " +
                                         server_.base_url() + "manifest.json");
  }
  // Here the manifest is good but its model has no route. The cache file stays although the model
  // download failed.
  server_.route("/manifest.json",
                manifest_response(manifest_json("files/gone.veqmodel", "m7.veqmodel", sha256_hex("x")), "max-age=300"));
  testing::reset_manifest_memory_for_testing();
  EXPECT_EQ(error_of(dir_.path()),
            "Failed to download model file: HTTP status 404 from " + server_.base_url() + "files/gone.veqmodel");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".manifest-cache.json"}));
}

TEST_F(DownloadTest, ManifestFileNamesCannotLeaveTheDirectory) {
  // One level below dir_, so that a file written through ".." would appear in the listing of dir_
  // below.
  const auto dir = dir_.path() / "models";
  server_.route("/files/m7.veqmodel", bytes_response("x"));
  // A parent step, an absolute path, a subfolder, a bare "..", a backslash and an empty name; each
  // must be refused.
  const std::vector<std::string> names = {"../escape.veqmodel", dir_.path().string() + "/abs.veqmodel",
                                         "sub/m.veqmodel", "..", "a\\b", ""};
  for (const std::string& name : names) {
    server_.route("/manifest.json",
                  manifest_response(manifest_json("files/m7.veqmodel", name, sha256_hex("x")), "max-age=300"));
    testing::reset_manifest_memory_for_testing();
    EXPECT_EQ(error_of(dir), "I/O error: model file name `" + name + "` from the manifest is not a plain file name");
  }
  // The name is checked before the model is requested.
  EXPECT_EQ(server_.count("/files/m7.veqmodel"), 0u);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"models"}));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".manifest-cache.json"}));
}

TEST_F(DownloadTest, RedirectsAreFollowedUpToTen) {
  publish("model");
  // Exactly ten redirects: followed.
  server_.route("/manifest.json", redirect_to("/r1"));
  // manifest.json to r1 is the first redirect and r1 to r9 add nine more, which makes ten before
  // r10 answers.
  for (int i = 1; i < 10; ++i) server_.route("/r" + std::to_string(i), redirect_to("/r" + std::to_string(i + 1)));
  server_.route("/r10",
                manifest_response(manifest_json("files/m7.veqmodel", "m7.veqmodel", sha256_hex("model")), "max-age=300"));
  auto r = download_model(kId, dir_.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server_.count("/r10"), 1u);

  // An eleventh is refused.
  server_.route("/loop", redirect_to("/loop"));
  // This redirect is the first; the ten requests for /loop answer with redirects 2 to 11, and the
  // last of them is not followed.
  server_.route("/manifest.json", redirect_to("/loop"));
  testing::reset_manifest_memory_for_testing();
  // The cache file is still fresh and would answer in place of the redirecting server.
  std::filesystem::remove(dir_.path() / ".manifest-cache.json");
  EXPECT_EQ(error_of(dir_.path()),
            "Failed to download manifest: too many redirects (more than 10) from " + server_.base_url() + "manifest.json");
  EXPECT_EQ(server_.count("/loop"), 10u);
}

TEST_F(DownloadTest, PlainHttpOnlyToLoopbackAndOnlyUnderTheTestSwitch) {
  // The switch for plain HTTP covers loopback hosts only, and the rule holds for redirect targets
  // too. The .invalid domain is reserved and never resolves.
  server_.route("/manifest.json", redirect_to("http://example.invalid/manifest.json"));
  EXPECT_EQ(error_of(dir_.path()),
            "Failed to download manifest: refusing http://example.invalid/manifest.json: only https is allowed");

  publish("model");
  testing::allow_plain_http_to_loopback_for_testing(false);
  testing::reset_manifest_memory_for_testing();
  // Compared again after the refusal to show that nothing was sent.
  const size_t before = server_.requests().size();
  EXPECT_EQ(error_of(dir_.path()),
            "Failed to download manifest: refusing " + server_.base_url() + "manifest.json: only https is allowed");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(DownloadTest, ManifestBodyMustBeShorterThanTenMebibytes) {
  const std::string manifest = manifest_json("files/m7.veqmodel", "m7.veqmodel", sha256_hex("model"));
  server_.route("/files/m7.veqmodel", bytes_response("model"));
  const size_t limit = kMaxManifestBytes;
  // The limit is exclusive: 10485759 bytes pass and 10485760 are refused.
  for (size_t size : {limit - 1, limit}) {
    Response r = manifest_response("", "no-cache");
    // Trailing spaces are valid JSON whitespace, so the padding changes the size and not the
    // manifest.
    r.body_file = server_.body_file("big.json", manifest + std::string(size - manifest.size(), ' '));
    server_.route("/manifest.json", r);
    testing::reset_manifest_memory_for_testing();
    auto result = download_model(kId, dir_.path());
    if (size < limit) {
      EXPECT_TRUE(result.ok()) << result.error().message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), "Failed to download manifest: response body from " + server_.base_url() +
                                              "manifest.json reached the limit of 10485760 bytes");
    }
  }
}

TEST_F(DownloadTest, ConcurrentDownloadsOfOneModel) {
  const std::string bytes(300000, 'c');
  server_.route("/manifest.json",
                manifest_response(manifest_json("files/m7.veqmodel", "m7.veqmodel", sha256_hex(bytes)), "max-age=300"));
  // The 0.2 s delay keeps the first transfer open while the other threads arrive.
  server_.route("/files/m7.veqmodel", bytes_response(bytes, 0.2));
  constexpr int kThreads = 8;
  std::vector<std::optional<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = download_model(kId, dir_.path());
      // Each thread fills its own slot, and the assertions wait until after the joins.
      results[i] = r.ok() ? r.value().string() : "error: " + r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, (dir_.path() / "m7.veqmodel").string());
  EXPECT_EQ(read_file(dir_.path() / "m7.veqmodel"), bytes);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".manifest-cache.json", "m7.veqmodel"}));
  // Retrievals are serialised, and all but the first are answered from memory.
  EXPECT_EQ(server_.count("/manifest.json"), 1u);
  // Threads may download side by side, so the number of model requests is not fixed; what must
  // hold is one complete file and no temporary files beside it.
  EXPECT_GE(server_.count("/files/m7.veqmodel"), 1u);
}

TEST_F(DownloadTest, ProxyFromEnvironmentAndNoProxy) {
  publish("model");
  // Nothing listens on the discard port of the loopback address: every proxied request fails at once.
  set_env("https_proxy", "http://127.0.0.1:1");
  // The test URL is plain http, so https_proxy must be passed over and the error must name port 9
  // from ALL_PROXY, not port 1.
  set_env("ALL_PROXY", "http://127.0.0.1:9");
  const std::string e = error_of(dir_.path());
  // rfind at position 0 works as a prefix test; the text after the prefix is left open.
  EXPECT_EQ(e.rfind("Failed to download manifest: request to " + server_.base_url() + "manifest.json failed: ", 0), 0u)
      << e;
  EXPECT_NE(e.find("127.0.0.1 port 9"), std::string::npos) << e;
  EXPECT_EQ(server_.requests().size(), 0u);

  // The proxy settings are still in place, so success shows that NO_PROXY bypasses them for this
  // host.
  set_env("NO_PROXY", "127.0.0.1");
  auto r = download_model(kId, dir_.path());
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(DownloadTest, CachedEtagThatIsNoHeaderValueFailsBeforeSending) {
  publish("model");
  CachedManifest old;
  old.fetched_at = 1;
  // Sent as it is, the line break would end the header and start a second one, so the request has
  // to fail before it leaves.
  old.etag = "\"a\r\nx-injected: 1\"";
  downloader_testing::write_file(dir_.path() / ".manifest-cache.json", serialize_cached_manifest(old));
  EXPECT_EQ(error_of(dir_.path()), "Failed to download manifest: invalid value for request header `if-none-match`");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(DownloadTest, ManifestBodyMustBeUtf8UnlessServedAsText) {
  server_.route("/files/m7.veqmodel", bytes_response("model"));
  // The bytes 0xFF and 0xFE never occur in UTF-8. substr(1) drops the manifest's opening brace, so
  // note joins the same object and the JSON is well formed apart from these bytes.
  const std::string body = "{\"note\":\"\xFF\xFE\"," +
                           manifest_json("files/m7.veqmodel", "m7.veqmodel", sha256_hex("model")).substr(1);
  Response binary = manifest_response("", "no-cache");
  binary.body_file = server_.body_file("binary.json", body);  // the routes file itself must stay UTF-8
  server_.route("/manifest.json", binary);
  EXPECT_EQ(error_of(dir_.path()),
            "Failed to download manifest: manifest body from " + server_.base_url() + "manifest.json is not valid UTF-8");

  Response text = binary;
  // The body stays the same and only the Content-Type changes, from application/json to text with
  // a charset.
  text.headers[0].second = "text/plain; charset=utf-8";
  server_.route("/manifest.json", text);
  testing::reset_manifest_memory_for_testing();
  auto r = download_model(kId, dir_.path());
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(DownloadTest, DirectoryThatIsAFile) {
  const auto file = dir_.path() / "plain";
  downloader_testing::write_file(file, "x");
  // The folder is created before anything is fetched, so the server sees no request; the reason
  // for the failure follows the checked prefix.
  const std::string e = error_of(file);
  EXPECT_EQ(e.rfind("I/O error: cannot create directory " + file.string() + ": ", 0), 0u) << e;
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(DownloadTest, LinksPlantedInTheFolderAreReplacedNeverWrittenThrough) {
  const std::string bytes = "model bytes";
  publish(bytes);
  const auto outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  const auto models = dir_.path() / "models";
  std::filesystem::create_directories(models);
  // In the second case the link already leads to bytes with the right checksum, and it still has
  // to be replaced by a regular file.
  struct Case {
    const char* what;
    std::string victim_bytes;  // what the planted link points to
    std::string planted_as;    // name of the link in the download folder
  } cases[] = {
      {"target links to another file", "precious", "m7.veqmodel"},
      {"target links to a valid copy", bytes, "m7.veqmodel"},
      {"cache file links to another file", "precious cache", ".manifest-cache.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::reset_manifest_memory_for_testing();
    std::filesystem::remove_all(models);
    std::filesystem::create_directories(models);
    const auto victim = outside / "victim";
    downloader_testing::write_file(victim, c.victim_bytes);
    std::filesystem::create_symlink(victim, models / c.planted_as);
    // Links at the names an attacker would guess for temporary files (process id and a counter).
    const auto guessed = outside / "guessed";
    downloader_testing::write_file(guessed, "guessed");
    // Plants 200 links for each of the two names, 400 in all, so that a temporary file opened
    // under such a name would write into guessed.
    for (int n = 0; n < 200; ++n) {
      for (const char* name : {"m7.veqmodel", ".manifest-cache.json"}) {
        std::filesystem::create_symlink(
            guessed, models / (std::string(name) + "." + std::to_string(getpid()) + "." + std::to_string(n) + ".download"));
      }
    }

    auto r = download_model(kId, models);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), models / "m7.veqmodel");
    EXPECT_EQ(read_file(victim), c.victim_bytes);
    EXPECT_EQ(read_file(guessed), "guessed");
    for (const char* name : {"m7.veqmodel", ".manifest-cache.json"}) {
      // symlink_status looks at the entry itself and does not follow a link, so a link left in
      // place fails here.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(models / name))) << name;
    }
    EXPECT_EQ(read_file(models / "m7.veqmodel"), bytes);
    // The two real files plus the 400 planted links: no link was used up and no temporary file is
    // left.
    EXPECT_EQ(names_in(models).size(), 2u + 400u);
  }
}

TEST_F(DownloadTest, FifoAtTheTargetIsReplacedWithoutBlocking) {
  publish("model");
  const auto target = dir_.path() / "m7.veqmodel";
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer, so the download runs on another thread, where
  // the wait can be bounded.
  auto pending = std::async(std::launch::async, [&] { return download_model(kId, dir_.path()); });
  if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Unblock an open() that waits for a writer, so that the test fails instead of hanging.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "the download blocked on the FIFO";
  }
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
  EXPECT_EQ(read_file(target), "model");
}

TEST_F(DownloadTest, ManifestCannotNameTheCacheFileOrATemporaryFile) {
  server_.route("/files/m7.veqmodel", bytes_response("x"));
  // The cache file's own name and two names that end in .download, the ending of temporary files.
  for (const std::string name : {".manifest-cache.json", "m7.veqmodel.download", "other.0123456789abcdef.download"}) {
    server_.route("/manifest.json", manifest_response(manifest_json("files/m7.veqmodel", name, sha256_hex("x")), "max-age=300"));
    testing::reset_manifest_memory_for_testing();
    EXPECT_EQ(error_of(dir_.path()), "I/O error: model file name `" + name + "` from the manifest is reserved");
    // The cache file still holds the manifest, not the model.
    EXPECT_TRUE(parse_cached_manifest(read_file(dir_.path() / ".manifest-cache.json")).ok());
  }
  EXPECT_EQ(server_.count("/files/m7.veqmodel"), 0u);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".manifest-cache.json"}));
}

TEST_F(DownloadTest, ControlCharactersFromTheServerAreEscapedInMessages) {
  // The first string reaches the message through the model's path, the other two through the file
  // name, whose .download ending gets it refused. The bytes C2 9B are the UTF-8 form of the
  // control character U+009B.
  struct Case {
    std::string file, filename, escaped;
  } cases[] = {
      {"files/a\r\nX-Injected: 1", "m7.veqmodel", "files/a\\r\\nX-Injected: 1"},
      {"files/m7.veqmodel", "m\x1b[2J\n.download", "m\\u{1b}[2J\\n.download"},
      {"files/m7.veqmodel", "m\xc2\x9b.download", "m\\u{9b}.download"},
  };
  for (const auto& c : cases) {
    server_.route("/manifest.json", manifest_response(manifest_json(c.file, c.filename, sha256_hex("x")), "max-age=300"));
    testing::reset_manifest_memory_for_testing();
    const std::string e = error_of(dir_.path());
    EXPECT_NE(e.find(c.escaped), std::string::npos) << e;
    // Read as unsigned, so that bytes from 0x80 up are not negative and do not count as below
    // 0x20.
    for (unsigned char ch : e) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << e;
    EXPECT_EQ(e.find("\xc2\x9b"), std::string::npos) << e;
  }
}

TEST_F(DownloadTest, StalledModelServerIsAbandoned) {
  const std::string bytes(100000, 's');
  publish(bytes);
  Response stalled = bytes_response(bytes);
  // The server sends 1000 of the 100000 bytes and then stops, so the transfer has begun when it
  // stalls.
  stalled.stall_after = 1000;
  stalled.stall = 20;  // the server's own bound: far beyond the limit below
  server_.route("/files/m7.veqmodel", stalled);
  // Set so that the client gives up long before the server's 20 seconds are over; TearDown resets
  // it.
  testing::set_low_speed_limit_for_testing(1024, 1);
  const std::string e = error_of(dir_.path());
  EXPECT_EQ(e.rfind("Failed to download model file: request to " + server_.base_url() + "files/m7.veqmodel failed: ", 0),
            0u)
      << e;
  EXPECT_NE(e.find("too slow"), std::string::npos) << e;
  // The partial body went to a temporary file, which is gone.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".manifest-cache.json"}));
}

TEST_F(DownloadTest, CancelStopsATransferInProgress) {
  const std::string bytes(100000, 'c');
  publish(bytes);
  Response stalled = bytes_response(bytes);
  stalled.stall_after = 1000;
  stalled.stall = 20;  // longer than the cancellation may take, shorter than the default low-speed window
  server_.route("/files/m7.veqmodel", stalled);
  // Must live until pending.get() has returned, since the download is given a pointer to it.
  std::atomic<bool> cancel{false};
  auto pending = std::async(std::launch::async, [&] { return download_model(kId, dir_.path(), &cancel); });
  while (server_.count("/files/m7.veqmodel") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Set only after the server has logged the model request, so the cancellation meets the model
  // transfer and not the manifest step.
  cancel.store(true);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("cancelled"), std::string::npos) << r.error().message();
  // A cancelled download is not tried again.
  EXPECT_EQ(server_.count("/files/m7.veqmodel"), 1u);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".manifest-cache.json"}));
}

}  // namespace
}  // namespace downloader
