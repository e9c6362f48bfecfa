// Sessions that never export, for code loaded into another program's process (the audio plugin):
// there no thread may outlive the object that started it (the host unloads the code it runs), and
// no network library may be linked. Linked as object files ahead of the telemetry archive, these
// definitions are the ones the processor's references resolve to, so neither session.cc nor the
// runtime, loop and exporter behind it (libcurl) are pulled in; should anything still need
// session.cc, the duplicate definitions fail the link instead of mixing the two.
#include <cerrno>
#include <memory>

#include "telemetry/session.h"
#include "telemetry/sdk_id.h"

namespace telemetry {

// The runtime the sessions are opened on (the processor names it): never started, so no thread and
// no fork handler. A session end here only reads its generation.
TelemetryRuntime& TelemetryRuntime::global() {
  static TelemetryRuntime runtime([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EPERM; });
  return runtime;
}

void SessionEnd::signal() {
  if (sent_.exchange(true, std::memory_order_acq_rel)) return;
  shared_->processing_allowed.store(false, std::memory_order_release);
}

veq::Result<std::unique_ptr<TelemetrySession>> TelemetrySession::create(std::string_view model_id,
                                                                         std::optional<OtelConfig>,
                                                                         TelemetryRuntime&) {
  std::unique_ptr<TelemetrySession> s(new TelemetrySession());
  // Whatever the caller or the environment asks for: nothing here can export it.
  s->config_ = OtelConfig{};
  s->config_.enable = false;
  s->sdk_version_ = kSdkVersion;
  s->model_id_ = std::string(model_id);
  s->sdk_id_ = SdkId::get();
  s->shared_ = std::make_shared<SessionShared>();
  s->end_ = std::make_unique<SessionEnd>(TelemetryRuntime::global(), s->shared_, nullptr);
  return s;
}

TelemetrySession::~TelemetrySession() {
  if (end_) end_->signal();
}

// Without a metrics writer there is nothing to publish.
void TelemetrySession::publish(const TelemetryStats&, Clock::time_point) {}

}  // namespace telemetry
