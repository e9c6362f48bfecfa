// Failures of the processing core's operations; the C interface turns each into a return code.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

namespace processor {

enum class ProcessorError : uint8_t {
  ParameterOutOfRange,
  NotInitialized,
  AudioConfigUnsupported,
  AudioConfigMismatch,
  ProcessingNotAllowed,
  Internal,
  ModelTypeUnsupported,
  SpeakerEmbeddingMissing,
};

class [[nodiscard]] ProcessorStatus {
 public:
  ProcessorStatus() = default;
  ProcessorStatus(ProcessorError e) : ok_(false), error_(e) {}
  bool ok() const { return ok_; }
  ProcessorError error() const { return error_; }

 private:
  bool ok_ = true;
  ProcessorError error_ = ProcessorError::Internal;
};

template <class T>
class [[nodiscard]] ProcessorResult {
 public:
  ProcessorResult(T value) : v_(std::move(value)) {}
  ProcessorResult(ProcessorError e) : v_(e) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  ProcessorError error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ProcessorError> v_;
};

}  // namespace processor
