// The telemetry thread's event loop: a task queue, timers and HTTP transfers on one curl multi handle.
// Everything but post() and stop() is called on the loop's own thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace telemetry {

using Clock = std::chrono::steady_clock;

// One HTTP request owned by the loop while it runs: the easy handle and what it points into.
struct HttpTransfer {
  HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer();

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  // Runs on the loop thread with whether the request got a 2xx answer; not run when cancelled.
  std::function<void(bool ok)> done;
};

class EventLoop {
 public:
  using Task = std::function<void()>;

  // Null when the multi handle cannot be made.
  static std::unique_ptr<EventLoop> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread: runs task on the loop, in posting order.
  void post(Task task);
  // Any thread: makes run() return after the current iteration.
  void stop();

  uint64_t add_timer(Clock::time_point at, Task task);
  void cancel_timer(uint64_t id);
  // Returns 0 when curl refuses the handle; done is then not called.
  uint64_t start_transfer(std::unique_ptr<HttpTransfer> transfer);
  // Drops the request wherever it is; its done is not called.
  void cancel_transfer(uint64_t id);

  void run();
  bool on_loop_thread() const;

 private:
  explicit EventLoop(CURLM* multi) : multi_(multi) {}
  void run_posted();
  void run_due_timers();
  void finish_transfers();
  int poll_timeout_ms() const;

  CURLM* multi_;
  mutable std::mutex queue_mutex_;
  std::deque<Task> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> loop_thread_{0};

  uint64_t next_id_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, Task> timers_;
  std::unordered_map<uint64_t, Clock::time_point> timer_at_;
  std::unordered_map<uint64_t, std::unique_ptr<HttpTransfer>> transfers_;
};

}  // namespace telemetry
