// The per-handle telemetry session: statistics in from the audio thread, the end signal out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/triple_buffer.h"
#include "telemetry/otel_config.h"
#include "telemetry/runtime.h"
#include "telemetry/snapshot.h"

namespace telemetry {

using veq::TripleBuffer;
using veq::TripleReader;
using veq::TripleWriter;

inline constexpr char kSdkVersion[] = "0.25.1";

// What the core fills for every processing call.
struct TelemetryStats {
  std::optional<Clock::time_point> started;  // required when the session has metrics
  uint64_t processed_ms = 0;                 // cumulative since creation
  bool vad_created = false;
  // The per-call metrics record; present when the session has metrics. The session fills in the
  // durations, the real-time violation, processed_ms and vad_created.
  std::optional<OtelSnapshot> metrics;
};

// Shared by a session and its task.
struct SessionShared {
  std::atomic<bool> processing_allowed{true};
  // 0 running, 1 ended and counted as pending, 2 task finished; guarded by the runtime's pending mutex.
  uint8_t end_state = 0;
};

// The end signal of one session: sent once, then it wakes the session task.
class SessionEnd {
 public:
  SessionEnd(TelemetryRuntime& runtime, std::shared_ptr<SessionShared> shared, std::function<void()> sender)
      : runtime_(&runtime),
        generation_(runtime.generation.load(std::memory_order_acquire)),
        shared_(std::move(shared)),
        sender_(std::move(sender)) {}

  // Idempotent. When this was the last live session of the process, returns only after the final
  // exports of all ended sessions have finished. A session opened before a fork ends in the child
  // without effect: its task lives on the parent's thread.
  void signal();

 private:
  TelemetryRuntime* runtime_;
  uint64_t generation_;
  std::shared_ptr<SessionShared> shared_;
  std::atomic<bool> sent_{false};
  std::mutex sender_mutex_;
  std::function<void()> sender_;
};

class TelemetrySession {
 public:
  // config: the caller's configuration, or none for OtelConfig::from_env(). Fails with code 7 when
  // the telemetry thread is not available.
  static veq::Result<std::unique_ptr<TelemetrySession>> create(std::string_view model_id,
                                                               std::optional<OtelConfig> config,
                                                               TelemetryRuntime& runtime = TelemetryRuntime::global());
  ~TelemetrySession();
  TelemetrySession(const TelemetrySession&) = delete;
  TelemetrySession& operator=(const TelemetrySession&) = delete;

  // Audio thread, once per processing call: lock-free and allocation-free.
  void publish(const TelemetryStats& stats) { publish(stats, Clock::now()); }
  void publish(const TelemetryStats& stats, Clock::time_point now);

  bool processing_allowed() const { return shared_->processing_allowed.load(std::memory_order_acquire); }
  void signal_end() { end_->signal(); }

  const OtelConfig& config() const { return config_; }
  const std::string& sdk_version() const { return sdk_version_; }
  const std::string& model_id() const { return model_id_; }
  uint32_t sdk_id() const { return sdk_id_; }
  bool has_metrics() const { return writer_.has_value(); }

 private:
  TelemetrySession() = default;

  std::string sdk_version_;
  std::string model_id_;
  uint32_t sdk_id_ = 0;
  OtelConfig config_;
  std::optional<TripleWriter<OtelSnapshot>> writer_;
  std::shared_ptr<SessionShared> shared_;
  std::unique_ptr<SessionEnd> end_;
};

// The real-time budget of one call, in ns: frame_size / sample_rate seconds.
uint64_t realtime_budget_ns(uint64_t frame_size, uint64_t sample_rate);

}  // namespace telemetry
