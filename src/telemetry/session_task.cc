/*
 * Runs one session's exports on the loop thread as a chain of callbacks: a timer starts an export,
 * and its completion sets the next timer, so periodic exports do not overlap. The end signal
 * breaks the chain, sends any batch still held in flight, then a last collection, and finishes.
 * The callbacks hold a shared_ptr to the task, which keeps it and its pipeline alive between
 * steps.
 */
#include "telemetry/session_task.h"

#include "telemetry/sdk_id.h"

namespace telemetry {

SessionTask::SessionTask(EventLoop& loop, TelemetryRuntime& runtime, std::string sdk_version, std::string model_id,
                         uint32_t sdk_id, OtelConfig config, std::optional<TripleReader<OtelSnapshot>> reader,
                         std::shared_ptr<SessionShared> shared)
    : loop_(loop),
      runtime_(runtime),
      sdk_version_(std::move(sdk_version)),
      model_id_(std::move(model_id)),
      sdk_id_(sdk_id),
      config_(std::move(config)),
      reader_(std::move(reader)),
      shared_(std::move(shared)) {}

void SessionTask::start() {
  // Without metrics there is no schedule; the task just waits for its end.
  if (!reader_) return;
  MetricAttributes attrs;
  attrs.session_id = config_.session_id ? *config_.session_id : kUnknownSessionId;
  attrs.sdk_version = sdk_version_ + "-" + SdkId::name(sdk_id_);
  attrs.model_id = model_id_;
  pipeline_ = register_user_metrics(std::move(*reader_), std::move(attrs));
  reader_.reset();
  if (!pipeline_) return;

  period_ = config_.export_interval == std::chrono::nanoseconds::zero()
                ? std::chrono::duration_cast<Clock::duration>(kDefaultExportInterval)
                : std::chrono::duration_cast<Clock::duration>(config_.export_interval);
  // The first export happens at once; the schedule keeps this phase for good.
  deadline_ = Clock::now();
  timer_id_ = loop_.add_timer(deadline_, [self = shared_from_this()] { self->on_deadline(); });
}

void SessionTask::on_deadline() {
  timer_id_ = 0;
  if (ended_) return;
  // If nothing could be sent, the completion has already run and set the next timer by the time 0
  // is stored here.
  transfer_id_ = export_user_metrics(*pipeline_, loop_, [self = shared_from_this()] { self->on_periodic_export_done(); });
}

void SessionTask::on_periodic_export_done() {
  transfer_id_ = 0;
  if (ended_) return;
  // Deadlines already passed fire at once, one after the other, until the schedule has caught up.
  deadline_ += period_;
  timer_id_ = loop_.add_timer(deadline_, [self = shared_from_this()] { self->on_deadline(); });
}

void SessionTask::on_end() {
  if (ended_) return;
  ended_ = true;
  if (timer_id_ != 0) loop_.cancel_timer(timer_id_);
  timer_id_ = 0;
  // An export in progress is abandoned; its batch stays in the in-flight slot.
  if (transfer_id_ != 0) loop_.cancel_transfer(transfer_id_);
  transfer_id_ = 0;
  shared_->processing_allowed.store(false, std::memory_order_release);
  if (!pipeline_) {
    finish();
    return;
  }
  // The slot also holds a batch whose last periodic export failed, so that one gets a second try
  // too.
  std::shared_ptr<const ResourceMetrics> in_flight = std::move(pipeline_->in_flight);
  pipeline_->in_flight.reset();
  if (in_flight) {
    // The result is ignored: the final export follows whether or not this one succeeded.
    export_batch(*pipeline_, loop_, std::move(in_flight), [self = shared_from_this()](bool) { self->final_export(); });
  } else {
    final_export();
  }
}

void SessionTask::final_export() {
  export_user_metrics(*pipeline_, loop_, [self = shared_from_this()] { self->finish(); });
}

void SessionTask::finish() {
  TelemetryRuntime::Pending& pending = runtime_.pending;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    const uint8_t prev = shared_->end_state;
    shared_->end_state = 2;
    // A previous state of 0 means the ending thread has not counted this session yet; it will see
    // 2 and leave the count alone.
    if (prev == 1 && --pending.count == 0) pending.zero.notify_all();
  }
  if (pipeline_) pipeline_->shutdown();
  pipeline_.reset();
}

}  // namespace telemetry
