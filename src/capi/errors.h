// The core's internal error kinds and their one mapping each to C return codes.
#pragma once

#include <cstdint>

#include "capi/veq.h"
#include "processor/processor_error.h"
#include "runner/loaded_model.h"

namespace capi {

using processor::ProcessorError;

uint32_t map_processor_error(ProcessorError e) noexcept;
uint32_t map_model_load_error(const runner::ModelLoadError& e) noexcept;

}  // namespace capi
