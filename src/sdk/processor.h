// Typed wrapper over the processor and processor-context functions of the C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "capi/veq.h"
#include "sdk/error.h"

namespace sdk {

// Per-object usage-metric settings, copied from the binding's OtelConfig.
struct OtelSettings {
  bool enable = false;
  std::optional<std::string> session_id;
  uint32_t export_interval_ms = 0;
};

// The C record of `settings`; it points into `settings`, which must outlive it. A session id with
// an embedded NUL cannot cross the C interface: Internal.
Outcome<VeqOtelConfig> otel_record(const OtelSettings& settings);

// A processor or VAD through `create(&handle, model, otel record or null)`, after recording wrapper
// id 2, which changes nothing once the binding has recorded its own.
template <class Handle, class Create>
Outcome<Handle*> create_with_otel(const VeqModel* model, const std::optional<OtelSettings>& otel, Create create) {
  veq_set_sdk_id(2);
  VeqOtelConfig record{};
  if (otel) {
    Outcome<VeqOtelConfig> made = otel_record(*otel);
    VEQ_TRY(made);
    record = made.value();
  }
  return created_handle<Handle>(handle_error, [&](Handle** handle) {
    return create(handle, model, otel ? &record : nullptr);
  });
}

// Creates a processor (not yet initialised). Records wrapper id 2 first, which changes nothing
// once the binding has recorded its own.
Outcome<VeqProcessor*> processor_create(const VeqModel* model, const std::optional<OtelSettings>& otel);

Status processor_initialize(VeqProcessor* processor, uint32_t sample_rate, uint64_t block_size, bool variable);
Status processor_process(VeqProcessor* processor, float* audio, size_t count);
Status processor_terminate_session(VeqProcessor* processor);

Outcome<VeqProcessorContext*> processor_context_create(const VeqProcessor* processor);
Status processor_context_set_parameter(VeqProcessorContext* context, uint32_t parameter, float value);
Outcome<float> processor_context_get_parameter(const VeqProcessorContext* context, uint32_t parameter);
Outcome<size_t> processor_context_get_audio_delay(const VeqProcessorContext* context);
Status processor_context_reset(VeqProcessorContext* context);

}  // namespace sdk
