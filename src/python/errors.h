// The exception classes of the module and the raising of SdkError values and panics.
#pragma once

#include "python/machinery.h"
#include "sdk/error.h"

namespace veqpy {

// The fifteen exported exception classes, in the order the module adds them.
extern LazyType* const kExceptionTypes[];
extern const size_t kExceptionTypeCount;
LazyType& exception_type(sdk::ErrorKind kind);

// Raise helpers; each sets the error and returns nullptr.
PyObject* raise_sdk_error(const sdk::SdkError& error);
template <class T>
PyObject* raise_failure(const sdk::Outcome<T>& outcome) {
  if (outcome.is_error()) return raise_sdk_error(outcome.error());
  return raise_panic(outcome.panic().message);
}

}  // namespace veqpy
