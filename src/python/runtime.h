// The process-wide async runtime that drives the module's awaitables, and its slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace veqpy {

class AsyncRuntime {
 public:
  // Starts `workers` threads named "veq-sdk-async-runtime" (cut to the OS limit); nullptr and
  // the operating system's error text when a thread cannot be started.
  static std::shared_ptr<AsyncRuntime> build(size_t workers, std::string* error);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues a job for the workers (first in, first out); false once the runtime is shut down.
  bool spawn(std::function<void()> job);
  // Runs a job on a blocking thread started for it; false once shut down or when no thread starts.
  bool spawn_blocking(std::function<void()> job);
  // Stops the workers, drops queued jobs and waits for every runtime thread at most `limit`;
  // threads still running then are abandoned (they keep the state they need alive).
  void shutdown(std::chrono::milliseconds limit);
  bool is_shut_down() const;
  size_t worker_count() const { return workers_; }

  struct State;

 private:
  AsyncRuntime(std::shared_ptr<State> state, size_t workers) : state_(std::move(state)), workers_(workers) {}
  std::shared_ptr<State> state_;
  size_t workers_;
};

// Parses a thread-count variable's text: valid UTF-8, an optional leading "+", then one or more ASCII
// digits and nothing else, fitting 64 bits. False for anything else (null included).
bool parse_env_count(const char* text, uint64_t* out);

// Worker count from VEQ_NUM_RUNTIME_THREADS: an unsigned decimal number (optional leading "+");
// missing, invalid, not valid Unicode, too large for 64 bits, or 0 gives 1.
size_t parse_runtime_threads(const char* text);
size_t runtime_threads_from_env();

// The runtime slot: filled by the first execution of the module, emptied by shutdown_runtime.
std::shared_ptr<AsyncRuntime> runtime_slot();
void runtime_slot_store(std::shared_ptr<AsyncRuntime> runtime);
std::shared_ptr<AsyncRuntime> runtime_slot_take();

// The async bridge's own reference: the first registration wins. After shutdown_runtime the
// runtime it names refuses new work instead of running it.
void bridge_register_runtime(const std::shared_ptr<AsyncRuntime>& runtime);
std::shared_ptr<AsyncRuntime> bridge_runtime();

// In a forked child (interpreter lock held, no other thread): the parent's runtime threads are
// gone, so its runtime is dropped unread and a live one is replaced by a new one of as many
// workers; a shut-down one stays shut down.
void reset_runtime_in_child();

}  // namespace veqpy
