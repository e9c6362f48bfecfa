// Fetching a model file by id: the single entry of the model downloader.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "downloader/download_error.h"

namespace downloader {

// Makes sure `dir` holds a verified copy of the model's file for this library's model-file version and
// returns its path. The error's message() is the text the binding reports. `cancel`, when set and
// true, stops the transfer in progress within about a second and every one after it.
Expected<std::filesystem::path> download_model(std::string_view model_id, const std::filesystem::path& dir,
                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace downloader
