// The model manifest published by the download server, its lookup, and the cache-file record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/download_error.h"
#include "downloader/json_reader.h"

namespace downloader {

struct ManifestEntry {
  std::string file;      // location relative to the base URL
  std::string filename;  // name in the download directory (untrusted)
  std::string checksum;  // SHA-256 as hexadecimal text

  ManifestEntry clone() const { return *this; }
  bool operator==(const ManifestEntry&) const = default;

  static bool deserialize(JsonReader& reader, ManifestEntry& out);
};

struct ManifestModel {
  // std::less<std::string> orders by unsigned bytes, which is the order the cache file is written in.
  std::map<std::string, ManifestEntry> versions;

  static bool deserialize(JsonReader& reader, ManifestModel& out);
};

struct Manifest {
  std::map<std::string, ManifestModel> models;

  static bool deserialize(JsonReader& reader, Manifest& out);
};

// A whole JSON document holding a manifest.
Expected<Manifest, JsonError> parse_manifest(std::string_view text);

// The entry of `model_id` for format `version`, or ModelNotFound / MissingCompatibleVersion.
Expected<const ManifestEntry*> find_model_version(const Manifest& manifest, std::string_view model_id,
                                                 uint32_t version);

struct CachedManifest {
  uint64_t fetched_at = 0;  // Unix seconds at which the response headers arrived
  uint64_t max_age = 0;     // seconds of freshness after fetched_at; 0: never fresh
  std::optional<std::string> etag;
  Manifest manifest;
};

using SharedManifest = std::shared_ptr<const CachedManifest>;

Expected<CachedManifest, JsonError> parse_cached_manifest(std::string_view text);

// Compact JSON of the cache file: keys in declared order, maps in ascending byte order.
std::string serialize_cached_manifest(const CachedManifest& cached);

}  // namespace downloader
