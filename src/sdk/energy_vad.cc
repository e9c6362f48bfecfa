/*
 * Wraps the energy-VAD context calls, with the strictness of the code check chosen per call. Only
 * setting a parameter can return an SdkError; creation, queries and reset turn any non-zero code
 * into a Panic.
 */
#include "sdk/energy_vad.h"

namespace sdk {

Outcome<VeqEnergyVadContext*> energy_vad_context_create(VeqProcessor* processor) {
  return created_handle<VeqEnergyVadContext>(expect_ok, [&](VeqEnergyVadContext** context) {
    return veq_energy_vad_context_create(context, processor);
  });
}

Outcome<bool> energy_vad_context_is_speech_detected(const VeqEnergyVadContext* context) {
  return queried_value<bool>(
      expect_ok, [&](bool* detected) { return veq_energy_vad_context_is_speech_detected(context, detected); });
}

Status energy_vad_context_set_parameter(VeqEnergyVadContext* context, uint32_t parameter, float value) {
  // The value comes from the caller, so a refusal such as VEQ_PARAMETER_OUT_OF_RANGE stays an
  // ordinary error and does not become a Panic.
  return handle_error(veq_energy_vad_context_set_parameter(context, parameter, value));
}

Outcome<float> energy_vad_context_get_parameter(const VeqEnergyVadContext* context, uint32_t parameter) {
  // asserted binds the function name, so the Panic reports which call failed and with what code.
  return queried_value<float>(asserted("veq_energy_vad_context_get_parameter"), [&](float* value) {
    return veq_energy_vad_context_get_parameter(context, parameter, value);
  });
}

Outcome<size_t> energy_vad_context_get_prediction_delay(const VeqEnergyVadContext* context) {
  return queried_value<size_t>(asserted("veq_energy_vad_context_get_prediction_delay"), [&](size_t* delay) {
    return veq_energy_vad_context_get_prediction_delay(context, delay);
  });
}

Status energy_vad_context_reset(VeqEnergyVadContext* context) {
  return expect_success("veq_energy_vad_context_reset", veq_energy_vad_context_reset(context));
}

}  // namespace sdk
