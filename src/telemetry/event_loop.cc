/*
 * Runs posted tasks, due timers and HTTP transfers in turn on one thread, then sleeps in
 * curl_multi_poll until there is work. Other threads reach the loop through the mutex-guarded
 * queue and the atomic stop flag, each followed by a curl wake-up. Timers and transfers have no
 * lock and belong to the loop thread. They share one id counter starting at 1, which leaves 0 free
 * to mean a refused transfer.
 */
#include "telemetry/event_loop.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace telemetry {

namespace {

// Bounds each wait so that a lost wake-up costs at most this much.
constexpr int kMaxPollMs = 1000;

uint64_t thread_token() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace

HttpTransfer::~HttpTransfer() {
  // The easy handle goes first because it still points to the header list; `body`, a member,
  // outlives both calls.
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (headers != nullptr) curl_slist_free_all(headers);
}

std::unique_ptr<EventLoop> EventLoop::create() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  return std::unique_ptr<EventLoop>(new EventLoop(multi));
}

EventLoop::~EventLoop() {
  // Handles must leave the multi handle before clear() destroys them, and the multi handle goes
  // last.
  for (auto& [id, t] : transfers_) curl_multi_remove_handle(multi_, t->easy);
  transfers_.clear();
  curl_multi_cleanup(multi_);
}

void EventLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  curl_multi_wakeup(multi_);
}

void EventLoop::stop() {
  // Tasks still queued when run() sees the flag are destroyed with the loop, not run.
  stop_.store(true, std::memory_order_release);
  curl_multi_wakeup(multi_);
}

bool EventLoop::on_loop_thread() const { return loop_thread_.load(std::memory_order_acquire) == thread_token(); }

uint64_t EventLoop::add_timer(Clock::time_point at, Task task) {
  const uint64_t id = next_id_++;
  // The id in the key keeps equal deadlines distinct and runs them in the order they were added.
  timers_.emplace(std::make_pair(at, id), std::move(task));
  timer_at_.emplace(id, at);
  return id;
}

void EventLoop::cancel_timer(uint64_t id) {
  const auto it = timer_at_.find(id);
  if (it == timer_at_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_at_.erase(it);
}

uint64_t EventLoop::start_transfer(std::unique_ptr<HttpTransfer> transfer) {
  if (transfer == nullptr || transfer->easy == nullptr) return 0;
  const uint64_t id = next_id_++;
  // Storing the id instead of a pointer lets finish_transfers look the transfer up and skip one
  // that has been cancelled.
  curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) return 0;
  transfers_.emplace(id, std::move(transfer));
  return id;
}

void EventLoop::cancel_transfer(uint64_t id) {
  const auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  curl_multi_remove_handle(multi_, it->second->easy);
  transfers_.erase(it);
}

void EventLoop::run_posted() {
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Swapping the queue out lets tasks run without the lock, so they may call post() themselves;
    // what they post waits for the next iteration.
    batch.swap(queue_);
  }
  for (Task& t : batch) t();
}

void EventLoop::run_due_timers() {
  // A timer may add timers already due (a schedule catching up); they run in this pass too.
  for (;;) {
    const auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > Clock::now()) return;
    // Both entries go before the call, since the task may add or cancel timers; cancelling its own
    // id then does nothing.
    Task task = std::move(it->second);
    timer_at_.erase(it->first.second);
    timers_.erase(it);
    task();
  }
}

void EventLoop::finish_transfers() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  // Results are collected first because removing a handle invalidates its CURLMsg, and a `done`
  // callback may cancel other finished transfers.
  std::vector<std::pair<uint64_t, bool>> finished;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    long status = 0;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
    const bool ok = msg->data.result == CURLE_OK && status >= 200 && status < 300;
    finished.emplace_back(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(priv)), ok);
  }
  for (const auto& [id, ok] : finished) {
    const auto it = transfers_.find(id);
    if (it == transfers_.end()) continue;
    std::unique_ptr<HttpTransfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    if (t->done) t->done(ok);
  }
}

int EventLoop::poll_timeout_ms() const {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!queue_.empty()) return 0;
  }
  if (timers_.empty()) return kMaxPollMs;
  const auto wait = timers_.begin()->first.first - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Round up so that a timer is never woken for early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // A wait of 0.2 ms becomes 1, where truncation would give 0 and spin; a wait of 5 s is cut to
  // 1000.
  return static_cast<int>(std::min<int64_t>(ms, kMaxPollMs));
}

void EventLoop::run() {
  loop_thread_.store(thread_token(), std::memory_order_release);
  while (!stop_.load(std::memory_order_acquire)) {
    run_posted();
    run_due_timers();
    finish_transfers();
    // A task, timer or callback may have called stop() in this very iteration.
    if (stop_.load(std::memory_order_acquire)) break;
    curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
  }
  loop_thread_.store(0, std::memory_order_release);
}

}  // namespace telemetry
