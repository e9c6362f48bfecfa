// Putting one verified model file into the download directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "downloader/download_error.h"
#include "downloader/manifest.h"

namespace downloader {

// Sibling of `target` named "<name>.<pid>.<counter>.download"; the counter is process-wide.
std::filesystem::path temp_download_path(const std::filesystem::path& target);

// True when the file's SHA-256 as hexadecimal text equals `expected`, ignoring ASCII case.
Expected<bool> verify_checksum(const std::filesystem::path& path, std::string_view expected);

// A manifest file name is joined to the download directory only when it names a plain file inside it:
// not empty, not "." or "..", no '/' or '\\', no NUL.
bool is_plain_file_name(std::string_view name);

// The path of a verified copy of the entry's file in `dir`, downloaded when missing or different.
Expected<std::filesystem::path> download_model_file(const ManifestEntry& entry, const std::filesystem::path& dir);

}  // namespace downloader
