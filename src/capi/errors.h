// The core's internal error kinds and their one mapping each to C return codes.
#pragma once

#include <cstdint>

#include "capi/veq.h"
#include "runner/loaded_model.h"

namespace capi {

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

uint32_t map_processor_error(ProcessorError e) noexcept;
uint32_t map_model_load_error(const runner::ModelLoadError& e) noexcept;

}  // namespace capi
