#include "sdk/energy_vad.h"

namespace sdk {

Outcome<VeqEnergyVadContext*> energy_vad_context_create(VeqProcessor* processor) {
  VeqEnergyVadContext* context = nullptr;
  Status status = expect_ok(veq_energy_vad_context_create(&context, processor));
  VEQ_TRY(status);
  if (context == nullptr) return Panic{kNullHandlePanic};
  return context;
}

Outcome<bool> energy_vad_context_is_speech_detected(const VeqEnergyVadContext* context) {
  bool detected = false;
  Status status = expect_ok(veq_energy_vad_context_is_speech_detected(context, &detected));
  VEQ_TRY(status);
  return detected;
}

Status energy_vad_context_set_parameter(VeqEnergyVadContext* context, uint32_t parameter, float value) {
  return handle_error(veq_energy_vad_context_set_parameter(context, parameter, value));
}

Outcome<float> energy_vad_context_get_parameter(const VeqEnergyVadContext* context, uint32_t parameter) {
  float value = 0.0f;
  Status status = expect_success("veq_energy_vad_context_get_parameter",
                                 veq_energy_vad_context_get_parameter(context, parameter, &value));
  VEQ_TRY(status);
  return value;
}

Outcome<size_t> energy_vad_context_get_prediction_delay(const VeqEnergyVadContext* context) {
  size_t delay = 0;
  Status status = expect_success("veq_energy_vad_context_get_prediction_delay",
                                 veq_energy_vad_context_get_prediction_delay(context, &delay));
  VEQ_TRY(status);
  return delay;
}

Status energy_vad_context_reset(VeqEnergyVadContext* context) {
  return expect_success("veq_energy_vad_context_reset", veq_energy_vad_context_reset(context));
}

}  // namespace sdk
