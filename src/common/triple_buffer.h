// Single-producer, single-consumer hand-over of the newest value of a record, without locks,
// allocation or waiting. Three slots: the writer's back slot, the latest published slot (named in
// the shared state byte) and the reader's front slot are always a permutation of {0, 1, 2}.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "common/expected.h"

namespace veq {

namespace triple_detail {

// State byte: bits 0-1 index the latest slot, bit 2 marks a publication the reader has not taken.
inline constexpr uint8_t kIndexMask = 3;
inline constexpr uint8_t kNewData = 4;

template <class T>
struct Shared {
  std::atomic<uint32_t> refs{2};
  std::atomic<uint8_t> state{2};
  T slots[3];
};

template <class T>
void release(Shared<T>* s) {
  if (s != nullptr && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

struct NoCopy {};

}  // namespace triple_detail

template <class T>
class TripleReader;

template <class T>
class TripleWriter {
 public:
  TripleWriter() = default;
  TripleWriter(TripleWriter&& o) noexcept
      : shared_(std::exchange(o.shared_, nullptr)), back_(o.back_), last_(std::move(o.last_)),
        race_hook_(o.race_hook_), race_ctx_(o.race_ctx_) {}
  TripleWriter& operator=(TripleWriter&& o) noexcept {
    if (this != &o) {
      triple_detail::release(shared_);
      shared_ = std::exchange(o.shared_, nullptr);
      back_ = o.back_;
      last_ = std::move(o.last_);
      race_hook_ = o.race_hook_;
      race_ctx_ = o.race_ctx_;
    }
    return *this;
  }
  TripleWriter(const TripleWriter&) = delete;
  TripleWriter& operator=(const TripleWriter&) = delete;
  ~TripleWriter() { triple_detail::release(shared_); }

  // The back slot, for producers that build the value in place.
  T& input() { return shared_->slots[back_]; }

  // Make the back slot the latest value; an untaken older value is dropped.
  void publish() {
    const uint8_t old = shared_->state.exchange(static_cast<uint8_t>(back_ | triple_detail::kNewData),
                                                std::memory_order_acq_rel);
    back_ = old & triple_detail::kIndexMask;
  }

  // Publish delta, folded by merge(last_published, delta) -> T into the previous publication while the
  // reader has not taken it. At most two compare-and-swap attempts: the reader only changes the state
  // while the new-data bit is set, and clears it when it does.
  template <class Merge>
  void publish_merged(const T& delta, Merge&& merge) {
    static_assert(std::is_copy_assignable_v<T>, "merged publication copies values");
    const T accumulated = merge(static_cast<const T&>(last_), delta);
    for (;;) {
      uint8_t s = shared_->state.load(std::memory_order_acquire);
      const bool carry = (s & triple_detail::kNewData) != 0;
      shared_->slots[back_] = carry ? accumulated : delta;
      if (race_hook_ != nullptr) race_hook_(race_ctx_);
      if (shared_->state.compare_exchange_strong(s, static_cast<uint8_t>(back_ | triple_detail::kNewData),
                                                 std::memory_order_acq_rel, std::memory_order_acquire)) {
        back_ = s & triple_detail::kIndexMask;
        last_ = carry ? accumulated : delta;
        return;
      }
    }
  }

  uint8_t back_index() const { return back_; }
  uint8_t state_for_testing() const { return shared_->state.load(std::memory_order_acquire); }
  // Called between the state load and the compare-and-swap of publish_merged.
  void set_race_hook_for_testing(void (*hook)(void*), void* ctx) {
    race_hook_ = hook;
    race_ctx_ = ctx;
  }

 private:
  template <class U>
  friend class TripleBuffer;
  using Last = std::conditional_t<std::is_copy_constructible_v<T>, T, triple_detail::NoCopy>;

  explicit TripleWriter(triple_detail::Shared<T>* s) : shared_(s), back_(0), last_{} {}

  triple_detail::Shared<T>* shared_ = nullptr;
  uint8_t back_ = 0;
  Last last_{};
  void (*race_hook_)(void*) = nullptr;
  void* race_ctx_ = nullptr;
};

template <class T>
class TripleReader {
 public:
  TripleReader() = default;
  TripleReader(TripleReader&& o) noexcept
      : shared_(std::exchange(o.shared_, nullptr)), front_(o.front_), has_value_(o.has_value_) {}
  TripleReader& operator=(TripleReader&& o) noexcept {
    if (this != &o) {
      triple_detail::release(shared_);
      shared_ = std::exchange(o.shared_, nullptr);
      front_ = o.front_;
      has_value_ = o.has_value_;
    }
    return *this;
  }
  TripleReader(const TripleReader&) = delete;
  TripleReader& operator=(const TripleReader&) = delete;
  ~TripleReader() { triple_detail::release(shared_); }

  // The newest value if it was not taken before, else null. Valid until the next reader call.
  const T* take_new() {
    const T* result = nullptr;
    if (has_value_) {
      result = &shared_->slots[front_];
    } else if (shared_->state.load(std::memory_order_acquire) & triple_detail::kNewData) {
      swap_in();
      result = &shared_->slots[front_];
    }
    has_value_ = false;
    return result;
  }

  // The newest value, or the one returned last time, or null when nothing was ever published.
  const T* latest() {
    if (shared_->state.load(std::memory_order_acquire) & triple_detail::kNewData) {
      swap_in();
    } else if (!has_value_) {
      return nullptr;
    }
    has_value_ = true;
    return &shared_->slots[front_];
  }

  uint8_t front_index() const { return front_; }
  uint8_t state_for_testing() const { return shared_->state.load(std::memory_order_acquire); }

 private:
  template <class U>
  friend class TripleBuffer;

  explicit TripleReader(triple_detail::Shared<T>* s) : shared_(s), front_(1), has_value_(false) {}

  // Only the writer sets the new-data bit, so after seeing it the exchange always takes a fresh slot.
  void swap_in() {
    const uint8_t old = shared_->state.exchange(front_, std::memory_order_acq_rel);
    front_ = old & triple_detail::kIndexMask;
  }

  triple_detail::Shared<T>* shared_ = nullptr;
  uint8_t front_ = 1;
  bool has_value_ = false;
};

template <class T>
struct TriplePair {
  TripleWriter<T> writer;
  TripleReader<T> reader;
};

// The shared block of a triple buffer could not be allocated.
struct TripleBufferError {
  const char* message() const { return "cannot allocate a triple buffer"; }
};

template <class T>
class TripleBuffer {
  static_assert(std::atomic<uint8_t>::is_always_lock_free, "the state byte must be lock-free");

 public:
  // All three slots start as copies of initial.
  static Expected<TriplePair<T>, TripleBufferError> create(const T& initial) {
    return create_with([&](T& slot) -> Status<TripleBufferError> {
      slot = initial;
      return {};
    }, [] { return TripleBufferError{}; });
  }

  // Slots are default-constructed, then init(slot) fills each one (for values owning storage); init
  // returns a Status<E>, and out_of_memory() the E for a shared block the heap refused.
  template <class Init, class OutOfMemory>
  static auto create_with(Init&& init, OutOfMemory&& out_of_memory)
      -> Expected<TriplePair<T>, typename std::invoke_result_t<Init&, T&>::error_type> {
    auto* s = new (std::nothrow) triple_detail::Shared<T>();
    if (s == nullptr) return out_of_memory();
    for (T& slot : s->slots) {
      auto st = init(slot);
      if (!st.ok()) {
        delete s;
        return std::move(st).error();
      }
    }
    return TriplePair<T>{TripleWriter<T>(s), TripleReader<T>(s)};
  }
};

}  // namespace veq
