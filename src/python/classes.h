// The classes of the module and what other classes read from them.
#pragma once

#include <optional>
#include <string>

#include "capi/veq.h"
#include "python/machinery.h"

namespace veqpy {

extern LazyType g_model_type;
extern LazyType g_otel_config_type;
extern LazyType g_processor_config_type;
extern LazyType g_processor_parameter_type;
extern LazyType g_vad_parameter_type;

// The C handle of a Model instance; the caller holds a borrow of the object.
VeqModel* model_handle(PyObject* model);

struct AudioConfig {
  uint32_t sample_rate;
  uint64_t block_size;
  bool variable_block_size;
};
// Copies the fields of a ProcessorConfig instance under a shared borrow (error set on conflict).
bool read_processor_config(PyObject* config, AudioConfig* out);

struct OtelSettings {
  bool enable;
  std::optional<std::string> session_id;
  uint32_t export_interval_ms;
};
// Copies the fields of an OtelConfig instance under a shared borrow (error set on conflict).
bool read_otel_config(PyObject* config, OtelSettings* out);

// The member value of a ProcessorParameter or VadParameter instance, read under a shared borrow.
bool read_parameter_value(PyObject* member, LazyType& type, uint8_t* out);

}  // namespace veqpy
