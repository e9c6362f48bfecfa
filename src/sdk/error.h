// The binding's error value and the mapping of C return codes to it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "common/expected.h"

namespace sdk {

enum class ErrorKind : uint8_t {
  ParameterOutOfRange,
  NotInitialized,
  AudioConfigUnsupported,
  AudioConfigMismatch,
  ProcessingNotAllowed,
  Internal,
  ModelInvalid,
  ModelVersionUnsupported,
  ModelTypeUnsupported,
  FilePathInvalid,
  FileSystem,
  ModelDataUnaligned,
  ModelDownload,
  Unknown,
};

class SdkError {
 public:
  explicit SdkError(ErrorKind kind) : kind_(kind) {}
  static SdkError model_download(std::string details) {
    SdkError e(ErrorKind::ModelDownload);
    e.details_ = std::move(details);
    return e;
  }
  // This error with what caused it: the message stays the kind's fixed text, the cause goes beside
  // it (the binding adds it to the exception as a note).
  SdkError with_cause(std::string cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }
  static SdkError unknown(int32_t code) {
    SdkError e(ErrorKind::Unknown);
    e.code_ = code;
    return e;
  }

  ErrorKind kind() const { return kind_; }
  // ModelDownload only: the downloader's error text (part of the message).
  const std::string& details() const { return details_; }
  // What caused the error, beyond the kind's fixed text; empty when nothing more is known.
  const std::string& cause() const { return cause_; }
  // Unknown only: the return code.
  int32_t code() const { return code_; }
  // The text the exception carries as its `message`: fixed per kind (callers match on it).
  std::string message() const;
  // The exception class: the kind's name with "Error" appended.
  const char* class_name() const { return class_name(kind_); }
  static const char* class_name(ErrorKind kind);

 private:
  ErrorKind kind_;
  int32_t code_ = 0;
  std::string details_;
  std::string cause_;
};

// A broken invariant of the wrapper; the binding raises its panic exception with this text.
struct Panic {
  std::string message;
};

struct Unit {};

// A failed wrapper call: an SdkError, or a broken invariant.
class Failure {
 public:
  Failure(SdkError error) : v_(std::in_place_index<0>, std::move(error)) {}
  Failure(Panic panic) : v_(std::in_place_index<1>, std::move(panic)) {}

  bool is_panic() const { return v_.index() == 1; }
  const SdkError& error() const { return std::get<0>(v_); }
  const Panic& panic() const { return std::get<1>(v_); }

 private:
  std::variant<SdkError, Panic> v_;
};

// Outcome of a wrapper call: a value, or a failure (an SdkError or a Panic converts to one).
template <class T>
using Outcome = veq::Expected<T, Failure>;

using Status = Outcome<Unit>;

// Text of the broken invariant when the C library reports a null pointer the wrapper never passes.
extern const char kNullPointerPanic[];
// Text of the broken invariant when a call that cannot fail for a valid handle fails.
extern const char kHandleErrorAssertion[];
// A creation call that returned success without writing its handle.
extern const char kNullHandlePanic[];
extern const char kNullCollectorPanic[];
extern const char kNullAnalyzerPanic[];

// 0 is success, 1 a broken invariant, every other code an SdkError.
Status handle_error(uint32_t code);

// handle_error of an initialisation with this rate and block size: a refused configuration carries
// as its cause which value is outside its range, and the range.
Status initialize_error(uint32_t code, uint32_t sample_rate, uint64_t block_size);

// The report of a failed equality assertion of `code` against 0 for a call of `function`.
std::string assert_eq_failure(const char* function, uint32_t code);

// For calls treated as unable to fail: a non-zero code is the equality-assertion panic.
Status expect_success(const char* function, uint32_t code);

// For context creation and the speech queries: code 1 takes the null-pointer path of
// handle_error, any other non-zero code the plain assertion text.
Status expect_ok(uint32_t code);

// expect_success for calls of `function`, as a check for created_handle and queried_value.
inline auto asserted(const char* function) {
  return [function](uint32_t code) { return expect_success(function, code); };
}

// The handle that `create(&handle)` writes, once `check` accepts the call's code; a success that
// writes no handle is the kNullHandlePanic.
template <class Handle, class Check, class Create>
Outcome<Handle*> created_handle(Check check, Create create) {
  Handle* handle = nullptr;
  Status status = check(create(&handle));
  VEQ_TRY(status);
  if (handle == nullptr) return Panic{kNullHandlePanic};
  return handle;
}

// The value that `query(&value)` writes, once `check` accepts the call's code.
template <class T, class Check, class Query>
Outcome<T> queried_value(Check check, Query query) {
  T value{};
  Status status = check(query(&value));
  VEQ_TRY(status);
  return value;
}

}  // namespace sdk
