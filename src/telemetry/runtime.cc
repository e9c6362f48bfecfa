#include "telemetry/runtime.h"

#include <curl/curl.h>

#include <memory>
#include <new>

#include "telemetry/event_loop.h"

namespace telemetry {

namespace {

constexpr size_t kThreadStackBytes = 2 * 1024 * 1024;

// The start reply: the loop, or the reason there is none. Shared by the starter and the new thread.
struct StartReply {
  std::mutex mutex;
  std::condition_variable ready;
  bool replied = false;
  EventLoop* loop = nullptr;
};

void send_reply(StartReply& reply, EventLoop* loop) {
  std::lock_guard<std::mutex> lock(reply.mutex);
  reply.loop = loop;
  reply.replied = true;
  reply.ready.notify_all();
}

void* run_telemetry_thread(void* arg) {
  std::unique_ptr<std::shared_ptr<StartReply>> owned(static_cast<std::shared_ptr<StartReply>*>(arg));
  std::shared_ptr<StartReply> reply = std::move(*owned);
  owned.reset();
  set_current_thread_name(kTelemetryThreadName);
  // The loop lives as long as the process: the thread is never joined and never stops it.
  EventLoop* loop = EventLoop::create().release();
  send_reply(*reply, loop);
  reply.reset();
  if (loop != nullptr) loop->run();
  return nullptr;
}

}  // namespace

const char* to_string(TelemetryError) { return "Could not spawn telemetry thread"; }
const char* debug_name(TelemetryError) { return "ThreadSpawnFailed"; }

std::string_view os_thread_name(std::string_view name) {
  if (name.size() <= kMaxOsThreadName) return name;
  size_t n = kMaxOsThreadName;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void set_current_thread_name(std::string_view name) {
  char buf[kMaxOsThreadName + 1] = {};
  const std::string_view cut = os_thread_name(name);
  cut.copy(buf, cut.size());
  pthread_setname_np(pthread_self(), buf);
}

TelemetryRuntime& TelemetryRuntime::global() {
  // Never destroyed: the detached thread may touch it while the process exits.
  static TelemetryRuntime* rt = [] {
    auto* runtime = new TelemetryRuntime();
    pthread_atfork(nullptr, nullptr, [] { global().forget_thread_in_child(); });
    return runtime;
  }();
  return *rt;
}

void TelemetryRuntime::forget_thread_in_child() {
  generation.fetch_add(1, std::memory_order_acq_rel);
  // Made anew over the old ones, which are neither read nor destroyed; the old loop is left behind.
  new (&once_) std::once_flag;
  new (&pending) Pending;
  loop_ = nullptr;
  active_sessions.store(0, std::memory_order_relaxed);
}

veq::Result<EventLoop*> TelemetryRuntime::start() {
  std::call_once(once_, [this] { start_once(); });
  if (loop_ == nullptr) return veq::Error::with_code(veq::ErrorKind::Internal, kInternalErrorCode, to_string(error_));
  return loop_;
}

void TelemetryRuntime::start_once() {
  error_ = TelemetryError::ThreadSpawnFailed;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;

  auto reply = std::make_shared<StartReply>();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  auto* arg = new std::shared_ptr<StartReply>(reply);
  pthread_t thread;
  const int rc = spawn_(&thread, &attr, &run_telemetry_thread, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return;
  }
  {
    std::unique_lock<std::mutex> lock(reply->mutex);
    reply->ready.wait(lock, [&] { return reply->replied; });
    loop_ = reply->loop;
  }
  pthread_detach(thread);
  if (loop_ != nullptr) {
    active_sessions.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(pending.mutex);
    pending.count = 0;
  }
}

}  // namespace telemetry
