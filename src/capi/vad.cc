/*
 * Runs a voice activity model over audio and gives access to its results through a separate
 * context handle. Audio is copied into a scratch block before the core sees it, so the caller's
 * samples stay unchanged. Initialize must succeed before process, since it creates that block.
 * Contexts read results and change parameters through atomics shared with the core.
 */
#include <cstring>
#include <new>
#include <span>

#include "capi/errors.h"
#include "capi/handles.h"
#include "capi/processor_common.h"

extern "C" {

uint32_t veq_vad_create(VeqVad** out, const VeqModel* model, const VeqOtelConfig* otel_config) noexcept {
  if (out == nullptr || model == nullptr) return VEQ_NULL_POINTER;
  if (!model->model->metadata().get<veqmodel::VadMetadata>()) return VEQ_MODEL_TYPE_UNSUPPORTED;
  std::unique_ptr<processor::ProcessorCore> core;
  const uint32_t code = capi::create_core(model, otel_config, &core);
  if (code != VEQ_SUCCESS) return code;
  auto* handle = new (std::nothrow) VeqVad{model->model, std::nullopt, std::move(core)};
  if (handle == nullptr) return VEQ_INTERNAL;
  *out = handle;
  return VEQ_SUCCESS;
}

void veq_vad_destroy(VeqVad* vad) noexcept { delete vad; }

uint32_t veq_vad_initialize(VeqVad* vad, uint32_t sample_rate, size_t block_size, bool variable_block) noexcept {
  if (vad == nullptr) return VEQ_NULL_POINTER;
  // Dropped first, so that a failed re-initialization leaves the handle uninitialized: process
  // then returns VEQ_NOT_INITIALIZED instead of running with the old block size.
  vad->scratch.reset();
  const uint32_t code = capi::initialize_core(*vad->core, sample_rate, block_size, variable_block);
  if (code != VEQ_SUCCESS) return code;
  auto scratch = dsp::Buffer<float>::zeroed(block_size);
  // A block too large to hold is an unsupported configuration.
  if (!scratch.ok()) return VEQ_AUDIO_CONFIG_UNSUPPORTED;
  vad->scratch.emplace(std::move(scratch.value()));
  return VEQ_SUCCESS;
}

uint32_t veq_vad_process(VeqVad* vad, const float* audio, size_t count) noexcept {
  if (vad == nullptr || audio == nullptr) return VEQ_NULL_POINTER;
  if (!vad->scratch) return VEQ_NOT_INITIALIZED;
  dsp::Buffer<float>& scratch = *vad->scratch;
  // With a block size of 480, 481 samples are refused here, since they would overrun the scratch
  // block; shorter counts pass on for the core to judge.
  if (count > scratch.size()) return VEQ_AUDIO_CONFIG_MISMATCH;
  // The core takes a writable span while the caller's audio is const, hence the copy. A zero count
  // skips memcpy, as an empty buffer may have no valid data pointer.
  if (count != 0) std::memcpy(scratch.data(), audio, count * sizeof(float));
  return capi::status_code(vad->core->process(std::span<float>(scratch.data(), count)));
}

uint32_t veq_vad_terminate_session(VeqVad* vad) noexcept {
  if (vad == nullptr) return VEQ_NULL_POINTER;
  vad->core->terminate_session();
  return VEQ_SUCCESS;
}

uint32_t veq_vad_context_create(VeqVadContext** out, const VeqVad* vad) noexcept {
  if (out == nullptr || vad == nullptr) return VEQ_NULL_POINTER;
  const auto& shared = vad->core->pipeline().vad_shared();
  // veq_vad_create admits only VAD models, so a pipeline without a model VAD is reported as an
  // internal fault and not as a wrong model type.
  if (!vad->core->pipeline().has_model_vad() || !shared) return VEQ_INTERNAL;
  auto* handle = new (std::nothrow) VeqVadContext{shared, vad->core->shared()};
  if (handle == nullptr) return VEQ_INTERNAL;
  *out = handle;
  return VEQ_SUCCESS;
}

void veq_vad_context_destroy(VeqVadContext* context) noexcept { delete context; }

uint32_t veq_vad_context_get_parameter(const VeqVadContext* context, uint32_t parameter, float* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  const dsp::VadShared& v = *context->vad;
  switch (parameter) {
    case VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION: *out = v.speech_hold.load(std::memory_order_relaxed); break;
    case VEQ_VAD_PARAMETER_SENSITIVITY: *out = v.sensitivity.load(std::memory_order_relaxed); break;
    case VEQ_VAD_PARAMETER_MINIMUM_SPEECH_DURATION: *out = v.minimum_speech.load(std::memory_order_relaxed); break;
    default: return VEQ_PARAMETER_OUT_OF_RANGE;
  }
  return VEQ_SUCCESS;
}

uint32_t veq_vad_context_set_parameter(VeqVadContext* context, uint32_t parameter, float value) noexcept {
  if (context == nullptr) return VEQ_NULL_POINTER;
  dsp::VadShared& v = *context->vad;
  switch (parameter) {
    case VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION:
      // The limit is loaded from the shared state at each call, and a negative value or NaN fails
      // the same check.
      if (!capi::in_range(value, 0.0f, v.max_speech_hold.load(std::memory_order_relaxed))) {
        return VEQ_PARAMETER_OUT_OF_RANGE;
      }
      v.speech_hold.store(value, std::memory_order_relaxed);
      break;
    case VEQ_VAD_PARAMETER_SENSITIVITY:
      // Sensitivity runs from 0 to 1 here, against 1 to 15 for the energy VAD, so 5 is accepted
      // there and refused here.
      if (!capi::in_range(value, 0.0f, 1.0f)) return VEQ_PARAMETER_OUT_OF_RANGE;
      v.sensitivity.store(value, std::memory_order_relaxed);
      break;
    default:
      if (!capi::in_range(value, 0.0f, 1.0f)) return VEQ_PARAMETER_OUT_OF_RANGE;
      v.minimum_speech.store(value, std::memory_order_relaxed);
      break;
  }
  return VEQ_SUCCESS;
}

// This and the speech decision are separate atomic loads, so two calls in a row may see results of
// different blocks.
uint32_t veq_vad_context_get_raw_vad_probability(const VeqVadContext* context, float* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  *out = context->vad->raw_probability.load(std::memory_order_relaxed);
  return VEQ_SUCCESS;
}

uint32_t veq_vad_context_is_speech_detected(const VeqVadContext* context, bool* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  *out = context->vad->speech_detected.load(std::memory_order_relaxed);
  return VEQ_SUCCESS;
}

uint32_t veq_vad_context_get_prediction_delay(const VeqVadContext* context, size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  *out = context->shared->audio_delay.load(std::memory_order_relaxed);
  return VEQ_SUCCESS;
}

uint32_t veq_vad_context_reset(VeqVadContext* context) noexcept {
  if (context == nullptr) return VEQ_NULL_POINTER;
  // The request is left for the core to serve, while the results are cleared right here without
  // waiting for it.
  context->shared->reset_request.request();
  context->vad->clear_results();
  return VEQ_SUCCESS;
}

}  // extern "C"
