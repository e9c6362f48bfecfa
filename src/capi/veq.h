// The flat C interface of the processing core. Internal to the module: nothing here is exported
// from the shared object.
#pragma once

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

const char* veq_get_sdk_version(void) VEQ_NOEXCEPT;
uint32_t veq_get_compatible_model_version(void) VEQ_NOEXCEPT;
void veq_set_sdk_id(uint32_t id) VEQ_NOEXCEPT;

uint32_t veq_model_create_from_file(VeqModel** out, const char* path) VEQ_NOEXCEPT;
void veq_model_destroy(VeqModel* model) VEQ_NOEXCEPT;
const char* veq_model_get_id(const VeqModel* model) VEQ_NOEXCEPT;
uint32_t veq_model_get_optimal_block_size(const VeqModel* model, uint32_t sample_rate, size_t* out) VEQ_NOEXCEPT;
uint32_t veq_model_get_optimal_sample_rate(const VeqModel* model, uint32_t* out) VEQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif
