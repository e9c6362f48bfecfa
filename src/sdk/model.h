// Typed wrapper over the model functions of the C interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "capi/veq.h"
#include "sdk/error.h"

namespace sdk {

// Opens a model file. A path with an embedded NUL cannot name a file: FilePathInvalid, with no
// file-system access.
Outcome<VeqModel*> model_create_from_file(const std::string& path);

// The model's id, or "unknown" when the core has none or it is not valid UTF-8.
std::string model_get_id(const VeqModel* model);

Outcome<uint32_t> model_get_optimal_sample_rate(const VeqModel* model);
Outcome<size_t> model_get_optimal_block_size(const VeqModel* model, uint32_t sample_rate);

// The core's version text, or "unknown" when it is not valid UTF-8.
std::string sdk_version();

// Fetches a model by id into `download_dir` and returns the file's full path (bytes as the file
// system has them). `cancel`, when set and true, stops the download.
Outcome<std::string> download_model(const std::string& model_id, const std::string& download_dir,
                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace sdk
