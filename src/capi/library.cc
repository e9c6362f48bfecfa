/*
 * Reports the library and model format versions, the former from static storage, and passes an SDK
 * id to telemetry.
 */
#include "capi/veq.h"
#include "telemetry/sdk_id.h"
#include "veqmodel/container_format.h"

extern "C" {

const char* veq_get_sdk_version(void) noexcept {
  static const char kVersion[] = "0.25.1";
  return kVersion;
}

uint32_t veq_get_compatible_model_version(void) noexcept { return veqmodel::kFormatVersion; }

void veq_set_sdk_id(uint32_t id) noexcept { telemetry::SdkId::set(id); }

}  // extern "C"
