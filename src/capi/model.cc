/*
 * Loads a model file into a handle and answers queries about its id, block size and sample rate.
 * The load checks the path first, then the file, then the id, and writes the handle only when all
 * three pass. A file rejected as invalid also leaves its cause for the calling thread.
 */
#include <cstring>
#include <new>
#include <string_view>

#include "capi/errors.h"
#include "capi/handles.h"
#include "common/utf8.h"
#include "murel/checked.h"

extern "C" {

uint32_t veq_model_create_from_file(VeqModel** out, const char* path) noexcept {
  if (out == nullptr || path == nullptr) return VEQ_NULL_POINTER;
  const std::string_view bytes(path);
  if (!veq::is_valid_utf8(bytes)) return VEQ_FILE_PATH_INVALID;
  try {
    runner::LoadResult loaded = runner::load_model_file(std::string(bytes));
    if (loaded.error) {
      const uint32_t code = capi::map_model_load_error(*loaded.error);
      if (code == VEQ_MODEL_INVALID) {
        const auto* e = std::get_if<veqmodel::ModelContainerError>(&*loaded.error);
        capi::set_model_invalid_cause(e != nullptr ? e->to_string().c_str() : "");
      }
      return code;
    }
    const std::string& id = loaded.model->id();
    // The id is handed out through c_str(), so a NUL inside it would cut it short for C callers.
    if (id.find('\0') != std::string::npos) {
      capi::set_model_invalid_cause("the model id holds a NUL character");
      return VEQ_MODEL_INVALID;
    }
    // Members are initialized in order: the model pointer moves first, and id still refers to the
    // live model that the handle now owns.
    auto* handle = new VeqModel{std::move(loaded.model), id};
    *out = handle;
    return VEQ_SUCCESS;
  } catch (...) {
    return VEQ_INTERNAL;
  }
}

void veq_model_destroy(VeqModel* model) noexcept { delete model; }

const char* veq_model_get_id(const VeqModel* model) noexcept {
  return model == nullptr ? nullptr : model->id.c_str();
}

uint32_t veq_model_get_optimal_block_size(const VeqModel* model, uint32_t sample_rate, size_t* out) noexcept {
  if (model == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  const runner::ModelRate rate = runner::model_rate(model->model->metadata());
  // A model without a rate has no block size; the product is checked, not wrapped.
  if (rate.sample_rate == 0) return VEQ_MODEL_INVALID;
  uint64_t product = 0;
  // For example, 48000 Hz with a hop of 160 at 16000 Hz gives 7680000 / 16000 = 480; 22050 Hz
  // gives 220.5, cut to 220.
  if (!murel::checked_mul(sample_rate, rate.hop_size, &product)) return VEQ_MODEL_INVALID;
  *out = static_cast<size_t>(product / rate.sample_rate);
  return VEQ_SUCCESS;
}

uint32_t veq_model_get_optimal_sample_rate(const VeqModel* model, uint32_t* out) noexcept {
  if (model == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  *out = runner::model_rate(model->model->metadata()).sample_rate;
  return VEQ_SUCCESS;
}

}  // extern "C"
