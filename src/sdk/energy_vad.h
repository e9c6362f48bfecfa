// Typed wrapper over the energy-VAD context functions of the C interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capi/veq.h"
#include "sdk/error.h"

namespace sdk {

// Also switches the processor's energy detector on for the rest of its life.
Outcome<VeqEnergyVadContext*> energy_vad_context_create(VeqProcessor* processor);
Outcome<bool> energy_vad_context_is_speech_detected(const VeqEnergyVadContext* context);
Status energy_vad_context_set_parameter(VeqEnergyVadContext* context, uint32_t parameter, float value);
Outcome<float> energy_vad_context_get_parameter(const VeqEnergyVadContext* context, uint32_t parameter);
Outcome<size_t> energy_vad_context_get_prediction_delay(const VeqEnergyVadContext* context);
Status energy_vad_context_reset(VeqEnergyVadContext* context);

}  // namespace sdk
