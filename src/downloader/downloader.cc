#include "downloader/downloader.h"

#include <system_error>

#include "downloader/manifest_cache.h"
#include "downloader/model_file.h"
#include "veqmodel/container_format.h"

namespace downloader {

Expected<std::filesystem::path> download_model(std::string_view model_id, const std::filesystem::path& dir,
                                               const std::atomic<bool>* cancel) {
  // The version the loader takes (what the C interface reports as compatible).
  const uint32_t version = veqmodel::kFormatVersion;

  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return DownloadError::io("cannot create directory " + dir.string() + ": " + ec.message());
  }

  auto first = get_manifest(dir, nullptr, cancel);
  if (!first) return std::move(first).error();
  SharedManifest current = std::move(first).value();

  ManifestEntry entry;
  if (auto found = find_model_version(current->manifest, model_id, version)) {
    entry = found.value()->clone();
  } else {
    // The model may have been published since this manifest was fetched: ask the server once.
    auto second = get_manifest(dir, current, cancel);
    if (!second) return std::move(second).error();
    current = std::move(second).value();
    auto again = find_model_version(current->manifest, model_id, version);
    if (!again) return std::move(again).error();
    entry = again.value()->clone();
  }

  auto downloaded = download_model_file(entry, dir, cancel);
  if (downloaded) return downloaded;

  // The server may have replaced the file since the manifest was fetched: retry once with a changed entry.
  auto revalidated = get_manifest(dir, current, cancel);
  if (!revalidated) return downloaded;
  current = std::move(revalidated).value();
  auto changed = find_model_version(current->manifest, model_id, version);
  if (!changed || *changed.value() == entry) return downloaded;
  const ManifestEntry retry = changed.value()->clone();
  current.reset();
  return download_model_file(retry, dir, cancel);
}

}  // namespace downloader
