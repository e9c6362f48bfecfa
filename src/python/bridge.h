// The async operation bridge: operations on an async object's cell (pool jobs behind its async
// mutex), their delivery to asyncio futures, and their blocking run on the caller's thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "python/async_cell.h"
#include "python/errors.h"
#include "python/pool.h"
#include "python/runtime.h"
#include "python/unique_function.h"
#include "sdk/error.h"

namespace veqpy {

// Text of the exception raised by operations started after shutdown_runtime.
extern const char kRuntimeShutDown[];
// Broken invariant: a pool job ended without replying.
extern const char kReplyDropped[];
// Text of the RuntimeError raised in a forked child by every call on an async object whose
// operation was running (or waiting to run) at the fork.
extern const char kBusyAtFork[];

// ---- Operations: started once; `done` runs exactly once, on any thread, unless cancel() comes
// first. cancel() may race with completion; the caller sorts that out.

template <class T>
class Operation {
 public:
  using Done = UniqueFunction<void(sdk::Outcome<T>)>;
  virtual ~Operation() = default;
  virtual void start(Done done) = 0;
  // Stops waiting: a waiter for the lock withdraws; a posted job runs on, its reply is dropped.
  virtual void cancel() = 0;
  // True when the operation could never start: its object's lock was held at a fork that made this
  // process.
  virtual bool busy_at_fork() const { return false; }
};

// Runs `job` on a pool worker while holding the object's lock: lock (waiting as a queued callback),
// get the pool, post, wait for the reply. The job frees the lock before it replies (the outcome
// owns its data), so whoever sees the reply finds the object free.
template <class State, class T>
class PoolOperation final : public Operation<T>, public std::enable_shared_from_this<PoolOperation<State, T>> {
 public:
  using Job = UniqueFunction<sdk::Outcome<T>(State&)>;
  using Done = typename Operation<T>::Done;

  PoolOperation(SharedRef<State> shared, Job job) : shared_(std::move(shared)), job_(std::move(job)) {}

  void start(Done done) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return;
      done_ = std::move(done);
    }
    auto self = this->shared_from_this();
    const uint64_t ticket = shared_->cell->mutex().lock_async([self] { self->granted(); });
    std::lock_guard<std::mutex> lock(mutex_);
    ticket_ = ticket;
  }

  bool busy_at_fork() const override { return shared_->cell->mutex().held_before_fork(); }

  void cancel() override {
    Done dropped_done;
    std::optional<OneShotReceiver<sdk::Outcome<T>>> dropped_receiver;
    uint64_t ticket = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      dropped_done = std::move(done_);
      dropped_receiver = std::move(receiver_);
      receiver_.reset();
      ticket = ticket_;
    }
    if (ticket != 0) shared_->cell->mutex().withdraw(ticket);
  }

 private:
  void granted() {
    OwnedLock<State> lock(shared_->cell);
    std::unique_lock<std::mutex> guard(mutex_);
    if (cancelled_ || !done_) {
      guard.unlock();
      return;  // the lock goes straight to the next waiter
    }
    std::string error;
    ComputePool* pool = compute_pool(&error);
    if (pool == nullptr) {
      Done done = std::move(done_);
      guard.unlock();
      lock.release();
      done(sdk::Panic{error});
      return;
    }
    auto channel = one_shot<sdk::Outcome<T>>();
    auto self = this->shared_from_this();
    channel.second.on_ready([self](std::optional<sdk::Outcome<T>> reply) { self->replied(std::move(reply)); });
    receiver_.emplace(std::move(channel.second));
    pool->post([lock = std::move(lock), reply = std::move(channel.first), job = std::move(job_)]() mutable {
      std::optional<sdk::Outcome<T>> outcome;
      try {
        outcome.emplace(job(*lock));
      } catch (const std::exception& e) {
        outcome.emplace(sdk::Panic{e.what()});
      } catch (...) {
        outcome.emplace(sdk::Panic{""});
      }
      // Free the object before anyone can see the outcome: code that awaited it may fork at once,
      // and the child must not find the lock still held by a job that has ended.
      lock.release();
      reply.send(std::move(*outcome));
    });
  }

  void replied(std::optional<sdk::Outcome<T>> reply) {
    Done done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_ || !done_) return;
      done = std::move(done_);
    }
    if (!reply) {
      done(sdk::Panic{kReplyDropped});
      return;
    }
    done(std::move(*reply));
  }

  SharedRef<State> shared_;  // the operation's reference
  Job job_;
  std::mutex mutex_;
  bool cancelled_ = false;
  uint64_t ticket_ = 0;
  Done done_;
  std::optional<OneShotReceiver<sdk::Outcome<T>>> receiver_;
};

