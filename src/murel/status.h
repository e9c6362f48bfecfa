// Error values of the core: fixed-size, no heap allocation, safe on the audio path.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "common/expected.h"

namespace murel {

enum class ErrorKind : uint8_t {
  Invalid,          // bad argument or configuration
  SliceRange,       // a view or window outside its parent
  Shape,            // shapes that do not fit together
  CapacityOverflow, // a size that does not fit 64-bit arithmetic
  OutOfMemory,      // the process heap refused, or an arena region is full
  Arena,            // an arena failure (see ArenaError)
  Unsupported,      // a configuration this build does not handle
  Internal,         // a broken invariant
};

class Error {
 public:
  static constexpr size_t kMaxMessage = 240;

  Error() : kind_(ErrorKind::Internal), code_(0) { message_[0] = '\0'; }

  // printf-style message; truncated to kMaxMessage - 1 bytes.
  [[gnu::format(printf, 2, 3)]] static Error make(ErrorKind kind, const char* fmt, ...) {
    Error e;
    e.kind_ = kind;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(e.message_, kMaxMessage, fmt, ap);
    va_end(ap);
    return e;
  }
  static Error with_code(ErrorKind kind, int code, const char* message) {
    Error e = make(kind, "%s", message);
    e.code_ = code;
    return e;
  }

  ErrorKind kind() const { return kind_; }
  // Subsystem-specific code (e.g. an ArenaError value); 0 when unused.
  int code() const { return code_; }
  const char* message() const { return message_; }

 private:
  ErrorKind kind_;
  int code_;
  char message_[kMaxMessage];
};

template <class T>
using Result = veq::Expected<T, Error>;

// r as it is, or its error with the message prefixed by what was being built: "name: message".
template <class T>
Result<T> named(const char* name, Result<T> r) {
  if (r.ok()) return r;
  return Error::make(r.error().kind(), "%s: %s", name, r.error().message());
}

using Status = veq::Expected<void, Error>;

}  // namespace murel

// Propagate a failed Status/Result from the enclosing function.
#define MUREL_TRY(expr) VEQ_TRY(expr)
// Bind the value of a Result or propagate its error: MUREL_ASSIGN(auto t, make());
#define MUREL_ASSIGN(decl, expr) VEQ_ASSIGN(decl, expr)

namespace murel {

// Runs `make` (which returns a Result) in a frame of its own and moves the value into `slot`. The
// blocks of a network are large values: built with MUREL_ASSIGN, every block's temporary stays in
// the builder's frame until it returns, and a network's build needed hundreds of KiB of stack.
template <class Slot, class Make>
[[gnu::noinline]] Status build_into(Slot& slot, Make&& make) {
  auto built = make();
  if (!built.ok()) return built.error();
  slot = std::move(built).value();
  return Status::Ok();
}

// Builds a large block in place in an optional member through its T::build, so that no copy of
// it is ever on the stack.
template <class T, class... Args>
Status build_in_place(std::optional<T>& slot, const Args&... args) {
  slot.emplace();
  return T::build(*slot, args...);
}

// A block built by its T::build and returned by value, for callers that hold blocks themselves.
template <class T, class... Args>
Result<T> built(const Args&... args) {
  T block;
  MUREL_TRY(T::build(block, args...));
  return block;
}

}  // namespace murel

// Build a network block into a member: MUREL_BUILD(n.encoder_, Encoder::create(config, params));
#define MUREL_BUILD(slot, expr) MUREL_TRY(::murel::build_into(slot, [&] { return (expr); }))
