// The process-wide telemetry thread: started once, then driving every session task until exit.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/error.h"

namespace telemetry {

class EventLoop;

inline constexpr char kTelemetryThreadName[] = "veq-telemetry";
// Linux keeps at most this many bytes of a thread's name.
inline constexpr size_t kMaxOsThreadName = 15;

enum class TelemetryError : uint8_t { ThreadSpawnFailed };
const char* to_string(TelemetryError e);    // "Could not spawn telemetry thread"
const char* debug_name(TelemetryError e);   // "ThreadSpawnFailed"

// The C return code for "internal error", reported when no runtime is available.
inline constexpr int kInternalErrorCode = 7;

// The longest prefix of name that the OS keeps, cut at a UTF-8 boundary.
std::string_view os_thread_name(std::string_view name);
// Sets the calling thread's OS name to os_thread_name(name).
void set_current_thread_name(std::string_view name);

class TelemetryRuntime {
 public:
  using SpawnFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

  // Tests pass a spawn function that fails; the process uses global().
  explicit TelemetryRuntime(SpawnFn spawn = &pthread_create) : spawn_(spawn) {}
  TelemetryRuntime(const TelemetryRuntime&) = delete;
  TelemetryRuntime& operator=(const TelemetryRuntime&) = delete;

  static TelemetryRuntime& global();

  // Starts the thread on the first call; every call returns its loop, or the start error for good.
  veq::Result<EventLoop*> start();

  // Changes in a forked child, whose copy of the thread's loop has no thread: sessions opened
  // before the fork (another generation) end without a word to it.
  std::atomic<uint64_t> generation{0};
  // Sessions opened and not yet ended.
  std::atomic<uint64_t> active_sessions{0};
  // Ended sessions whose task has not finished; waited on by the end of the last live session.
  struct Pending {
    std::mutex mutex;
    uint64_t count = 0;
    std::condition_variable zero;
  } pending;

  // In a forked child (only the forking thread exists): forgets the thread and its loop, which
  // stayed in the parent, so that the next session starts a thread of the child's own. Touches no
  // lock that a vanished thread may have held. global() registers it with pthread_atfork.
  void forget_thread_in_child();

 private:
  void start_once();

  SpawnFn spawn_;
  std::once_flag once_;
  EventLoop* loop_ = nullptr;
  TelemetryError error_ = TelemetryError::ThreadSpawnFailed;
};

}  // namespace telemetry