template <class State, class T>
std::shared_ptr<Operation<T>> pool_operation(SharedRef<State> shared,
                                             UniqueFunction<sdk::Outcome<T>(State&)> job) {
  return std::make_shared<PoolOperation<State, T>>(std::move(shared), std::move(job));
}

// Runs `work` on a blocking thread of the async runtime. A job that throws, or that cannot be
// started, ends without a result: a Panic carrying the reason. `on_cancel`, when given, runs once
// when the operation is cancelled, so that the work can stop early instead of holding its thread
// (and interpreter exit, which waits for the runtime's threads).
template <class T>
class BlockingOperation final : public Operation<T>, public std::enable_shared_from_this<BlockingOperation<T>> {
 public:
  using Done = typename Operation<T>::Done;

  explicit BlockingOperation(UniqueFunction<T()> work, UniqueFunction<void()> on_cancel = nullptr)
      : work_(std::move(work)), on_cancel_(std::move(on_cancel)) {}

  void start(Done done) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return;
      done_ = std::move(done);
    }
    auto self = this->shared_from_this();
    std::shared_ptr<AsyncRuntime> runtime = bridge_runtime();
    if (!runtime || !runtime->spawn_blocking([self] { self->run(); })) {
      finish(sdk::Panic{"the blocking thread could not be started"});
    }
  }

  void cancel() override {
    Done dropped;
    UniqueFunction<void()> on_cancel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
      dropped = std::move(done_);
      on_cancel = std::move(on_cancel_);
    }
    if (on_cancel) on_cancel();
  }

 private:
  void run() {
    std::optional<sdk::Outcome<T>> outcome;
    try {
      outcome.emplace(work_());
    } catch (const std::exception& e) {
      outcome.emplace(sdk::Panic{e.what()});
    } catch (...) {
      outcome.emplace(sdk::Panic{"unknown error"});
    }
    finish(std::move(*outcome));
  }

  void finish(sdk::Outcome<T> outcome) {
    Done done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_ || !done_) return;
      done = std::move(done_);
    }
    done(std::move(outcome));
  }

  UniqueFunction<T()> work_;
  UniqueFunction<void()> on_cancel_;
  std::mutex mutex_;
  bool cancelled_ = false;
  Done done_;
};

// ---- Delivery to asyncio.

// Turns an outcome into the future's value: a new reference, or nullptr with the exception to
// deliver set. Runs on a runtime worker with the interpreter lock held.
template <class T>
using Convert = UniqueFunction<PyObject*(sdk::Outcome<T>&&)>;

// Sets the bridge's panic exception for a broken invariant met by an awaited operation.
PyObject* raise_bridge_panic(const std::string& message);

// Sets the exception of a failed outcome: the SdkError's class, or the bridge's panic exception.
template <class T>
PyObject* raise_operation_failure(const sdk::Outcome<T>& outcome) {
  const sdk::Failure& f = outcome.error();
  if (!f.is_panic()) return raise_sdk_error(f.error());
  return raise_bridge_panic(f.panic().message);
}

class BridgeTask : public std::enable_shared_from_this<BridgeTask> {
 public:
  virtual ~BridgeTask();

 protected:
  // Called once the operation's outcome is stored: schedules its delivery on a runtime worker.
  void completed();
  // First step of completion; false when the task was cancelled (the outcome is then dropped).
  bool begin_completion();

 private:
  friend PyObject* launch_task(const std::shared_ptr<BridgeTask>& task);
  friend void cancel_task(const std::shared_ptr<BridgeTask>& task);
  virtual void start_operation() = 0;
  virtual void cancel_operation() = 0;
  // The value to deliver (new reference) or nullptr with the exception set; interpreter lock held.
  virtual PyObject* convert_outcome() = 0;
  // Drops the operation after delivery, without the interpreter lock: the last reference may
  // destroy a C handle, whose session end can wait for a final export.
  virtual void release_operation() = 0;
  void deliver();
  void cancel();
  void drop_python_refs();

  enum class Stage { Running, Completed, Cancelled };
  std::mutex mutex_;
  Stage stage_ = Stage::Running;
  std::shared_ptr<AsyncRuntime> runtime_;
  PyObject* loop_ = nullptr;
  PyObject* future_ = nullptr;
};

// Registers the task's future with the running event loop of this thread and starts the operation
// on the async runtime. Returns the future, or nullptr with an error set (no running loop: the
// RuntimeError of asyncio.get_running_loop; runtime shut down: RuntimeError kRuntimeShutDown).
PyObject* launch_task(const std::shared_ptr<BridgeTask>& task);

