/*
 * Opens a session, merges the statistics of processing calls into a triple buffer and passes the
 * end on to the loop thread. On creation the runtime is started first; with metrics enabled, the
 * buffer's reader goes to the session task and the writer stays here for publishing. The task and
 * the session share an end state, guarded by the runtime's pending mutex, which lets the last
 * session to end wait for unfinished tasks.
 */
#include "telemetry/session.h"

#include <new>

#include "telemetry/sdk_id.h"
#include "telemetry/session_task.h"

namespace telemetry {

void SessionEnd::signal() {
  // A repeated call, such as the destructor's after an explicit end, returns here at once and does
  // not wait.
  if (sent_.exchange(true, std::memory_order_acq_rel)) return;
  if (runtime_->generation.load(std::memory_order_acquire) != generation_) {
    // Its sender would post to a loop whose thread stayed in the parent; it is left unread, and the
    // end takes effect here, as the task would have made it.
    new (&sender_) std::function<void()>(nullptr);
    shared_->processing_allowed.store(false, std::memory_order_release);
    return;
  }
  std::function<void()> sender;
  {
    // Taken out under the lock but called after it is released; the swap also drops the member's
    // hold on the task.
    std::lock_guard<std::mutex> lock(sender_mutex_);
    sender.swap(sender_);
  }
  if (sender) sender();
  TelemetryRuntime::Pending& pending = runtime_->pending;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    // The loop thread may already have finished the task, leaving 2 here; counting it then would
    // leave a pending end that nobody takes off.
    if (shared_->end_state == 0) {
      shared_->end_state = 1;
      ++pending.count;
    }
  }
  // With two live sessions the first end takes the count from 2 to 1 and returns; the second takes
  // it to 0 and waits.
  if (runtime_->active_sessions.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_lock<std::mutex> lock(pending.mutex);
    pending.zero.wait(lock, [&] { return pending.count == 0; });
  }
}

veq::Result<std::unique_ptr<TelemetrySession>> TelemetrySession::create(std::string_view model_id,
                                                                         std::optional<OtelConfig> config,
                                                                         TelemetryRuntime& runtime) {
  std::unique_ptr<TelemetrySession> s(new TelemetrySession());
  s->config_ = config ? std::move(*config) : OtelConfig::from_env();
  s->sdk_version_ = kSdkVersion;
  s->model_id_ = std::string(model_id);
  s->sdk_id_ = SdkId::get();

  // A failure here returns before end_ exists, so the destructor signals nothing and
  // active_sessions stays untouched.
  VEQ_ASSIGN(EventLoop * loop, runtime.start());

  s->shared_ = std::make_shared<SessionShared>();
  std::optional<TripleReader<OtelSnapshot>> reader;
  if (s->config_.enable) {
    auto pair = TripleBuffer<OtelSnapshot>::create(OtelSnapshot{});
    if (!pair.ok()) {
      return veq::Error::with_code(veq::ErrorKind::Internal, kInternalErrorCode, pair.error().message());
    }
    s->writer_.emplace(std::move(pair.value().writer));
    reader.emplace(std::move(pair.value().reader));
  }

  auto task = std::make_shared<SessionTask>(*loop, runtime, s->sdk_version_, s->model_id_, s->sdk_id_, s->config_,
                                            std::move(reader), s->shared_);
  s->end_ = std::make_unique<SessionEnd>(runtime, s->shared_, [loop, task] { loop->post([task] { task->on_end(); }); });
  // Posted before any end signal can be, so the task always starts before it ends.
  loop->post([task] { task->start(); });
  runtime.active_sessions.fetch_add(1, std::memory_order_acq_rel);
  return s;
}

TelemetrySession::~TelemetrySession() {
  if (end_) end_->signal();
}

void TelemetrySession::publish(const TelemetryStats& stats, Clock::time_point now) {
  if (!writer_) return;
  // The core always fills both when the session has metrics; a call without them is dropped.
  if (!stats.started || !stats.metrics) return;
  OtelSnapshot delta = *stats.metrics;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *stats.started).count();
  // A start later than now counts as 0; cast directly, the negative value would become a huge
  // duration.
  const uint64_t elapsed_ns = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  delta.duration_sum_ns = elapsed_ns;
  delta.duration_max_ns = elapsed_ns;
  // 480 frames at 48000 Hz allow 10 ms, so 12 ms counts as one violation. A zero rate has no
  // budget and is skipped.
  if (delta.sample_rate != 0 && elapsed_ns > realtime_budget_ns(delta.frame_size, delta.sample_rate)) {
    delta.realtime_violations = 1;
  }
  delta.processed_ms = stats.processed_ms;
  delta.vad_created = stats.vad_created;
  writer_->publish_merged(delta, merge_snapshots);
}

}  // namespace telemetry
