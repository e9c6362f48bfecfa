// The manifest, from the process-wide memory slot, the cache file in the download directory, or the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "downloader/download_error.h"
#include "downloader/manifest.h"

namespace downloader {

inline constexpr const char* kCacheFileName = ".manifest-cache.json";
inline constexpr std::chrono::seconds kManifestTimeout{30};
inline constexpr size_t kMaxManifestBytes = 10 * 1024 * 1024;

struct CacheDirectives {
  uint64_t max_age = 0;
  bool no_store = false;
};

// Freshness from the joined Cache-Control text and the Age value.
CacheDirectives parse_cache_control(std::string_view cache_control, uint64_t age);

// A fresh manifest, or (with `stale`) one the server has revalidated unless a newer one than this call's
// start is already in memory. Retrievals in one process are serialised by one lock. `cancel`, when set
// and true, stops the request.
Expected<SharedManifest> get_manifest(const std::filesystem::path& dir, const SharedManifest& stale = nullptr,
                                      const std::atomic<bool>* cancel = nullptr);

}  // namespace downloader
