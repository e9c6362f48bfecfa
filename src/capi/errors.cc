/*
 * Translates internal errors into C return codes and keeps, per thread, the text explaining an
 * invalid model. A failing call stores the text and returns the code; the caller on the same
 * thread then takes the text, which empties the slot. A cause left by one thread is not seen by
 * another.
 */
#include "capi/errors.h"

#include <cstdio>

namespace capi {

namespace {
// A fixed buffer: setting the cause never allocates or throws inside a noexcept C entry point.
thread_local char t_model_invalid_cause[256];
}  // namespace

void set_model_invalid_cause(const char* cause) noexcept {
  // The text goes through %s so that percent signs in it are kept as they are. Causes longer than
  // 255 bytes are cut, and null is stored as empty.
  std::snprintf(t_model_invalid_cause, sizeof t_model_invalid_cause, "%s", cause != nullptr ? cause : "");
}

std::string take_model_invalid_cause() {
  std::string cause(t_model_invalid_cause);
  t_model_invalid_cause[0] = '\0';
  return cause;
}

uint32_t map_processor_error(ProcessorError e) noexcept {
  switch (e) {
    case ProcessorError::ParameterOutOfRange: return VEQ_PARAMETER_OUT_OF_RANGE;
    case ProcessorError::NotInitialized: return VEQ_NOT_INITIALIZED;
    case ProcessorError::AudioConfigUnsupported: return VEQ_AUDIO_CONFIG_UNSUPPORTED;
    case ProcessorError::AudioConfigMismatch: return VEQ_AUDIO_CONFIG_MISMATCH;
    case ProcessorError::ProcessingNotAllowed: return VEQ_PROCESSING_NOT_ALLOWED;
    case ProcessorError::ModelTypeUnsupported: return VEQ_MODEL_TYPE_UNSUPPORTED;
    case ProcessorError::ModelInvalid: return VEQ_MODEL_INVALID;
    case ProcessorError::Internal:
    case ProcessorError::SpeakerEmbeddingMissing: return VEQ_INTERNAL;
  }
  // No default above, so that -Wswitch names an enumerator added without a code; a value outside
  // the enumeration still gets one.
  return VEQ_INTERNAL;
}

uint32_t failure_code(ProcessorError e, const std::optional<murel::Error>& cause) noexcept {
  const uint32_t code = map_processor_error(e);
  // An unknown cause still overwrites the slot with an empty text, so that an older failure's
  // reason is not reported for this one.
  if (code == VEQ_MODEL_INVALID) set_model_invalid_cause(cause ? cause->message() : "");
  return code;
}

uint32_t map_model_load_error(const runner::ModelLoadError& e) noexcept {
  if (std::holds_alternative<runner::IoError>(e)) return VEQ_FILE_SYSTEM;
  using Kind = veqmodel::ModelContainerError::Kind;
  switch (std::get<veqmodel::ModelContainerError>(e).kind) {
    case Kind::UnsupportedVersion: return VEQ_MODEL_VERSION_UNSUPPORTED;
    case Kind::Misaligned: return VEQ_MODEL_DATA_UNALIGNED;
    case Kind::Decode:
    case Kind::BadMagic:
    case Kind::LengthMismatch:
    case Kind::HeaderCrcMismatch:
    case Kind::BodyCrcMismatch: return VEQ_MODEL_INVALID;
  }
  return VEQ_MODEL_INVALID;
}

}  // namespace capi
