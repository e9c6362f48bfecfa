// Putting one verified model file into the download directory.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "downloader/download_error.h"
#include "downloader/manifest.h"

namespace downloader {

// Sibling of `target` named "<name>.<16 random hexadecimal digits>.download": nobody can prepare it
// in advance.
std::filesystem::path temp_download_path(const std::filesystem::path& target);

// A new file beside its target, created exclusively (never through a symbolic link or over an
// existing entry) and removed on destruction unless committed.
class TempFile {
 public:
  // Fails with the system's text when no such file can be created.
  static Expected<TempFile> create_beside(const std::filesystem::path& target);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Writes all of `data`; false with errno set on failure.
  bool write_all(const char* data, size_t size);
  // Flushes to the disk and closes; false with errno set on failure.
  bool finish();
  // Renames the file over `target` (replacing the entry itself, never what a link there points to);
  // false with errno set on failure, the file then stays ours to remove.
  bool commit(const std::filesystem::path& target);

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
  bool committed_ = false;
};

// True when the file's SHA-256 as hexadecimal text equals `expected`, ignoring ASCII case. A symbolic
// link is not followed.
Expected<bool> verify_checksum(const std::filesystem::path& path, std::string_view expected);

// A manifest file name is joined to the download directory only when it names a plain file inside it:
// not empty, not "." or "..", no '/' or '\\', no NUL.
bool is_plain_file_name(std::string_view name);
// ... and is none of the downloader's own files: the manifest cache, or a temporary "*.download".
bool is_reserved_file_name(std::string_view name);

// The path of a verified copy of the entry's file in `dir`, downloaded when missing or different. The
// body is streamed to a temporary file while it is hashed, so memory use does not grow with its size.
Expected<std::filesystem::path> download_model_file(const ManifestEntry& entry, const std::filesystem::path& dir,
                                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace downloader
