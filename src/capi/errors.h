// The core's internal error kinds and their one mapping each to C return codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capi/veq.h"
#include "processor/processor_error.h"
#include "runner/loaded_model.h"

namespace capi {

using processor::ProcessorError;

uint32_t map_processor_error(ProcessorError e) noexcept;
// The code of a failed creation; a model fault also leaves its cause (below).
uint32_t failure_code(ProcessorError e, const std::optional<murel::Error>& cause) noexcept;
uint32_t map_model_load_error(const runner::ModelLoadError& e) noexcept;

// Why the last call on this thread returned VEQ_MODEL_INVALID, for the wrapper above the C
// interface, which sees only the code: the failing call sets it, the wrapper takes it (clearing
// it). Empty when the call knew no more than the code.
void set_model_invalid_cause(const char* cause) noexcept;
std::string take_model_invalid_cause();

}  // namespace capi
