#include "sdk/vad.h"

namespace sdk {

Outcome<VeqVad*> vad_create(const VeqModel* model, const std::optional<OtelSettings>& otel) {
  veq_set_sdk_id(2);
  VeqOtelConfig record{};
  if (otel) {
    Outcome<VeqOtelConfig> made = otel_record(*otel);
    VEQ_TRY(made);
    record = made.value();
  }
  VeqVad* vad = nullptr;
  Status status = handle_error(veq_vad_create(&vad, model, otel ? &record : nullptr));
  VEQ_TRY(status);
  if (vad == nullptr) return Panic{kNullHandlePanic};
  return vad;
}

Status vad_initialize(VeqVad* vad, uint32_t sample_rate, uint64_t block_size, bool variable) {
  const uint32_t code = veq_vad_initialize(vad, sample_rate, static_cast<size_t>(block_size), variable);
  return initialize_error(code, sample_rate, block_size);
}

Status vad_process(VeqVad* vad, const float* audio, size_t count) {
  // The core refuses a null buffer; an empty call still needs a valid address.
  const float empty = 0.0f;
  return handle_error(veq_vad_process(vad, audio != nullptr ? audio : &empty, count));
}

Status vad_terminate_session(VeqVad* vad) {
  return expect_success("veq_vad_terminate_session", veq_vad_terminate_session(vad));
}

Outcome<VeqVadContext*> vad_context_create(const VeqVad* vad) {
  VeqVadContext* context = nullptr;
  Status status = expect_ok(veq_vad_context_create(&context, vad));
  VEQ_TRY(status);
  if (context == nullptr) return Panic{kNullHandlePanic};
  return context;
}

Outcome<bool> vad_context_is_speech_detected(const VeqVadContext* context) {
  bool detected = false;
  Status status = expect_ok(veq_vad_context_is_speech_detected(context, &detected));
  VEQ_TRY(status);
  return detected;
}

Outcome<float> vad_context_get_raw_vad_probability(const VeqVadContext* context) {
  float probability = 0.0f;
  Status status = expect_ok(veq_vad_context_get_raw_vad_probability(context, &probability));
  VEQ_TRY(status);
  return probability;
}

Status vad_context_set_parameter(VeqVadContext* context, uint32_t parameter, float value) {
  return handle_error(veq_vad_context_set_parameter(context, parameter, value));
}

Outcome<float> vad_context_get_parameter(const VeqVadContext* context, uint32_t parameter) {
  float value = 0.0f;
  Status status =
      expect_success("veq_vad_context_get_parameter", veq_vad_context_get_parameter(context, parameter, &value));
  VEQ_TRY(status);
  return value;
}

Outcome<size_t> vad_context_get_prediction_delay(const VeqVadContext* context) {
  size_t delay = 0;
  Status status = expect_success("veq_vad_context_get_prediction_delay",
                                 veq_vad_context_get_prediction_delay(context, &delay));
  VEQ_TRY(status);
  return delay;
}

Status vad_context_reset(VeqVadContext* context) {
  return expect_success("veq_vad_context_reset", veq_vad_context_reset(context));
}

}  // namespace sdk
