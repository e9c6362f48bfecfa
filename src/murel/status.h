// murel's names for the common error type, and the helpers that build network blocks.
#pragma once

#include <optional>
#include <utility>

#include "common/error.h"

namespace murel {

using veq::Error;
using veq::ErrorKind;
using veq::Result;
using Status = veq::Status<>;

// r as it is, or its error with the message prefixed by what was being built: "name: message".
template <class T>
Result<T> named(const char* name, Result<T> r) {
  if (r.ok()) return r;
  return Error::make(r.error().kind(), "%s: %s", name, r.error().message());
}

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
