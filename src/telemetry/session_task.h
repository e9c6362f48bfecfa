// The task of one session on the telemetry thread: the export schedule, then the final export.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/event_loop.h"
#include "telemetry/otel_config.h"
#include "telemetry/runtime.h"
#include "telemetry/session.h"
#include "telemetry/user_metrics.h"

namespace telemetry {

inline constexpr char kUnknownSessionId[] = "unknown";

// Every member function runs on the loop thread.
class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  SessionTask(EventLoop& loop, TelemetryRuntime& runtime, std::string sdk_version, std::string model_id,
              uint32_t sdk_id, OtelConfig config, std::optional<TripleReader<OtelSnapshot>> reader,
              std::shared_ptr<SessionShared> shared);

  void start();
  // The end signal arrived.
  void on_end();

 private:
  void on_deadline();
  void on_periodic_export_done();
  void final_export();
  void finish();

  EventLoop& loop_;
  TelemetryRuntime& runtime_;
  std::string sdk_version_;
  std::string model_id_;
  uint32_t sdk_id_;
  OtelConfig config_;
  std::optional<TripleReader<OtelSnapshot>> reader_;
  std::shared_ptr<SessionShared> shared_;
  std::unique_ptr<UserMetricsPipeline> pipeline_;

  Clock::duration period_{};
  Clock::time_point deadline_{};
  uint64_t timer_id_ = 0;
  uint64_t transfer_id_ = 0;
  bool ended_ = false;
};

}  // namespace telemetry
