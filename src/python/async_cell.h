// Thread-based building blocks of the async classes: one-shot channels, an async mutex whose waiters
// are callbacks instead of blocked threads, and the reference-counted cell that holds a C handle
// behind that mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "python/unique_function.h"

namespace veqpy {

// ---- One-shot channel: one value from a sender to a receiver, at most once.

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;         // the sender is gone, with or without sending
  bool receiver_gone = false;
  UniqueFunction<void(std::optional<T>)> on_ready;
};

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  // Closing without a value: the receiver sees the channel closed.
  ~OneShotSender() {
    if (!state_) return;
    std::shared_ptr<OneShotState<T>> state = std::move(state_);
    UniqueFunction<void(std::optional<T>)> callback;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->closed = true;
      state->ready.notify_all();
      if (state->receiver_gone) return;
      callback = std::move(state->on_ready);
    }
    if (callback) callback(std::optional<T>());
  }

  // Delivers `value`; hands it back when the receiver is gone.
  std::optional<T> send(T value) {
    std::shared_ptr<OneShotState<T>> state = std::move(state_);
    UniqueFunction<void(std::optional<T>)> callback;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->closed = true;
      if (state->receiver_gone) return std::optional<T>(std::move(value));
      if (!state->on_ready) {
        state->value.emplace(std::move(value));
        state->ready.notify_all();
        return std::optional<T>();
      }
      callback = std::move(state->on_ready);
    }
    callback(std::optional<T>(std::move(value)));
    return std::optional<T>();
  }

 private:

  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Runs `callback` once with the value, or with nullopt when the sender went away without sending:
  // at once on this thread when that has happened already, else on the sender's thread.
  void on_ready(UniqueFunction<void(std::optional<T>)> callback) {
    std::optional<T> value;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->closed) {
        state_->on_ready = std::move(callback);
        return;
      }
      value = std::move(state_->value);
      state_->value.reset();
    }
    callback(std::move(value));
  }

  // Blocks until the value arrives; nullopt when the channel closed without one.
  std::optional<T> wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->closed; });
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    return value;
  }

 private:
  void drop() {
    if (!state_) return;
    std::shared_ptr<OneShotState<T>> state = std::move(state_);
    UniqueFunction<void(std::optional<T>)> callback;
    std::optional<T> value;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->receiver_gone = true;
      callback = std::move(state->on_ready);
      value = std::move(state->value);
    }
    // Whatever the callback or an unread value owns is released here, outside the lock.
  }

  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto state = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---- Fork generation: 0 in the process that loaded the module, one more in each forked child
// (bumped by the module's after-fork hook, while the child has only the forking thread).

inline std::atomic<uint64_t> g_fork_generation{0};

// ---- Async mutex. A waiter is a callback; it runs on the thread that releases the lock to it, so
// no thread sleeps while an operation waits. Grants must be short and must not wait for anything.

class AsyncMutex {
 public:
  using Grant = UniqueFunction<void()>;

  // Takes the lock: when free, runs `grant` on this thread and returns 0; otherwise queues it and
  // returns a ticket for withdraw().
  uint64_t lock_async(Grant grant) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (locked_) {
        const uint64_t ticket = next_ticket_++;
        waiters_.emplace_back(ticket, std::move(grant));
        return ticket;
      }
      locked_ = true;
      holder_.store(g_fork_generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    grant();
    return 0;
  }

  // True in a forked child when the lock was held (by an operation, or queued for) at the fork: the
  // threads that would release it were not copied, so it is never released here. Reads no lock.
  bool held_before_fork() const {
    const uint64_t holder = holder_.load(std::memory_order_acquire);
    return holder != 0 && holder != g_fork_generation.load(std::memory_order_relaxed) + 1;
  }

  // Removes a queued waiter; false when the lock has already passed to it.
  bool withdraw(uint64_t ticket) {
    Grant dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == ticket) {
        dropped = std::move(it->second);
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Releases the lock, handing it to the oldest waiter if there is one.
  void unlock() {
    Grant next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        holder_.store(0, std::memory_order_release);
        return;
      }
      next = std::move(waiters_.front().second);
      waiters_.pop_front();
    }
    next();
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::atomic<uint64_t> holder_{0};  // the holder's fork generation + 1; 0 while free
  uint64_t next_ticket_ = 1;
  std::deque<std::pair<uint64_t, Grant>> waiters_;
};

// ---- The cell of an async object (ProcessorHandle, VadHandle): a handle state behind an async
// mutex. `State` owns the C handle and destroys it in its destructor, on whichever thread drops the
// last reference to the cell.

template <class State>
class LockedCell {
 public:
  explicit LockedCell(State state) : state_(std::move(state)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  AsyncMutex& mutex() { return mutex_; }
  // Only for the holder of the lock.
  State& locked_state() { return state_; }

 private:
  AsyncMutex mutex_;
  State state_;
};

// A held lock that owns a reference to its cell and may move to another thread.
template <class State>
class OwnedLock {
 public:
  OwnedLock() = default;
  // Adopts a lock already taken on `cell`.
  explicit OwnedLock(std::shared_ptr<LockedCell<State>> cell) : cell_(std::move(cell)) {}
  OwnedLock(OwnedLock&&) noexcept = default;
  OwnedLock& operator=(OwnedLock&& other) noexcept {
    if (this != &other) {
      release();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  ~OwnedLock() { release(); }

  State& operator*() { return cell_->locked_state(); }
  State* operator->() { return &cell_->locked_state(); }
  explicit operator bool() const { return cell_ != nullptr; }

  // Unlocks, then drops the reference (which may destroy the cell and its C handle here).
  void release() {
    if (!cell_) return;
    std::shared_ptr<LockedCell<State>> cell = std::move(cell_);
    cell->mutex().unlock();
  }

 private:
  std::shared_ptr<LockedCell<State>> cell_;
};

// ProcessorAsyncShared / VadAsyncShared: held by the Python object and by every operation in flight;
// the last release drops the cell reference.
template <class State>
struct AsyncShared {
  explicit AsyncShared(std::shared_ptr<LockedCell<State>> c) : cell(std::move(c)) {}
  std::shared_ptr<LockedCell<State>> cell;
};

template <class State>
using SharedRef = std::shared_ptr<AsyncShared<State>>;

template <class State>
SharedRef<State> make_async_shared(State state) {
  return std::make_shared<AsyncShared<State>>(std::make_shared<LockedCell<State>>(std::move(state)));
}

}  // namespace veqpy
