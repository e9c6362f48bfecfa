// The error value that any subsystem may return: a kind and an optional fixed-size message, no heap
// allocation, so that it is safe on the audio path.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/expected.h"

namespace veq {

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
using Result = Expected<T, Error>;

}  // namespace veq
