// Steps shared by the processor and VAD functions of the C interface.
#pragma once

#include <cstdint>
#include <memory>

#include "capi/veq.h"
#include "processor/processor_core.h"

namespace capi {

// The model's core with the caller's optional metric settings; writes out only on success.
uint32_t create_core(const VeqModel* model, const VeqOtelConfig* otel,
                     std::unique_ptr<processor::ProcessorCore>* out) noexcept;
uint32_t initialize_core(processor::ProcessorCore& core, uint32_t sample_rate, size_t block_size,
                         bool variable) noexcept;
// 0 on success, else the error's code.
uint32_t status_code(const processor::ProcessorStatus& s) noexcept;
// lo <= value <= hi; NaN is outside every range.
bool in_range(float value, float lo, float hi);

}  // namespace capi
