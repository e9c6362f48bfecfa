// The exception classes of the module and the raising of SdkError values and panics.
#pragma once

#include "python/machinery.h"
#include "sdk/error.h"

namespace veqpy {

// The fifteen exported exception classes, in the order the module adds them.
extern LazyType* const kExceptionTypes[];
extern const size_t kExceptionTypeCount;
LazyType& exception_type(sdk::ErrorKind kind);

// An exception ready to be raised: the class and its argument tuple, made where the interpreter
// lock is held and raised later, possibly elsewhere.
class PendingError {
 public:
  PendingError() = default;
  PendingError(PendingError&& other) noexcept;
  PendingError& operator=(PendingError&& other) noexcept;
  ~PendingError();

  // Sets the error on the current thread (interpreter lock held) and empties this value.
  void restore();
  // The exception instance (new reference), or nullptr with an error set.
  PyObject* into_instance();

 private:
  friend PendingError sdk_error_to_pyerr(const sdk::SdkError& error);
  PyObject* type_ = nullptr;
  PyObject* args_ = nullptr;
  std::string panic_;
};

// Builds the pending exception of an SdkError; takes the interpreter lock when this thread lacks it.
PendingError sdk_error_to_pyerr(const sdk::SdkError& error);

// Raise helpers; each sets the error and returns nullptr.
PyObject* raise_sdk_error(const sdk::SdkError& error);
template <class T>
PyObject* raise_failure(const sdk::Outcome<T>& outcome) {
  if (outcome.is_error()) return raise_sdk_error(outcome.error());
  return raise_panic(outcome.panic().message);
}

}  // namespace veqpy
