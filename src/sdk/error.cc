/*
 * Turns the C interface's integer codes into the wrapper's Status values and supplies the texts
 * for both kinds of failure. handle_error is the general mapping, and initialize_error adds a
 * cause to one of its cases. expect_success and expect_ok are stricter: they never yield an
 * SdkError, only success or a Panic. An SdkError stores just its kind and a few extras, from which
 * message() and class_name() choose or build the text when asked.
 */
#include "sdk/error.h"

#include "capi/errors.h"
#include "capi/veq.h"
#include "processor/audio_limits.h"

namespace sdk {

// These have external linkage only because the header declares them extern; a namespace-scope
// const array is otherwise private to its source file.
const char kNullPointerPanic[] =
    "The C library reported an unexpected null pointer. This is a bug in the veq_sdk wrapper.";
const char kHandleErrorAssertion[] = "assertion failed: handle_error(error_code).is_ok()";
const char kNullHandlePanic[] = "C library returned success but null pointer";
const char kNullCollectorPanic[] = "C library returned success but null collector pointer";
const char kNullAnalyzerPanic[] = "C library returned success but null analyzer pointer";

const char* SdkError::class_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ParameterOutOfRange: return "ParameterOutOfRangeError";
    case ErrorKind::NotInitialized: return "NotInitializedError";
    case ErrorKind::AudioConfigUnsupported: return "AudioConfigUnsupportedError";
    case ErrorKind::AudioConfigMismatch: return "AudioConfigMismatchError";
    case ErrorKind::ProcessingNotAllowed: return "ProcessingNotAllowedError";
    case ErrorKind::Internal: return "InternalError";
    case ErrorKind::ModelInvalid: return "ModelInvalidError";
    case ErrorKind::ModelVersionUnsupported: return "ModelVersionUnsupportedError";
    case ErrorKind::ModelTypeUnsupported: return "ModelTypeUnsupportedError";
    case ErrorKind::FilePathInvalid: return "FilePathInvalidError";
    case ErrorKind::FileSystem: return "FileSystemError";
    case ErrorKind::ModelDataUnaligned: return "ModelDataUnalignedError";
    case ErrorKind::ModelDownload: return "ModelDownloadError";
    case ErrorKind::Unknown: return "UnknownError";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, a compiler can
  // warn when a new kind lacks a case.
  return "UnknownError";
}

// Only ModelDownload and Unknown add stored data to the text. A cause set by with_cause is left
// out, so matching on the message is unaffected by it.
std::string SdkError::message() const {
  switch (kind_) {
    case ErrorKind::ParameterOutOfRange:
      return "Parameter value is outside the acceptable range. Check documentation for valid values.";
    case ErrorKind::NotInitialized: return "Handle must be initialized before calling this operation.";
    case ErrorKind::AudioConfigUnsupported:
      return "Audio configuration (sample_rate, block_size) is not supported by the model";
    case ErrorKind::AudioConfigMismatch:
      return "Audio block configuration differs from the one provided during initialization";
    case ErrorKind::ProcessingNotAllowed:
      return "Processing is not allowed because the session has been terminated.";
    case ErrorKind::Internal: return "Internal error occurred. Contact support.";
    case ErrorKind::ModelInvalid:
      return "The model file is invalid or corrupted. Verify the file is correct.";
    case ErrorKind::ModelVersionUnsupported: return "The model file version is not compatible with this SDK version.";
    case ErrorKind::ModelTypeUnsupported: return "The model type is not supported by the requested API.";
    case ErrorKind::FilePathInvalid: return "The file path is invalid.";
    case ErrorKind::FileSystem:
      return "The model file cannot be opened due to a filesystem error. Verify that the file exists.";
    case ErrorKind::ModelDataUnaligned: return "The model data is not aligned to 64 bytes.";
    case ErrorKind::ModelDownload: return "Model download error: " + details_;
    case ErrorKind::Unknown: return "Unknown error code: " + std::to_string(code_);
  }
  return {};
}

