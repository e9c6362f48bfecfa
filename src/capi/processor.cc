/*
 * Runs the processor side of the C interface, plus the core helpers that the VAD functions share.
 * A processor is created from an enhancement model, initialized with an audio format, then fed
 * blocks. Contexts are separate handles onto state shared with the core: parameters and results go
 * through relaxed atomics, and resets are left as requests. The energy VAD context exists only
 * where the pipeline has an energy VAD, and creating one switches it on. Outputs are written only
 * on success.
 */
#include <cmath>
#include <new>
#include <span>

#include "capi/errors.h"
#include "capi/handles.h"
#include "capi/processor_common.h"

namespace capi {

// Catches everything because it is noexcept and serves C entry points, where an escaping exception
// would end the process.
uint32_t create_core(const VeqModel* model, const VeqOtelConfig* otel,
                     std::unique_ptr<processor::ProcessorCore>* out) noexcept {
  try {
    telemetry::OtelConfigRecord record{};
    // A null otel stays null for the core rather than turning into a default record. The record is
    // a local, so the pointer passed to create is valid only during that call.
    if (otel != nullptr) record = {otel->enable, otel->session_id, otel->export_interval_ms};
    std::optional<murel::Error> cause;
    auto core = processor::ProcessorCore::create(model->model, otel != nullptr ? &record : nullptr, &cause);
    if (!core.ok()) return failure_code(core.error(), cause);
    *out = std::move(core.value());
    return VEQ_SUCCESS;
  } catch (...) {
    return VEQ_INTERNAL;
  }
}

uint32_t initialize_core(processor::ProcessorCore& core, uint32_t sample_rate, size_t block_size,
                         bool variable) noexcept {
  try {
    return status_code(core.initialize(sample_rate, block_size, variable));
  } catch (...) {
    // An exception here, such as a failed allocation for a huge block, is put down to the
    // requested format, whereas create_core reports one as VEQ_INTERNAL.
    return VEQ_AUDIO_CONFIG_UNSUPPORTED;
  }
}

uint32_t status_code(const processor::ProcessorStatus& s) noexcept {
  return s.ok() ? static_cast<uint32_t>(VEQ_SUCCESS) : map_processor_error(s.error());
}

bool in_range(float value, float lo, float hi) { return value >= lo && value <= hi; }

}  // namespace capi

