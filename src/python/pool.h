// The processing pool: named worker threads fed from one shared first-in, first-out job queue.
// The async classes run their initialize, process and session-end C calls here, never under the
// interpreter lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "python/unique_function.h"

namespace veqpy {

using PoolJob = UniqueFunction<void()>;

inline constexpr char kPoolThreadPrefix[] = "veq-processing-thread-";
inline constexpr size_t kMaxPoolThreads = 65535;
// Roomy for whatever a job runs; the processing path itself needs under 64 KiB (see capi/veq.h).
inline constexpr size_t kPoolThreadStackBytes = 8u << 20;

// Pool size for a VEQ_NUM_THREADS value: an unsigned decimal number above 0 (optional leading "+"),
// else `logical_processors` (at least 1); at most kMaxPoolThreads.
size_t parse_pool_threads(const char* text, size_t logical_processors);
size_t pool_threads_from_env();

class ComputePool {
 public:
  // Appends a job to the queue and returns at once.
  void post(PoolJob job);
  size_t size() const { return names_.size(); }
  // Full thread names by index ("veq-processing-thread-<i>"); the OS keeps only their first 15 bytes.
  const std::vector<std::string>& thread_names() const { return names_; }

  struct State;

 private:
  friend ComputePool* build_compute_pool(size_t threads, std::string* error);
  ComputePool(State* state, std::vector<std::string> names) : state_(state), names_(std::move(names)) {}
  State* state_;
  std::vector<std::string> names_;
};

// The process-wide pool, built with pool_threads_from_env() threads on the first call and never torn
// down. nullptr and "failed to build veq thread pool: <reason>" when a thread cannot be started; the
// next call then tries again. Concurrent first callers wait for one build and share its outcome.
ComputePool* compute_pool(std::string* error);

// In a forked child: the parent's pool threads do not exist there, so the pool is forgotten (left
// behind, never used) and the next operation builds a new one.
void reset_compute_pool_in_child();

// Full name of the pool thread running the caller; empty off the pool.
const std::string& current_pool_thread_name();

}  // namespace veqpy