Status handle_error(uint32_t code) {
  switch (code) {
    case VEQ_SUCCESS: return Unit{};
    case VEQ_NULL_POINTER: return Panic{kNullPointerPanic};
    case VEQ_PARAMETER_OUT_OF_RANGE: return SdkError(ErrorKind::ParameterOutOfRange);
    case VEQ_NOT_INITIALIZED: return SdkError(ErrorKind::NotInitialized);
    case VEQ_AUDIO_CONFIG_UNSUPPORTED: return SdkError(ErrorKind::AudioConfigUnsupported);
    case VEQ_AUDIO_CONFIG_MISMATCH: return SdkError(ErrorKind::AudioConfigMismatch);
    case VEQ_PROCESSING_NOT_ALLOWED: return SdkError(ErrorKind::ProcessingNotAllowed);
    case VEQ_INTERNAL: return SdkError(ErrorKind::Internal);
    // The code alone cannot say what was wrong with the model, so the cause is fetched from capi,
    // for this code only.
    case VEQ_MODEL_INVALID: return SdkError(ErrorKind::ModelInvalid).with_cause(capi::take_model_invalid_cause());
    case VEQ_MODEL_VERSION_UNSUPPORTED: return SdkError(ErrorKind::ModelVersionUnsupported);
    case VEQ_FILE_PATH_INVALID: return SdkError(ErrorKind::FilePathInvalid);
    case VEQ_FILE_SYSTEM: return SdkError(ErrorKind::FileSystem);
    case VEQ_MODEL_DATA_UNALIGNED: return SdkError(ErrorKind::ModelDataUnaligned);
    case VEQ_MODEL_TYPE_UNSUPPORTED: return SdkError(ErrorKind::ModelTypeUnsupported);
    // The cast makes a code above 2147483647 show as negative: 4294967295 becomes -1.
    default: return SdkError::unknown(static_cast<int32_t>(code));
  }
}

// The range checks only explain a refusal that the code already expresses; they do not decide it.
// The first value found out of range becomes the cause, so a bad rate hides a bad block size.
Status initialize_error(uint32_t code, uint32_t sample_rate, uint64_t block_size) {
  if (code != VEQ_AUDIO_CONFIG_UNSUPPORTED) return handle_error(code);
  using processor::kMaxSampleRate;
  using processor::kMinSampleRate;
  const auto refused = [](std::string cause) {
    return SdkError(ErrorKind::AudioConfigUnsupported).with_cause(std::move(cause));
  };
  // Both limits are themselves accepted here. The rate is checked first because the block limit
  // below is computed from it.
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
    return refused("sample rate " + std::to_string(sample_rate) + " Hz is outside " + std::to_string(kMinSampleRate) +
                   "-" + std::to_string(kMaxSampleRate) + " Hz");
  }
  if (block_size > processor::max_block_size(sample_rate)) {
    return refused("block size " + std::to_string(block_size) + " is longer than " +
                   std::to_string(processor::kMaxBlockSeconds) + " s at " + std::to_string(sample_rate) + " Hz");
  }
  // Rate and block size are both within range, so the error goes out with an empty cause.
  return SdkError(ErrorKind::AudioConfigUnsupported);
}

// For code 3 the text ends with "left: 3" and "right: 0" on separate lines; the right side is
// fixed text.
std::string assert_eq_failure(const char* function, uint32_t code) {
  std::string s = "assertion `left == right` failed: `";
  s += function;
  s += "` failed. This is a bug, please open an issue on GitHub for further investigation.\n  left: ";
  s += std::to_string(code);
  s += "\n right: 0";
  return s;
}

Status expect_success(const char* function, uint32_t code) {
  if (code == 0) return Unit{};
  return Panic{assert_eq_failure(function, code)};
}

// A code that handle_error maps to an SdkError, such as VEQ_NOT_INITIALIZED, becomes a Panic here,
// so this check suits only calls whose failure the caller is not meant to handle.
Status expect_ok(uint32_t code) {
  if (code == 0) return Unit{};
  if (code == VEQ_NULL_POINTER) return Panic{kNullPointerPanic};
  return Panic{kHandleErrorAssertion};
}

}  // namespace sdk
