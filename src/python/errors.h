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
  const sdk::Failure& f = outcome.error();
  if (!f.is_panic()) return raise_sdk_error(f.error());
  return raise_panic(f.panic().message);
}

}  // namespace veqpy