template <class T>
class TypedTask final : public BridgeTask {
 public:
  TypedTask(std::shared_ptr<Operation<T>> op, Convert<T> convert)
      : op_(std::move(op)), convert_(std::move(convert)) {}

 private:
  void start_operation() override {
    std::shared_ptr<Operation<T>> op;
    {
      std::lock_guard<std::mutex> lock(op_mutex_);
      op = op_;
    }
    if (!op) return;
    auto self = std::static_pointer_cast<TypedTask>(shared_from_this());
    op->start([self](sdk::Outcome<T> outcome) {
      if (!self->begin_completion()) return;
      {
        std::lock_guard<std::mutex> lock(self->op_mutex_);
        self->outcome_.emplace(std::move(outcome));
      }
      self->completed();
    });
  }

  void cancel_operation() override {
    std::shared_ptr<Operation<T>> op;
    {
      std::lock_guard<std::mutex> lock(op_mutex_);
      op = std::move(op_);
      op_.reset();
    }
    if (op) op->cancel();
  }

  PyObject* convert_outcome() override {
    std::optional<sdk::Outcome<T>> outcome;
    {
      std::lock_guard<std::mutex> lock(op_mutex_);
      outcome = std::move(outcome_);
      outcome_.reset();
    }
    if (!outcome) return raise_operation_failure(sdk::Outcome<T>(sdk::Panic{""}));
    return convert_(std::move(*outcome));
  }

  void release_operation() override {
    std::shared_ptr<Operation<T>> op;
    std::lock_guard<std::mutex> lock(op_mutex_);
    op = std::move(op_);
    op_.reset();
  }

  std::mutex op_mutex_;
  std::shared_ptr<Operation<T>> op_;
  std::optional<sdk::Outcome<T>> outcome_;
  Convert<T> convert_;
};

// Returns an asyncio future of the calling thread's running loop that resolves to the converted
// outcome of `op` (interpreter lock held; nullptr with an error set when refused).
template <class T>
PyObject* to_awaitable(std::shared_ptr<Operation<T>> op, Convert<T> convert) {
  if (op->busy_at_fork()) {
    PyErr_SetString(PyExc_RuntimeError, kBusyAtFork);
    return nullptr;
  }
  return launch_task(std::make_shared<TypedTask<T>>(std::move(op), std::move(convert)));
}

// ---- Blocking runs on the caller's thread (constructors given a config, get_context). They wait
// with the interpreter lock released, so other threads run meanwhile, and take it back now and
// then to run signal handlers, so Ctrl-C ends the wait (pool jobs and lock grants never need it).

// False with RuntimeError kRuntimeShutDown set once shutdown_runtime has run.
bool runtime_available();

// Runs `op` to its end on this thread; nullopt with an error set when the runtime is shut down or
// a signal handler raised while waiting (the operation is then cancelled: a job already running
// finishes on its worker, its reply dropped).
template <class T>
std::optional<sdk::Outcome<T>> run_blocking(const std::shared_ptr<Operation<T>>& op) {
  if (!runtime_available()) return std::nullopt;
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<sdk::Outcome<T>> outcome;
  };
  auto wait = std::make_shared<Wait>();
  op->start([wait](sdk::Outcome<T> outcome) {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->outcome.emplace(std::move(outcome));
    wait->cv.notify_all();
  });
  if (!wait_checking_signals(wait->mutex, wait->cv, [&] { return wait->outcome.has_value(); })) {
    op->cancel();
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(wait->mutex);
  return std::move(wait->outcome);
}

// Takes the object's lock on this thread, waiting while an operation holds it; false with the
// signal handler's exception set (and the lock not taken) when one raised while waiting.
bool lock_checking_signals(AsyncMutex& mutex);

// Calls `fn(state)` on this thread under the object's lock (context creation), waiting while an
// operation holds it; nullopt with an error set when the runtime is shut down, the lock was held at
// the fork that made this process, or a signal handler raised while waiting.
template <class State, class F>
auto run_blocking_locked(const SharedRef<State>& shared, F&& fn) -> std::optional<decltype(fn(std::declval<State&>()))> {
  if (!runtime_available()) return std::nullopt;
  AsyncMutex& mutex = shared->cell->mutex();
  if (mutex.held_before_fork()) {
    PyErr_SetString(PyExc_RuntimeError, kBusyAtFork);
    return std::nullopt;
  }
  if (!lock_checking_signals(mutex)) return std::nullopt;
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{mutex};
  return fn(shared->cell->locked_state());
}

// ---- The bridge's own panic exception (derived from Exception), registered by its auxiliary module.

PyObject* bridge_panic_type();

}  // namespace veqpy
