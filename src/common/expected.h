// The one value-or-error type of every subsystem. Each subsystem keeps its own error type E (a code
// enum, or a code with the details its messages need); this only carries it. No exceptions, no heap:
// safe wherever E is.
#pragma once

#include <cassert>
#include <new>
#include <type_traits>
#include <utility>

namespace veq {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // By reference, not by value: a network block is a large value, and a by-value parameter put a
  // second copy of it in the frame of every function returning one.
  Expected(T&& value) : ok_(true) { new (&storage_.value) T(std::move(value)); }
  Expected(const T& value) : ok_(true) { new (&storage_.value) T(value); }
  Expected(E&& error) : ok_(false) { new (&storage_.error) E(std::move(error)); }
  Expected(const E& error) : ok_(false) { new (&storage_.error) E(error); }
  // An error given as something E converts from (one of the alternatives an error type holds). It
  // is an error even when T converts from it too: an Expected of an Expected takes the outer error.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> && std::is_convertible_v<U &&, E>)
  Expected(U&& error) : ok_(false) { new (&storage_.error) E(std::forward<U>(error)); }
  Expected(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                      std::is_nothrow_move_constructible_v<E>)
      : ok_(other.ok_) {
    if (ok_) new (&storage_.value) T(std::move(other.storage_.value));
    else new (&storage_.error) E(std::move(other.storage_.error));
  }
  Expected(const Expected& other)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
      : ok_(other.ok_) {
    if (ok_) new (&storage_.value) T(other.storage_.value);
    else new (&storage_.error) E(other.storage_.error);
  }
  Expected& operator=(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                                 std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_) new (&storage_.value) T(std::move(other.storage_.value));
      else new (&storage_.error) E(std::move(other.storage_.error));
    }
    return *this;
  }
  Expected& operator=(const Expected& other)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
  {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_) new (&storage_.value) T(other.storage_.value);
      else new (&storage_.error) E(other.storage_.error);
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Reading the side that is not held is a caller's bug: debug builds stop there.
  T& value() & {
    assert(ok_ && "value() of a failed Expected");
    return storage_.value;
  }
  const T& value() const& {
    assert(ok_ && "value() of a failed Expected");
    return storage_.value;
  }
  T&& value() && {
    assert(ok_ && "value() of a failed Expected");
    return std::move(storage_.value);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const& {
    assert(!ok_ && "error() of a successful Expected");
    return storage_.error;
  }
  E&& error() && {
    assert(!ok_ && "error() of a successful Expected");
    return std::move(storage_.error);
  }

 private:
  void destroy() {
    if (ok_) storage_.value.~T();
    else storage_.error.~E();
  }
  union Storage {
    Storage() {}
    ~Storage() {}
    T value;
    E error;
  } storage_;
  bool ok_;
};

// Success with no value, or an error: the status of an operation that fills its outputs in place.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  Expected(E&& error) : ok_(false) { new (&storage_.error) E(std::move(error)); }
  Expected(const E& error) : ok_(false) { new (&storage_.error) E(error); }
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             std::is_convertible_v<U &&, E>)
  Expected(U&& error) : ok_(false) { new (&storage_.error) E(std::forward<U>(error)); }
  Expected(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<E>) : ok_(other.ok_) {
    if (!ok_) new (&storage_.error) E(std::move(other.storage_.error));
  }
  Expected(const Expected& other)
    requires std::is_copy_constructible_v<E>
      : ok_(other.ok_) {
    if (!ok_) new (&storage_.error) E(other.storage_.error);
  }
  Expected& operator=(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (!ok_) new (&storage_.error) E(std::move(other.storage_.error));
    }
    return *this;
  }
  Expected& operator=(const Expected& other)
    requires std::is_copy_constructible_v<E>
  {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (!ok_) new (&storage_.error) E(other.storage_.error);
    }
    return *this;
  }
  ~Expected() { destroy(); }

  static Expected Ok() { return Expected(); }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& {
    assert(!ok_ && "error() of a successful Expected");
    return storage_.error;
  }
  E&& error() && {
    assert(!ok_ && "error() of a successful Expected");
    return std::move(storage_.error);
  }

 private:
  void destroy() {
    if (!ok_) storage_.error.~E();
  }
  union Storage {
    Storage() {}
    ~Storage() {}
    E error;
  } storage_;
  bool ok_ = true;
};

class Error;  // common/error.h

// The outcome of an operation without a value; Status<> carries the common error type.
template <class E = Error>
using Status = Expected<void, E>;

}  // namespace veq

// Return a failed Expected's error from the enclosing function (whose result has the same error type).
#define VEQ_TRY(expr)                                   \
  do {                                                  \
    auto&& veq_try_r_ = (expr);                         \
    if (!veq_try_r_.ok()) return veq_try_r_.error();    \
  } while (0)

#define VEQ_CONCAT_INNER(a, b) a##b
#define VEQ_CONCAT(a, b) VEQ_CONCAT_INNER(a, b)
// Bind the value of an Expected or return its error: VEQ_ASSIGN(auto t, make());
#define VEQ_ASSIGN(decl, expr) VEQ_ASSIGN_IMPL(VEQ_CONCAT(veq_r_, __LINE__), decl, expr)
#define VEQ_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                     \
  if (!tmp.ok()) return tmp.error();     \
  decl = std::move(tmp).value()
