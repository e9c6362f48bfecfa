// The loopback download server of the downloader tests (cdn_server.py in its own process) and helpers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "downloader/json_reader.h"

// POSIX leaves this declaration to the program; it stands at global scope so that it names the C
// library's variable.
extern char** environ;

namespace downloader_testing {

// Gives 64 lower-case digits, the high half of each byte first: 0xAF becomes "af".
inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// A missing file reads as an empty string, with no error.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream closes on return, so the bytes are there for the next reader. The folder must exist
// already, and a link at p is followed.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("veq_dl_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    // A leftover from an earlier process with the same id would otherwise show up in the tests'
    // folder listings.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Talks to the Python process through files in dir_: routes.json carries the answers to it, port
// and requests.log come back. The constructor waits a limited time for the port, so check
// running() before using base_url().
class CdnServer {
 public:
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> body_file;
    std::optional<std::string> etag;
    double delay = 0.0;
    double stall = 0.0;      // with stall: the body stops after stall_after bytes for this long
    size_t stall_after = 0;
  };
  struct Request {
    std::string path;
    std::string user_agent;
    std::string if_none_match;  // "-" when absent
  };

  CdnServer() {
    // The route file has to exist before the process that is given its path starts.
    write_routes();
    const std::string script = std::string(VEQ_SOURCE_DIR) + "/tests/cpp/downloader/cdn_server.py";
    std::vector<std::string> args = {VEQ_DL_TEST_PYTHON,
                                     script,
                                     "--port-file",
                                     (dir_.path() / "port").string(),
                                     "--routes",
                                     (dir_.path() / "routes.json").string(),
                                     "--log",
                                     (dir_.path() / "requests.log").string(),
                                     "--timeout",
                                     "120"};
    // argv points into the strings of args, so args must not change or go away before the spawn;
    // posix_spawn needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] has to be a path.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(dir_.path() / "port");
      // A port file that is absent or still empty fails this read, and the loop tries again.
      if (f >> port_) break;
      int status = 0;
      // A child that died early is reaped here and its id dropped, so the destructor cannot signal
      // an id that is no longer ours. After a plain timeout pid_ stays set: running() is false
      // because port_ is 0, and the destructor still ends the child.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~CdnServer() {
    if (pid_ > 0) {
      // Waiting after the signal reaps the child and ends it before dir_, destroyed after this
      // body, removes the folder.
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  bool running() const { return pid_ > 0 && port_ > 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void route(const std::string& path, std::vector<Response> responses) {
    routes_.emplace_back(path, std::move(responses));
    write_routes();
  }
  void route(const std::string& path, Response response) { route(path, std::vector<Response>{std::move(response)}); }

  // A file in the server's own folder, for large bodies.
  std::string body_file(const std::string& name, const std::string& bytes) const {
    // Bodies passed this way skip the JSON escaping, so they may hold bytes that are not UTF-8.
    const auto p = dir_.path() / name;
    write_file(p, bytes);
    return p.string();
  }

  // Rereads the log on each call, one line per request with three tab-separated fields. A log that
  // does not exist yet gives an empty list.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream f(dir_.path() / "requests.log");
    std::string line;
    while (std::getline(f, line)) {
      Request r;
      std::istringstream s(line);
      std::getline(s, r.path, '\t');
      std::getline(s, r.user_agent, '\t');
      std::getline(s, r.if_none_match, '\t');
      out.push_back(r);
    }
    return out;
  }
  size_t count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : requests()) n += r.path == path;
    return n;
  }

 private:
  // Rewrites the whole table as one object that maps a path to its array of responses.
  void write_routes() {
    std::string json = "{";
    bool first = true;
    for (const auto& [path, responses] : routes_) {
      if (!first) json += ",";
      first = false;
      downloader::append_json_string(json, path);
      json += ":[";
      for (size_t i = 0; i < responses.size(); ++i) {
        const Response& r = responses[i];
        if (i > 0) json += ",";
        // std::to_string prints a double with six decimals, so a delay of 0.2 is written as
        // 0.200000.
        json += "{\"status\":" + std::to_string(r.status) + ",\"delay\":" + std::to_string(r.delay) +
                ",\"stall\":" + std::to_string(r.stall) + ",\"stall_after\":" + std::to_string(r.stall_after) +
                ",\"headers\":[";
        for (size_t k = 0; k < r.headers.size(); ++k) {
          if (k > 0) json += ",";
          json += "[";
          downloader::append_json_string(json, r.headers[k].first);
          json += ",";
          downloader::append_json_string(json, r.headers[k].second);
          json += "]";
        }
        json += "],\"body\":";
        downloader::append_json_string(json, r.body);
        if (r.body_file) {
          json += ",\"body_file\":";
          downloader::append_json_string(json, *r.body_file);
        }
        if (r.etag) {
          json += ",\"etag\":";
          downloader::append_json_string(json, *r.etag);
        }
        json += "}";
      }
      json += "]";
    }
    json += "}";
    // Later routes of the same path win: the server reads a JSON object, whose last key counts.
    const auto tmp = dir_.path() / "routes.json.tmp";
    // The rename replaces the old file in one step within the same folder, so a reader sees the
    // old table or the new one, never half of it.
    write_file(tmp, json);
    std::filesystem::rename(tmp, dir_.path() / "routes.json");
  }

  TempDir dir_;
  std::vector<std::pair<std::string, std::vector<Response>>> routes_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace downloader_testing