extern "C" {

uint32_t veq_processor_create(VeqProcessor** out, const VeqModel* model, const VeqOtelConfig* otel_config) noexcept {
  if (out == nullptr || model == nullptr) return VEQ_NULL_POINTER;
  const auto& metadata = model->model->metadata();
  if (!metadata.get<veqmodel::EnhancementMetadata>() && !metadata.get<veqmodel::FixedRateEnhancementMetadata>()) {
    return VEQ_MODEL_TYPE_UNSUPPORTED;
  }
  std::unique_ptr<processor::ProcessorCore> core;
  const uint32_t code = capi::create_core(model, otel_config, &core);
  if (code != VEQ_SUCCESS) return code;
  // The handle takes its own share of the model, so the caller may destroy the VeqModel while the
  // processor lives. If the allocation fails, the core is freed by its unique_ptr.
  auto* handle = new (std::nothrow) VeqProcessor{model->model, std::move(core)};
  if (handle == nullptr) return VEQ_INTERNAL;
  *out = handle;
  return VEQ_SUCCESS;
}

void veq_processor_destroy(VeqProcessor* processor) noexcept { delete processor; }

uint32_t veq_processor_initialize(VeqProcessor* processor, uint32_t sample_rate, size_t block_size,
                                  bool variable_block) noexcept {
  if (processor == nullptr) return VEQ_NULL_POINTER;
  return capi::initialize_core(*processor->core, sample_rate, block_size, variable_block);
}

uint32_t veq_processor_process(VeqProcessor* processor, float* audio, size_t count) noexcept {
  if (processor == nullptr || audio == nullptr) return VEQ_NULL_POINTER;
  // The core gets a writable view of the caller's own buffer, with no copy in between; count is in
  // floats, not bytes.
  return capi::status_code(processor->core->process(std::span<float>(audio, count)));
}

uint32_t veq_processor_terminate_session(VeqProcessor* processor) noexcept {
  if (processor == nullptr) return VEQ_NULL_POINTER;
  processor->core->terminate_session();
  return VEQ_SUCCESS;
}

uint32_t veq_processor_context_create(VeqProcessorContext** out, const VeqProcessor* processor) noexcept {
  if (out == nullptr || processor == nullptr) return VEQ_NULL_POINTER;
  auto* handle = new (std::nothrow) VeqProcessorContext{processor->core->shared()};
  if (handle == nullptr) return VEQ_INTERNAL;
  *out = handle;
  return VEQ_SUCCESS;
}

void veq_processor_context_destroy(VeqProcessorContext* context) noexcept { delete context; }

uint32_t veq_processor_context_get_audio_delay(const VeqProcessorContext* context, size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  *out = context->shared->audio_delay.load(std::memory_order_relaxed);
  return VEQ_SUCCESS;
}

uint32_t veq_processor_context_get_parameter(const VeqProcessorContext* context, uint32_t parameter,
                                             float* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  const processor::ProcessorShared& s = *context->shared;
  if (parameter == VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL) {
    *out = s.enhancement_level.load(std::memory_order_relaxed);
  } else {
    *out = s.bypass.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
  }
  return VEQ_SUCCESS;
}

uint32_t veq_processor_context_set_parameter(VeqProcessorContext* context, uint32_t parameter, float value) noexcept {
  if (context == nullptr) return VEQ_NULL_POINTER;
  // Both parameters share the range 0 to 1, checked before any store, so a rejected value leaves
  // the old one in force.
  if (!capi::in_range(value, 0.0f, 1.0f)) return VEQ_PARAMETER_OUT_OF_RANGE;
  processor::ProcessorShared& s = *context->shared;
  if (parameter == VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL) {
    s.enhancement_level.store(value, std::memory_order_relaxed);
  } else {
    // Bypass keeps only on or off: 0.3 is stored as true and reads back as 1.0, and only zero
    // turns it off.
    s.bypass.store(value > 0.0f, std::memory_order_relaxed);
  }
  return VEQ_SUCCESS;
}

uint32_t veq_processor_context_reset(VeqProcessorContext* context) noexcept {
  if (context == nullptr) return VEQ_NULL_POINTER;
  // Only posts a request in the shared state; the core itself is not called from this thread.
  context->shared->reset_request.request();
  return VEQ_SUCCESS;
}

uint32_t veq_energy_vad_context_create(VeqEnergyVadContext** out, VeqProcessor* processor) noexcept {
  if (out == nullptr || processor == nullptr) return VEQ_NULL_POINTER;
  const processor::EnergyVadSharedRef* energy = processor->core->pipeline().energy_vad_shared();
  if (energy == nullptr) return VEQ_MODEL_TYPE_UNSUPPORTED;
  auto* handle = new (std::nothrow) VeqEnergyVadContext{*energy, processor->core->shared()};
  // The detector is enabled only after the handle exists, so a failed allocation leaves it as it
  // was.
  if (handle == nullptr) return VEQ_INTERNAL;
  (*energy)->enabled.store(true, std::memory_order_relaxed);
  *out = handle;
  return VEQ_SUCCESS;
}

void veq_energy_vad_context_destroy(VeqEnergyVadContext* context) noexcept { delete context; }

uint32_t veq_energy_vad_context_get_parameter(const VeqEnergyVadContext* context, uint32_t parameter,
                                              float* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  const processor::EnergyVadShared& e = *context->energy;
  switch (parameter) {
    case VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION: *out = e.speech_hold.load(std::memory_order_relaxed); break;
    case VEQ_VAD_PARAMETER_SENSITIVITY: *out = e.sensitivity.load(std::memory_order_relaxed); break;
    case VEQ_VAD_PARAMETER_MINIMUM_SPEECH_DURATION: *out = e.minimum_speech.load(std::memory_order_relaxed); break;
    default: return VEQ_PARAMETER_OUT_OF_RANGE;
  }
  return VEQ_SUCCESS;
}

uint32_t veq_energy_vad_context_set_parameter(VeqEnergyVadContext* context, uint32_t parameter, float value) noexcept {
  if (context == nullptr) return VEQ_NULL_POINTER;
  processor::EnergyVadShared& e = *context->energy;
  switch (parameter) {
    case VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION:
      // The upper limit is read from the shared state on each call and is itself allowed: with a
      // limit of 1.5, 1.5 passes and 1.6 fails.
      if (!capi::in_range(value, 0.0f, e.max_speech_hold.load(std::memory_order_relaxed))) {
        return VEQ_PARAMETER_OUT_OF_RANGE;
      }
      e.speech_hold.store(value, std::memory_order_relaxed);
      break;
    case VEQ_VAD_PARAMETER_SENSITIVITY:
      // This scale runs from 1 to 15, unlike the model VAD's 0 to 1, so 0.5 is refused here.
      if (!capi::in_range(value, 1.0f, 15.0f)) return VEQ_PARAMETER_OUT_OF_RANGE;
      e.sensitivity.store(value, std::memory_order_relaxed);
      break;
    default:
      if (!capi::in_range(value, 0.0f, 1.0f)) return VEQ_PARAMETER_OUT_OF_RANGE;
      e.minimum_speech.store(value, std::memory_order_relaxed);
      break;
  }
  return VEQ_SUCCESS;
}

uint32_t veq_energy_vad_context_is_speech_detected(const VeqEnergyVadContext* context, bool* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  *out = context->energy->speech_detected.load(std::memory_order_relaxed);
  return VEQ_SUCCESS;
}

// Returns the processor's audio delay as the prediction delay, which is why the context holds the
// processor's shared state beside the energy VAD's.
uint32_t veq_energy_vad_context_get_prediction_delay(const VeqEnergyVadContext* context, size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  *out = context->shared->audio_delay.load(std::memory_order_relaxed);
  return VEQ_SUCCESS;
}

uint32_t veq_energy_vad_context_reset(VeqEnergyVadContext* context) noexcept {
  if (context == nullptr) return VEQ_NULL_POINTER;
  // This goes through the energy VAD's own state; the processor's reset_request is not posted
  // here.
  context->energy->request_reset();
  return VEQ_SUCCESS;
}

}  // extern "C"
