// Typed wrapper over the VAD and VAD-context functions of the C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "capi/veq.h"
#include "sdk/error.h"
#include "sdk/processor.h"

namespace sdk {

// Creates a VAD (not yet initialised); wrapper id and telemetry record as for processor_create.
Outcome<VeqVad*> vad_create(const VeqModel* model, const std::optional<OtelSettings>& otel);

Status vad_initialize(VeqVad* vad, uint32_t sample_rate, uint64_t block_size, bool variable);
// Only reads `audio`.
Status vad_process(VeqVad* vad, const float* audio, size_t count);
Status vad_terminate_session(VeqVad* vad);

Outcome<VeqVadContext*> vad_context_create(const VeqVad* vad);
Outcome<bool> vad_context_is_speech_detected(const VeqVadContext* context);
Outcome<float> vad_context_get_raw_vad_probability(const VeqVadContext* context);
Status vad_context_set_parameter(VeqVadContext* context, uint32_t parameter, float value);
Outcome<float> vad_context_get_parameter(const VeqVadContext* context, uint32_t parameter);
Outcome<size_t> vad_context_get_prediction_delay(const VeqVadContext* context);
Status vad_context_reset(VeqVadContext* context);

}  // namespace sdk
