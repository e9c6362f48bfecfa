// Failures of the processing core's operations; the C interface turns each into a return code.
#pragma once

#include <cstdint>

#include "common/expected.h"
#include "murel/status.h"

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
  ModelInvalid,
};

// What a failed build of a model's runner or pipeline means to the caller: a network or setting
// this build does not handle, weights that do not fit the network, or memory the process could not
// get (an arena under an address-space limit) or a broken invariant.
inline ProcessorError build_failure(murel::ErrorKind kind) {
  switch (kind) {
    case murel::ErrorKind::Unsupported: return ProcessorError::ModelTypeUnsupported;
    case murel::ErrorKind::Invalid:
    case murel::ErrorKind::SliceRange:
    case murel::ErrorKind::Shape:
    case murel::ErrorKind::CapacityOverflow: return ProcessorError::ModelInvalid;
    case murel::ErrorKind::OutOfMemory:
    case murel::ErrorKind::Arena:
    case murel::ErrorKind::Internal: return ProcessorError::Internal;
  }
  return ProcessorError::Internal;
}

using ProcessorStatus = veq::Status<ProcessorError>;
template <class T>
using ProcessorResult = veq::Expected<T, ProcessorError>;

}  // namespace processor
