// ProcessorHandle and VadHandle: the cells of ProcessorAsync and VadAsync, and the six pool jobs
// (initialize, process, terminate session) that run on them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capi/veq.h"
#include "python/bridge.h"
#include "sdk/error.h"
#include "sdk/processor.h"
#include "sdk/vad.h"

namespace veqpy {

struct ProcessorApi {
  using Handle = VeqProcessor;
  static void destroy(Handle* h) { veq_processor_destroy(h); }
  static uint32_t initialize(Handle* h, uint32_t rate, size_t block, bool variable) {
    return veq_processor_initialize(h, rate, block, variable);
  }
  // Through the wrapper: the core refuses the null data pointer of an empty buffer.
  static sdk::Status process(Handle* h, float* audio, size_t count) { return sdk::processor_process(h, audio, count); }
  static uint32_t terminate_session(Handle* h) { return veq_processor_terminate_session(h); }
  static constexpr const char* kTerminateName = "veq_processor_terminate_session";
};

struct VadApi {
  using Handle = VeqVad;
  static void destroy(Handle* h) { veq_vad_destroy(h); }
  static uint32_t initialize(Handle* h, uint32_t rate, size_t block, bool variable) {
    return veq_vad_initialize(h, rate, block, variable);
  }
  static sdk::Status process(Handle* h, float* audio, size_t count) { return sdk::vad_process(h, audio, count); }
  static uint32_t terminate_session(Handle* h) { return veq_vad_terminate_session(h); }
  static constexpr const char* kTerminateName = "veq_vad_terminate_session";
};

// The pair a job works on: the C handle (destroyed with the state) and the initialized flag.
template <class Api>
class HandleState {
 public:
  explicit HandleState(typename Api::Handle* handle) : handle_(handle) {}
  HandleState(HandleState&& other) noexcept : handle_(other.handle_), initialized_(other.initialized_) {
    other.handle_ = nullptr;
  }
  HandleState& operator=(HandleState&&) = delete;
  ~HandleState() {
    if (handle_ != nullptr) Api::destroy(handle_);
  }

  typename Api::Handle* handle() const { return handle_; }
  bool initialized() const { return initialized_; }
  void mark_initialized() { initialized_ = true; }

 private:
  typename Api::Handle* handle_;
  bool initialized_ = false;
};

using ProcessorState = HandleState<ProcessorApi>;
using VadState = HandleState<VadApi>;
using ProcessorHandle = LockedCell<ProcessorState>;
using VadHandle = LockedCell<VadState>;
using ProcessorAsyncShared = SharedRef<ProcessorState>;
using VadAsyncShared = SharedRef<VadState>;

using SampleBuffer = std::vector<float>;

// The Python classes built on these cells.
extern LazyType g_processor_async_type;
extern LazyType g_vad_async_type;

// ---- Jobs: run on a pool worker with the object's lock held; never touch Python.

// Code 0 marks the object initialised; a failure leaves the flag as it was.
template <class Api>
sdk::Status initialize_job(HandleState<Api>& state, uint32_t sample_rate, uint64_t block_size, bool variable) {
  // A refused configuration carries what was refused, as the blocking classes' does.
  sdk::Status status = sdk::initialize_error(
      Api::initialize(state.handle(), sample_rate, static_cast<size_t>(block_size), variable), sample_rate,
      block_size);
  if (status.ok()) state.mark_initialized();
  return status;
}

// NotInitialized without a C call before the first successful initialize; the buffer comes back
// (processed in place for a processor, unchanged for a VAD) on success.
template <class Api>
sdk::Outcome<SampleBuffer> process_job(HandleState<Api>& state, SampleBuffer buffer) {
  if (!state.initialized()) return sdk::SdkError(sdk::ErrorKind::NotInitialized);
  sdk::Status status = Api::process(state.handle(), buffer.data(), buffer.size());
  VEQ_TRY(status);
  return buffer;
}

template <class Api>
sdk::Status terminate_session_job(HandleState<Api>& state) {
  return sdk::expect_success(Api::kTerminateName, Api::terminate_session(state.handle()));
}

// ---- Operations: take the owned lock, post the job, resolve to its reply.

template <class Api>
std::shared_ptr<Operation<sdk::Unit>> initialize_operation(SharedRef<HandleState<Api>> shared, uint32_t sample_rate,
                                                           uint64_t block_size, bool variable) {
  return pool_operation<HandleState<Api>, sdk::Unit>(
      std::move(shared), [sample_rate, block_size, variable](HandleState<Api>& state) {
        return initialize_job(state, sample_rate, block_size, variable);
      });
}

template <class Api>
std::shared_ptr<Operation<SampleBuffer>> process_operation(SharedRef<HandleState<Api>> shared, SampleBuffer buffer) {
  return pool_operation<HandleState<Api>, SampleBuffer>(
      std::move(shared), [buffer = std::move(buffer)](HandleState<Api>& state) mutable {
        return process_job(state, std::move(buffer));
      });
}

template <class Api>
std::shared_ptr<Operation<sdk::Unit>> terminate_session_operation(SharedRef<HandleState<Api>> shared) {
  return pool_operation<HandleState<Api>, sdk::Unit>(
      std::move(shared), [](HandleState<Api>& state) { return terminate_session_job(state); });
}

}  // namespace veqpy
