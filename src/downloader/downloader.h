// Fetching a model file by id: the single entry of the model downloader.
#pragma once

#include <filesystem>
#include <string_view>

#include "downloader/download_error.h"

namespace downloader {

// Makes sure `dir` holds a verified copy of the model's file for this library's model-file version and
// returns its path. The error's message() is the text the binding reports.
Expected<std::filesystem::path> download_model(std::string_view model_id, const std::filesystem::path& dir);

}  // namespace downloader
