#include "capi/errors.h"

namespace capi {

uint32_t map_processor_error(ProcessorError e) noexcept {
  switch (e) {
    case ProcessorError::ParameterOutOfRange: return VEQ_PARAMETER_OUT_OF_RANGE;
    case ProcessorError::NotInitialized: return VEQ_NOT_INITIALIZED;
    case ProcessorError::AudioConfigUnsupported: return VEQ_AUDIO_CONFIG_UNSUPPORTED;
    case ProcessorError::AudioConfigMismatch: return VEQ_AUDIO_CONFIG_MISMATCH;
    case ProcessorError::ProcessingNotAllowed: return VEQ_PROCESSING_NOT_ALLOWED;
    case ProcessorError::ModelTypeUnsupported: return VEQ_MODEL_TYPE_UNSUPPORTED;
    case ProcessorError::ModelInvalid: return VEQ_MODEL_INVALID;
    default: return VEQ_INTERNAL;
  }
}

uint32_t map_model_load_error(const runner::ModelLoadError& e) noexcept {
  if (std::holds_alternative<runner::IoError>(e)) return VEQ_FILE_SYSTEM;
  using Kind = veqmodel::ModelContainerError::Kind;
  switch (std::get<veqmodel::ModelContainerError>(e).kind) {
    case Kind::UnsupportedVersion: return VEQ_MODEL_VERSION_UNSUPPORTED;
    case Kind::Misaligned: return VEQ_MODEL_DATA_UNALIGNED;
    default: return VEQ_MODEL_INVALID;
  }
}

}  // namespace capi
