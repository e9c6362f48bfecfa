// Helpers of the telemetry tests: scoped environment variables and the loopback OTLP receiver.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Gives the telemetry tests a controlled environment and a real HTTP peer. ScopedEnv records each
// variable before changing it and undoes the changes when it goes, while OtlpReceiver spawns a
// Python process, learns its port from a file and reads the requests it logs as JSON lines. A test
// sets its variables, starts the receiver, checks running(), points the code under test at url()
// and then polls wait_for_requests(). The free functions turn one logged entry into metrics keyed
// by name, with typed access to their values and attributes.
extern char** environ;

namespace telemetry_testing {

// Sets (or, with nullopt, removes) variables for one scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ~ScopedEnv() {
    // Undone back to front because a name set twice has two entries. If A is 1 outside and is set
    // to 2 and then 3, saved_ holds 1 and 2; applying 2 and then 1 ends at the outer value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before apply() runs, since setenv may invalidate the pointer getenv
    // returned. nullopt records "was not set", which differs from an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable that steers the exporter, removed for the scope so that the machine's own settings
// cannot leak into a test.
inline void clear_exporter_env(ScopedEnv& env) {
  for (const char* v : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_EXPORTER_OTLP_TIMEOUT",
                        "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_HEADERS",
                        "OTEL_EXPORTER_OTLP_METRICS_HEADERS", "OTEL_EXPORTER_OTLP_COMPRESSION",
                        "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "OTEL_EXPORTER_OTLP_PROTOCOL",
                        "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE",
                        "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                        "NO_PROXY", "no_proxy", "REQUEST_METHOD", "VEQ_SDK_OTEL_ENABLE",
                        "VEQ_SDK_OTEL_SNR_SPEECH_THRESHOLD"}) {
    // The removals are recorded in the caller's env, so they last as long as that object.
    // Variables a test needs must be set after this call, or they are removed again.
    env.set(v, std::nullopt);
  }
}

struct ReceiverOptions {
  double delay_first_s = 0.0;  // hold the first answer this long
  bool tls = false;            // HTTPS with a self-signed certificate
};

// The Python receiver in its own process; stopped (by its pid) when this object goes.
class OtlpReceiver {
 public:
  OtlpReceiver() : OtlpReceiver(ReceiverOptions{}) {}
  explicit OtlpReceiver(ReceiverOptions opt) {
    // The pid separates test processes running at the same time, and the counter separates
    // receivers within one process.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("veq_otlp_" + std::to_string(getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    const std::string script = std::string(VEQ_SOURCE_DIR) + "/tests/cpp/telemetry/otlp_receiver.py";
    std::vector<std::string> args = {"python3", script, "--port-file", (dir_ / "port").string(), "--out",
                                     (dir_ / "requests.jsonl").string(), "--timeout", "60"};
    if (opt.delay_first_s > 0) {
      args.push_back("--delay-first");
      args.push_back(std::to_string(opt.delay_first_s));
    }
    if (opt.tls) {
      args.push_back("--tls-dir");
      args.push_back(dir_.string());
    }
    // argv holds pointers into the strings of args, so args must not change from here until the
    // spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks python3 up in PATH and returns an error number instead of setting errno.
    // The child gets the current environ, including any ScopedEnv changes in force.
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(dir_ / "port");
      // A missing or still empty file makes the extraction fail and leaves port_ at 0, so the loop
      // tries again every 20 ms for up to 20 s.
      if (f >> port_) break;
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has exited. The
      // child is then reaped, so pid_ is cleared to keep the destructor from signalling a pid that
      // may belong to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~OtlpReceiver() {
    // Also covers a child that started but did not report a port in time. The blocking waitpid
    // reaps it, so it has ended before its directory is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  // Reflects the outcome of the constructor: a child was spawned and its port was read. A later
  // exit of the child is not noticed here.
  bool running() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path = "/v1/metrics") const {
    return std::string(tls_scheme_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Only chooses the scheme that url() builds. ReceiverOptions::tls does not touch this flag, so
  // an HTTPS test sets both.
  void set_tls(bool tls) { tls_scheme_ = tls; }

  // Every complete line written so far (the receiver may be in the middle of the next one).
  std::vector<nlohmann::json> entries() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir_ / "requests.jsonl", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = 0;
    // Stops at the last newline, so an unfinished tail is left for a later call. For "{}\n\n{" the
    // first line is parsed, the blank one is skipped and the final "{" is ignored.
    for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
      if (nl > start) out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    }
    return out;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (auto& e : entries()) {
      if (e.contains("path")) out.push_back(e);
    }
    return out;
  }
  // Waits (bounded) until at least n requests arrived.
  std::vector<nlohmann::json> wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = requests();
      // At the deadline this returns whatever has arrived, possibly fewer than n, so callers must
      // check the size. The log is read at least once, even with a limit of zero.
      if (r.size() >= n || std::chrono::steady_clock::now() >= deadline) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_scheme_ = false;
};

// The data points of one decoded request, by metric name.
struct DecodedMetric {
  std::string kind;  // "gauge" or "sum"
  std::string unit;
  std::string description;
  nlohmann::json point;
};

inline std::map<std::string, DecodedMetric> metrics_of(const nlohmann::json& entry) {
  std::map<std::string, DecodedMetric> out;
  const auto& req = entry.at("request");
  if (!req.contains("resource_metrics")) return out;
  for (const auto& rm : req.at("resource_metrics")) {
    if (!rm.contains("scope_metrics")) continue;
    for (const auto& sm : rm.at("scope_metrics")) {
      for (const auto& m : sm.at("metrics")) {
        DecodedMetric d;
        // Whatever lacks "sum" is taken as a gauge, so a metric of another kind makes the at()
        // call below throw.
        d.kind = m.contains("sum") ? "sum" : "gauge";
        d.unit = m.value("unit", "");
        d.description = m.value("description", "");
        // Keeps the first data point only; an empty list throws.
        d.point = m.at(d.kind).at("data_points").at(0);
        // If a name occurs twice in the request, the later metric replaces the earlier one.
        out[m.at("name").get<std::string>()] = d;
      }
    }
  }
  return out;
}

// as_int travels as a JSON string (64-bit), as_double as a number.
inline int64_t int_value(const DecodedMetric& m) { return std::stoll(m.point.at("as_int").get<std::string>()); }
inline double double_value(const DecodedMetric& m) { return m.point.at("as_double").get<double>(); }

inline std::map<std::string, std::string> attributes_of(const DecodedMetric& m) {
  std::map<std::string, std::string> out;
  for (const auto& kv : m.point.at("attributes")) {
    // Expects string attributes; a value of another type has no "string_value" and throws.
    out[kv.at("key").get<std::string>()] = kv.at("value").at("string_value").get<std::string>();
  }
  return out;
}

}  // namespace telemetry_testing
