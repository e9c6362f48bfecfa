/*
 * Wraps the processor and processor-context calls of the C interface. A processor is created, with
 * or without OtelSettings, then initialized and given audio, while a context made from it serves
 * parameters, the audio delay and reset. Initialization, processing and parameter setting can
 * return an SdkError; context creation, reads, reset and session end turn any non-zero code into a
 * Panic.
 */
#include "sdk/processor.h"

namespace sdk {

Outcome<VeqOtelConfig> otel_record(const OtelSettings& settings) {
  VeqOtelConfig record{settings.enable, nullptr, settings.export_interval_ms};
  if (settings.session_id) {
    // The C record carries the id as a NUL-terminated string, so an id with a NUL inside would be
    // cut short without notice; it is refused before the record is used.
    if (settings.session_id->find('\0') != std::string::npos) return SdkError(ErrorKind::Internal);
    // The record borrows this text: the settings must stay alive and unchanged for as long as the
    // record is used.
    record.session_id = settings.session_id->c_str();
  }
  return record;
}

Outcome<VeqProcessor*> processor_create(const VeqModel* model, const std::optional<OtelSettings>& otel) {
  return create_with_otel<VeqProcessor>(model, otel, veq_processor_create);
}

Status processor_initialize(VeqProcessor* processor, uint32_t sample_rate, uint64_t block_size, bool variable) {
  const uint32_t code = veq_processor_initialize(processor, sample_rate, static_cast<size_t>(block_size), variable);
  return initialize_error(code, sample_rate, block_size);
}

Status processor_process(VeqProcessor* processor, float* audio, size_t count) {
  // The core refuses a null buffer; an empty call still needs a valid address.
  float empty = 0.0f;
  // The substitute holds a single value and count goes through unchanged, so null audio is meant
  // only for a count of 0.
  return handle_error(veq_processor_process(processor, audio != nullptr ? audio : &empty, count));
}

Status processor_terminate_session(VeqProcessor* processor) {
  return expect_success("veq_processor_terminate_session", veq_processor_terminate_session(processor));
}

Outcome<VeqProcessorContext*> processor_context_create(const VeqProcessor* processor) {
  // expect_ok judges the code first; a success that left the handle null is then caught by
  // created_handle.
  return created_handle<VeqProcessorContext>(
      expect_ok, [&](VeqProcessorContext** context) { return veq_processor_context_create(context, processor); });
}

Status processor_context_set_parameter(VeqProcessorContext* context, uint32_t parameter, float value) {
  return handle_error(veq_processor_context_set_parameter(context, parameter, value));
}

Outcome<float> processor_context_get_parameter(const VeqProcessorContext* context, uint32_t parameter) {
  return queried_value<float>(asserted("veq_processor_context_get_parameter"), [&](float* value) {
    return veq_processor_context_get_parameter(context, parameter, value);
  });
}

Outcome<size_t> processor_context_get_audio_delay(const VeqProcessorContext* context) {
  return queried_value<size_t>(asserted("veq_processor_context_get_audio_delay"), [&](size_t* delay) {
    return veq_processor_context_get_audio_delay(context, delay);
  });
}

Status processor_context_reset(VeqProcessorContext* context) {
  return expect_success("veq_processor_context_reset", veq_processor_context_reset(context));
}

}  // namespace sdk
