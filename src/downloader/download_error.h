// The downloader's error values and the result type that carries them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/expected.h"
#include "common/utf8.h"

namespace downloader {

enum class DownloadErrorKind : uint8_t {
  Io,
  ManifestDownload,
  ManifestParse,
  ModelNotFound,
  MissingCompatibleVersion,
  FileDownload,
  ChecksumMismatch,
};

// Carries the finished text of the underlying failure, never the failure object itself.
class DownloadError {
 public:
  static DownloadError io(std::string text) { return DownloadError(DownloadErrorKind::Io, std::move(text)); }
  static DownloadError manifest_download(std::string text) {
    return DownloadError(DownloadErrorKind::ManifestDownload, std::move(text));
  }
  static DownloadError manifest_parse(std::string text) {
    return DownloadError(DownloadErrorKind::ManifestParse, std::move(text));
  }
  static DownloadError model_not_found(std::string model_id) {
    return DownloadError(DownloadErrorKind::ModelNotFound, std::move(model_id));
  }
  static DownloadError missing_compatible_version(std::string model_id, uint32_t version) {
    DownloadError e(DownloadErrorKind::MissingCompatibleVersion, std::move(model_id));
    e.version_ = version;
    return e;
  }
  static DownloadError file_download(std::string text) {
    return DownloadError(DownloadErrorKind::FileDownload, std::move(text));
  }
  static DownloadError checksum_mismatch() { return DownloadError(DownloadErrorKind::ChecksumMismatch, {}); }

  DownloadErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  uint32_t version() const { return version_; }

  // The text shown to the caller, always valid UTF-8. The details carry text from the server (file
  // names, URLs, header values quoted by the HTTP client), so control characters in them are escaped,
  // and paths, whose bytes need not be UTF-8, are shown with U+FFFD for what does not decode.
  std::string message() const {
    const std::string detail = veq::escape_controls(veq::utf8_lossy(detail_));
    switch (kind_) {
      case DownloadErrorKind::Io: return "I/O error: " + detail;
      case DownloadErrorKind::ManifestDownload: return "Failed to download manifest: " + detail;
      case DownloadErrorKind::ManifestParse: return "Failed to parse manifest: " + detail;
      case DownloadErrorKind::ModelNotFound: return "Model `" + detail + "` not found in manifest";
      case DownloadErrorKind::MissingCompatibleVersion:
        return "Model `" + detail + "` missing compatible version v" + std::to_string(version_);
      case DownloadErrorKind::FileDownload: return "Failed to download model file: " + detail;
      case DownloadErrorKind::ChecksumMismatch: return "Checksum mismatch for downloaded model";
    }
    return detail;
  }

 private:
  DownloadError(DownloadErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  DownloadErrorKind kind_;
  std::string detail_;
  uint32_t version_ = 0;
};

template <class T, class E = DownloadError>
using Expected = veq::Expected<T, E>;

}  // namespace downloader
