/*
 * Each function here hands its arguments to a C function of the VAD interface and passes the
 * returned code through a helper that yields a Status or an Outcome. A handle from vad_create is
 * set up by vad_initialize before audio goes through vad_process, and contexts are made from that
 * handle to read results and change parameters. Values come back through an out-pointer that the
 * helper supplies to a lambda.
 */
#include "sdk/vad.h"

namespace sdk {

Outcome<VeqVad*> vad_create(const VeqModel* model, const std::optional<OtelSettings>& otel) {
  // A telemetry record that otel_record rejects ends the call before veq_vad_create is reached,
  // though the wrapper id has been recorded by then.
  return create_with_otel<VeqVad>(model, otel, veq_vad_create);
}

Status vad_initialize(VeqVad* vad, uint32_t sample_rate, uint64_t block_size, bool variable) {
  const uint32_t code = veq_vad_initialize(vad, sample_rate, static_cast<size_t>(block_size), variable);
  // This helper also takes the requested rate and the 64-bit block size, which handle_error has no
  // parameter for.
  return initialize_error(code, sample_rate, block_size);
}

Status vad_process(VeqVad* vad, const float* audio, size_t count) {
  // The core refuses a null buffer; an empty call still needs a valid address.
  const float empty = 0.0f;
  // The count is passed on unchanged, so a null `audio` has to come with a count of 0: the
  // substitute is one float that lives until return.
  return handle_error(veq_vad_process(vad, audio != nullptr ? audio : &empty, count));
}

Status vad_terminate_session(VeqVad* vad) {
  return expect_success("veq_vad_terminate_session", veq_vad_terminate_session(vad));
}

Outcome<VeqVadContext*> vad_context_create(const VeqVad* vad) {
  return created_handle<VeqVadContext>(expect_ok,
                                       [&](VeqVadContext** context) { return veq_vad_context_create(context, vad); });
}

Outcome<bool> vad_context_is_speech_detected(const VeqVadContext* context) {
  return queried_value<bool>(expect_ok,
                             [&](bool* detected) { return veq_vad_context_is_speech_detected(context, detected); });
}

Outcome<float> vad_context_get_raw_vad_probability(const VeqVadContext* context) {
  return queried_value<float>(
      expect_ok, [&](float* probability) { return veq_vad_context_get_raw_vad_probability(context, probability); });
}

Status vad_context_set_parameter(VeqVadContext* context, uint32_t parameter, float value) {
  return handle_error(veq_vad_context_set_parameter(context, parameter, value));
}

Outcome<float> vad_context_get_parameter(const VeqVadContext* context, uint32_t parameter) {
  return queried_value<float>(asserted("veq_vad_context_get_parameter"), [&](float* value) {
    return veq_vad_context_get_parameter(context, parameter, value);
  });
}

Outcome<size_t> vad_context_get_prediction_delay(const VeqVadContext* context) {
  return queried_value<size_t>(asserted("veq_vad_context_get_prediction_delay"), [&](size_t* delay) {
    return veq_vad_context_get_prediction_delay(context, delay);
  });
}

Status vad_context_reset(VeqVadContext* context) {
  return expect_success("veq_vad_context_reset", veq_vad_context_reset(context));
}

}  // namespace sdk
