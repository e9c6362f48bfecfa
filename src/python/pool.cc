/*
 * Runs detached worker threads over one shared queue and keeps the single pool of the process. The
 * first compute_pool call builds the pool outside the cell's mutex, while other callers wait for
 * its outcome; afterwards an atomic load is enough. A posted job wakes one worker, which runs it
 * without holding the queue mutex.
 */
#include "python/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "python/runtime.h"

namespace veqpy {

struct ComputePool::State {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<PoolJob> queue;
  bool stop = false;  // only a failed build stops workers
};

namespace {

// Linux keeps 15 bytes of a thread name.
constexpr size_t kOsThreadNameBytes = 15;

thread_local const std::string* t_pool_thread_name = nullptr;

struct WorkerStart {
  ComputePool::State* state;
  std::string name;
};

void* worker_main(void* arg) {
  // Owns the start record for the life of the thread, which keeps the name behind
  // t_pool_thread_name valid while jobs run.
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  t_pool_thread_name = &start->name;
  ComputePool::State* state = start->state;
  for (;;) {
    PoolJob job;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->work.wait(lock, [&] { return state->stop || !state->queue.empty(); });
      if (state->stop) break;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    job();
  }
  t_pool_thread_name = nullptr;
  return nullptr;
}

struct Cell {
  std::mutex mutex;
  std::condition_variable built;
  bool building = false;
  uint64_t attempts = 0;
  std::string last_error;
  std::atomic<ComputePool*> pool{nullptr};
};

Cell& cell() {
  static Cell* c = new Cell;  // never destroyed: the pool outlives static destruction
  return *c;
}

}  // namespace

ComputePool* build_compute_pool(size_t threads, std::string* error) {
  auto* state = new ComputePool::State;
  std::vector<std::string> names;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kPoolThreadStackBytes);
  int rc = 0;
  for (size_t i = 0; i < threads; ++i) {
    std::string name = kPoolThreadPrefix + std::to_string(i);
    auto* start = new WorkerStart{state, name};
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &worker_main, start);
    if (rc != 0) {
      // No thread took over the record, so it is freed here.
      delete start;
      break;
    }
    // The cut leaves "veq-processing-" of each name, so the OS shows the same text for all
    // workers. Naming comes before the detach, after which the handle may already be invalid.
    pthread_setname_np(thread, name.substr(0, kOsThreadNameBytes).c_str());
    pthread_detach(thread);
    names.push_back(std::move(name));
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    *error = std::string("failed to build veq thread pool: ") + std::strerror(rc);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->stop = true;
    }
    state->work.notify_all();
    // Detached workers still read the state on their way out; it is left to them.
    return nullptr;
  }
  return new ComputePool(state, std::move(names));
}

void ComputePool::post(PoolJob job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.push_back(std::move(job));
  }
  state_->work.notify_one();
}

size_t parse_pool_threads(const char* text, size_t logical_processors) {
  uint64_t value = 0;
  // Unusable text and 0 fall back to the processor count, which may itself be 0 and then becomes
  // 1. A value of 70000 is cut to 65535 below.
  if (!parse_env_count(text, &value) || value == 0) value = std::max<size_t>(logical_processors, 1);
  return static_cast<size_t>(std::min<uint64_t>(value, kMaxPoolThreads));
}

size_t pool_threads_from_env() {
  return parse_pool_threads(std::getenv("VEQ_NUM_THREADS"), std::thread::hardware_concurrency());
}

ComputePool* compute_pool(std::string* error) {
  Cell& c = cell();
  ComputePool* pool = c.pool.load(std::memory_order_acquire);
  if (pool != nullptr) return pool;
  std::unique_lock<std::mutex> lock(c.mutex);
  if (c.building) {
    const uint64_t attempt = c.attempts;
    // A waiter may wake only after yet another build has begun. The changed attempt count still
    // lets it leave with the outcome known by then, instead of waiting again.
    c.built.wait(lock, [&] { return !c.building || c.attempts != attempt; });
    pool = c.pool.load(std::memory_order_acquire);
    if (pool == nullptr) *error = c.last_error;
    return pool;
  }
  // Another thread may have finished a build between the first load and taking the mutex.
  pool = c.pool.load(std::memory_order_acquire);
  if (pool != nullptr) return pool;
  c.building = true;
  lock.unlock();
  std::string build_error;
  pool = build_compute_pool(pool_threads_from_env(), &build_error);
  lock.lock();
  c.building = false;
  ++c.attempts;
  if (pool != nullptr) {
    // Pairs with the acquire loads, so a thread that sees the pointer also sees the finished pool
    // behind it.
    c.pool.store(pool, std::memory_order_release);
  } else {
    c.last_error = build_error;
    *error = std::move(build_error);
  }
  c.built.notify_all();
  return pool;
}

void reset_compute_pool_in_child() {
  // The cell is made anew over the old one, which is neither read nor destroyed: a thread may have
  // held its mutex at the fork. The next operation builds a pool of this process's own.
  new (&cell()) Cell;
}

const std::string& current_pool_thread_name() {
  static const std::string empty;
  return t_pool_thread_name != nullptr ? *t_pool_thread_name : empty;
}

}  // namespace veqpy
