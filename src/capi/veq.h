// The flat C interface of the processing core. Internal to the module: nothing here is exported
// from the shared object.
//
// Stack: veq_processor_process and veq_vad_process run the whole audio path (STFT, network and
// synthesis) on the caller's thread and use about 35 KiB of its stack at most; the network's
// scratch, the matrix product's packing panels included, lives in memory each processor owns. A
// thread with 64 KiB of stack is enough (the tests run them on one).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VEQ_NOEXCEPT noexcept
extern "C" {
#else
#define VEQ_NOEXCEPT
#endif

typedef enum VeqErrorCode {
  VEQ_SUCCESS = 0,
  VEQ_NULL_POINTER = 1,
  VEQ_PARAMETER_OUT_OF_RANGE = 2,
  VEQ_NOT_INITIALIZED = 3,
  VEQ_AUDIO_CONFIG_UNSUPPORTED = 4,
  VEQ_AUDIO_CONFIG_MISMATCH = 5,
  VEQ_PROCESSING_NOT_ALLOWED = 6,
  VEQ_INTERNAL = 7,
  VEQ_MODEL_INVALID = 100,
  VEQ_MODEL_VERSION_UNSUPPORTED = 101,
  VEQ_FILE_PATH_INVALID = 102,
  VEQ_FILE_SYSTEM = 103,
  VEQ_MODEL_DATA_UNALIGNED = 104,
  VEQ_MODEL_TYPE_UNSUPPORTED = 105,
} VeqErrorCode;

typedef struct VeqModel VeqModel;
typedef struct VeqProcessor VeqProcessor;
typedef struct VeqProcessorContext VeqProcessorContext;
typedef struct VeqEnergyVadContext VeqEnergyVadContext;
typedef struct VeqVad VeqVad;
typedef struct VeqVadContext VeqVadContext;

/* Usage-metric settings for a processor or VAD; pass null to take them from the environment. */
typedef struct VeqOtelConfig {
  bool enable;
  const char* session_id;      /* NUL-terminated, or null for none */
  uint32_t export_interval_ms; /* 0 keeps the default of 60000 ms */
} VeqOtelConfig;

/* Parameters of the processor context. */
enum { VEQ_PROCESSOR_PARAMETER_BYPASS = 0, VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL = 1 };
/* Parameters of the energy-VAD and VAD contexts. */
enum {
  VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION = 0,
  VEQ_VAD_PARAMETER_SENSITIVITY = 1,
  VEQ_VAD_PARAMETER_MINIMUM_SPEECH_DURATION = 2
};

const char* veq_get_sdk_version(void) VEQ_NOEXCEPT;
uint32_t veq_get_compatible_model_version(void) VEQ_NOEXCEPT;
void veq_set_sdk_id(uint32_t id) VEQ_NOEXCEPT;

uint32_t veq_model_create_from_file(VeqModel** out, const char* path) VEQ_NOEXCEPT;
void veq_model_destroy(VeqModel* model) VEQ_NOEXCEPT;
const char* veq_model_get_id(const VeqModel* model) VEQ_NOEXCEPT;
uint32_t veq_model_get_optimal_block_size(const VeqModel* model, uint32_t sample_rate, size_t* out) VEQ_NOEXCEPT;
uint32_t veq_model_get_optimal_sample_rate(const VeqModel* model, uint32_t* out) VEQ_NOEXCEPT;

/* Enhancement processor. Create, destroy, initialize and process of one processor must not overlap;
   initialize allocates: do not call it from audio processing threads. */
uint32_t veq_processor_create(VeqProcessor** out, const VeqModel* model, const VeqOtelConfig* otel_config) VEQ_NOEXCEPT;
void veq_processor_destroy(VeqProcessor* processor) VEQ_NOEXCEPT;
uint32_t veq_processor_initialize(VeqProcessor* processor, uint32_t sample_rate, size_t block_size,
                                  bool variable_block) VEQ_NOEXCEPT;
uint32_t veq_processor_process(VeqProcessor* processor, float* audio, size_t count) VEQ_NOEXCEPT;
uint32_t veq_processor_terminate_session(VeqProcessor* processor) VEQ_NOEXCEPT;

/* Processor context: any thread, any time; stays usable after the processor is destroyed. */
uint32_t veq_processor_context_create(VeqProcessorContext** out, const VeqProcessor* processor) VEQ_NOEXCEPT;
void veq_processor_context_destroy(VeqProcessorContext* context) VEQ_NOEXCEPT;
uint32_t veq_processor_context_get_audio_delay(const VeqProcessorContext* context, size_t* out) VEQ_NOEXCEPT;
uint32_t veq_processor_context_get_parameter(const VeqProcessorContext* context, uint32_t parameter,
                                             float* out) VEQ_NOEXCEPT;
uint32_t veq_processor_context_set_parameter(VeqProcessorContext* context, uint32_t parameter,
                                             float value) VEQ_NOEXCEPT;
uint32_t veq_processor_context_reset(VeqProcessorContext* context) VEQ_NOEXCEPT;

/* Energy-VAD context of a processor: any thread, any time. */
uint32_t veq_energy_vad_context_create(VeqEnergyVadContext** out, VeqProcessor* processor) VEQ_NOEXCEPT;
void veq_energy_vad_context_destroy(VeqEnergyVadContext* context) VEQ_NOEXCEPT;
uint32_t veq_energy_vad_context_get_parameter(const VeqEnergyVadContext* context, uint32_t parameter,
                                              float* out) VEQ_NOEXCEPT;
uint32_t veq_energy_vad_context_set_parameter(VeqEnergyVadContext* context, uint32_t parameter,
                                              float value) VEQ_NOEXCEPT;
uint32_t veq_energy_vad_context_is_speech_detected(const VeqEnergyVadContext* context, bool* out) VEQ_NOEXCEPT;
uint32_t veq_energy_vad_context_get_prediction_delay(const VeqEnergyVadContext* context, size_t* out) VEQ_NOEXCEPT;
uint32_t veq_energy_vad_context_reset(VeqEnergyVadContext* context) VEQ_NOEXCEPT;

/* Voice-activity detector: the caller's audio is only read. Same rules as the processor. */
uint32_t veq_vad_create(VeqVad** out, const VeqModel* model, const VeqOtelConfig* otel_config) VEQ_NOEXCEPT;
void veq_vad_destroy(VeqVad* vad) VEQ_NOEXCEPT;
uint32_t veq_vad_initialize(VeqVad* vad, uint32_t sample_rate, size_t block_size, bool variable_block) VEQ_NOEXCEPT;
uint32_t veq_vad_process(VeqVad* vad, const float* audio, size_t count) VEQ_NOEXCEPT;
uint32_t veq_vad_terminate_session(VeqVad* vad) VEQ_NOEXCEPT;

/* VAD context: any thread, any time; stays usable after the VAD is destroyed. */
uint32_t veq_vad_context_create(VeqVadContext** out, const VeqVad* vad) VEQ_NOEXCEPT;
void veq_vad_context_destroy(VeqVadContext* context) VEQ_NOEXCEPT;
uint32_t veq_vad_context_get_parameter(const VeqVadContext* context, uint32_t parameter, float* out) VEQ_NOEXCEPT;
uint32_t veq_vad_context_set_parameter(VeqVadContext* context, uint32_t parameter, float value) VEQ_NOEXCEPT;
uint32_t veq_vad_context_get_raw_vad_probability(const VeqVadContext* context, float* out) VEQ_NOEXCEPT;
uint32_t veq_vad_context_is_speech_detected(const VeqVadContext* context, bool* out) VEQ_NOEXCEPT;
uint32_t veq_vad_context_get_prediction_delay(const VeqVadContext* context, size_t* out) VEQ_NOEXCEPT;
uint32_t veq_vad_context_reset(VeqVadContext* context) VEQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#include "capi/veq_analyzer.h"
