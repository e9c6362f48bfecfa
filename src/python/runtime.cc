/*
 * Runs jobs on a small pool of detached threads and keeps the process-wide runtime in two atomic
 * slots. Threads share a State with the runtime: spawn queues a job for the workers,
 * spawn_blocking gives it a thread of its own, and shutdown stops both from taking more. Since
 * threads are detached, shutdown waits on a count of live threads instead of joining them. After a
 * fork the child calls reset_runtime_in_child, which builds new slots and, where one was live, a
 * new pool.
 */
#include "python/runtime.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/utf8.h"

namespace veqpy {

namespace {

// Linux keeps 15 bytes of a thread name; the full name is "veq-sdk-async-runtime".
constexpr char kThreadName[] = "veq-sdk-async-r";

// Allocated once and never freed, so no destructor runs for the slot at process exit while
// detached threads may still be using it.
std::atomic<std::shared_ptr<AsyncRuntime>>& slot() {
  static auto* s = new std::atomic<std::shared_ptr<AsyncRuntime>>();
  return *s;
}

std::atomic<std::shared_ptr<AsyncRuntime>>& bridge_slot() {
  static auto* s = new std::atomic<std::shared_ptr<AsyncRuntime>>();
  return *s;
}

// What the runtime slot holds, kept beside it so that a forked child can learn it without touching
// the slot: -1 nothing yet, 0 a runtime that was shut down, else the live runtime's worker count.
std::atomic<int64_t> g_slot_workers{-1};

}  // namespace

struct AsyncRuntime::State {
  // Guards the queue, `stop` and `live`.
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<std::function<void()>> queue;
  bool stop = false;
  // Counts worker and blocking threads. It is raised before a thread is started, so shutdown
  // cannot miss one that is just starting.
  size_t live = 0;

  void thread_exit() {
    std::lock_guard<std::mutex> lock(mutex);
    --live;
    done.notify_all();
  }
};

namespace {

// Holds its own reference to the state, so a detached worker can finish after the runtime object
// is gone.
void worker_loop(std::shared_ptr<AsyncRuntime::State> state) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->work.wait(lock, [&] { return state->stop || !state->queue.empty(); });
      // Checked before the queue, so a stopped worker leaves even if jobs remain.
      if (state->stop) break;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // Runs without the mutex, so a job may itself call spawn.
    job();
  }
  state->thread_exit();
}

}  // namespace

std::shared_ptr<AsyncRuntime> AsyncRuntime::build(size_t workers, std::string* error) {
  auto state = std::make_shared<State>();
  std::shared_ptr<AsyncRuntime> runtime(new AsyncRuntime(state, workers));
  for (size_t i = 0; i < workers; ++i) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->live;
    }
    try {
      std::thread worker(worker_loop, state);
      pthread_setname_np(worker.native_handle(), kThreadName);
      worker.detach();
    } catch (const std::system_error& e) {
      // Takes back the count for the thread that never started; otherwise the shutdown below would
      // wait out its full limit.
      state->thread_exit();
      *error = e.code().message();
      runtime->shutdown(std::chrono::seconds(10));
      return nullptr;
    }
  }
  return runtime;
}

AsyncRuntime::~AsyncRuntime() { shutdown(std::chrono::milliseconds(0)); }

bool AsyncRuntime::spawn(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->work.notify_one();
  return true;
}

bool AsyncRuntime::spawn_blocking(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop) return false;
    ++state_->live;
  }
  try {
    std::thread blocking(
        [](std::shared_ptr<State> state, std::function<void()> run) {
          run();
          // Destroys the job's captures before the thread is counted out, so they are gone when
          // shutdown sees zero.
          run = nullptr;
          state->thread_exit();
        },
        state_, std::move(job));
    pthread_setname_np(blocking.native_handle(), kThreadName);
    blocking.detach();
  } catch (const std::system_error&) {
    state_->thread_exit();
    return false;
  }
  return true;
}

void AsyncRuntime::shutdown(std::chrono::milliseconds limit) {
  // Outlives the lock scope, so dropped jobs are destroyed after the mutex is free and their
  // destructors may use the runtime.
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stop = true;
    dropped.swap(state_->queue);
    state_->work.notify_all();
    state_->done.wait_for(lock, limit, [&] { return state_->live == 0; });
  }
}

bool AsyncRuntime::is_shut_down() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stop;
}

bool parse_env_count(const char* text, uint64_t* out) {
  if (text == nullptr) return false;
  std::string_view s(text);
  if (!veq::is_valid_utf8(s)) return false;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a
    // further 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

size_t parse_runtime_threads(const char* text) {
  uint64_t value = 0;
  // Unset, malformed, overflowing and zero values all fall back to one thread; "+4" gives 4.
  if (!parse_env_count(text, &value) || value == 0) return 1;
  return static_cast<size_t>(value);
}

size_t runtime_threads_from_env() { return parse_runtime_threads(std::getenv("VEQ_NUM_RUNTIME_THREADS")); }

std::shared_ptr<AsyncRuntime> runtime_slot() { return slot().load(); }

void runtime_slot_store(std::shared_ptr<AsyncRuntime> runtime) {
  // The count is read before the pointer is moved away in the next line.
  g_slot_workers.store(runtime ? static_cast<int64_t>(runtime->worker_count()) : -1);
  slot().store(std::move(runtime));
}

std::shared_ptr<AsyncRuntime> runtime_slot_take() {
  std::shared_ptr<AsyncRuntime> runtime = slot().exchange(nullptr);
  if (runtime) g_slot_workers.store(0);
  return runtime;
}

void bridge_register_runtime(const std::shared_ptr<AsyncRuntime>& runtime) {
  std::shared_ptr<AsyncRuntime> empty;
  // Only the first registration takes effect; later ones find the slot filled and change nothing.
  bridge_slot().compare_exchange_strong(empty, runtime);
}

std::shared_ptr<AsyncRuntime> bridge_runtime() { return bridge_slot().load(); }

void reset_runtime_in_child() {
  // The slots are made anew without reading or releasing what they held: the inherited runtime's
  // destructor would wait for threads that do not exist here, and a lock of its may have been held
  // at the fork. It is left behind, unused.
  const int64_t inherited = g_slot_workers.load();
  new (&slot()) std::atomic<std::shared_ptr<AsyncRuntime>>();
  new (&bridge_slot()) std::atomic<std::shared_ptr<AsyncRuntime>>();
  g_slot_workers.store(-1);
  // Nothing was stored before the fork, so the slots stay empty.
  if (inherited < 0) return;
  std::string error;
  std::shared_ptr<AsyncRuntime> runtime =
      inherited > 0 ? AsyncRuntime::build(static_cast<size_t>(inherited), &error) : nullptr;
  if (runtime) {
    runtime_slot_store(runtime);
  } else {
    // Shut down in the parent, or no thread starts here: a runtime without threads that refuses work.
    runtime = AsyncRuntime::build(0, &error);
    runtime->shutdown(std::chrono::milliseconds(0));
    // The refusing runtime goes only into the bridge slot; the 0 lets a further fork repeat this
    // choice.
    g_slot_workers.store(0);
  }
  bridge_register_runtime(runtime);
}

}  // namespace veqpy
