/*
 * Converts the manifest and its cache record between JSON text and nested maps. Parsing runs top
 * down: each deserialize gives read_struct a field table and a callback, and the callback passes
 * the same reader to the level below, so the lambdas nest as the document does. The parse
 * functions accept a text only when finish() finds nothing after the value. Writing is done by
 * hand in the shape that parse_cached_manifest reads back, so the two must change together.
 */
#include "downloader/manifest.h"

#include <array>

namespace downloader {

namespace {

constexpr std::array<bool, 1> kOneRequired = {true};

// Key names must match the kFields tables below, or the cache file can't be read back. An empty
// manifest gives {"models":{}}.
void append_manifest(std::string& out, const Manifest& m) {
  out += "{\"models\":{";
  bool first_model = true;
  for (const auto& [id, model] : m.models) {
    // Commas go before every member except the first, as the reader refuses a trailing one.
    if (!first_model) out.push_back(',');
    first_model = false;
    append_json_string(out, id);
    out += ":{\"versions\":{";
    bool first_version = true;
    for (const auto& [key, entry] : model.versions) {
      if (!first_version) out.push_back(',');
      first_version = false;
      append_json_string(out, key);
      out += ":{\"file\":";
      append_json_string(out, entry.file);
      out += ",\"filename\":";
      append_json_string(out, entry.filename);
      out += ",\"checksum\":";
      append_json_string(out, entry.checksum);
      out.push_back('}');
    }
    out += "}}";
  }
  out += "}}";
}

}  // namespace

bool ManifestEntry::deserialize(JsonReader& reader, ManifestEntry& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"file", "filename", "checksum"};
  static constexpr std::array<bool, 3> kRequired = {true, true, true};
  return reader.read_struct("struct ModelMetadata", "struct ModelMetadata with 3 elements", kFields, kRequired,
                            [&](size_t i) {
                              // The index follows the order of kFields, so reordering that table
                              // means changing this choice as well.
                              std::string& field = i == 0 ? out.file : (i == 1 ? out.filename : out.checksum);
                              return reader.read_string(field);
                            });
}

bool ManifestModel::deserialize(JsonReader& reader, ManifestModel& out) {
  static constexpr std::array<std::string_view, 1> kFields = {"versions"};
  return reader.read_struct("struct Model", "struct Model with 1 element", kFields, kOneRequired, [&](size_t) {
    out.versions.clear();
    return reader.read_map([&](std::string&& key) {
      ManifestEntry entry;
      if (!ManifestEntry::deserialize(reader, entry)) return false;
      // read_map lets repeated keys through, so the last one wins here, while a repeated record
      // field is an error. The entry is stored only after it was read completely.
      out.versions.insert_or_assign(std::move(key), std::move(entry));
      return true;
    });
  });
}

bool Manifest::deserialize(JsonReader& reader, Manifest& out) {
  static constexpr std::array<std::string_view, 1> kFields = {"models"};
  return reader.read_struct("struct Manifest", "struct Manifest with 1 element", kFields, kOneRequired, [&](size_t) {
    out.models.clear();
    return reader.read_map([&](std::string&& key) {
      ManifestModel model;
      if (!ManifestModel::deserialize(reader, model)) return false;
      out.models.insert_or_assign(std::move(key), std::move(model));
      return true;
    });
  });
}

Expected<Manifest, JsonError> parse_manifest(std::string_view text) {
  JsonReader reader(text);
  Manifest m;
  // finish() runs only after a successful read. Every false result has stored an error, which
  // makes the dereference valid.
  if (!Manifest::deserialize(reader, m) || !reader.finish()) return *reader.error();
  return m;
}

// The pointer refers into `manifest` and is valid only while that entry exists. Version 3 is
// looked up as exactly "v3", with no fallback to another version.
Expected<const ManifestEntry*> find_model_version(const Manifest& manifest, std::string_view model_id,
                                                 uint32_t version) {
  const auto model = manifest.models.find(std::string(model_id));
  if (model == manifest.models.end()) return DownloadError::model_not_found(std::string(model_id));
  std::string key = "v";
  key += std::to_string(version);
  const auto entry = model->second.versions.find(key);
  if (entry == model->second.versions.end()) {
    return DownloadError::missing_compatible_version(std::string(model_id), version);
  }
  return &entry->second;
}

// Only `etag` may be absent from an object, and it then stays empty just as with null. The switch
// cases follow the order of kFields.
Expected<CachedManifest, JsonError> parse_cached_manifest(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kFields = {"fetched_at", "max_age", "etag", "manifest"};
  static constexpr std::array<bool, 4> kRequired = {true, true, false, true};
  JsonReader reader(text);
  CachedManifest c;
  const bool ok = reader.read_struct("struct CachedManifest", "struct CachedManifest with 4 elements", kFields,
                                     kRequired, [&](size_t i) {
                                       switch (i) {
                                         case 0: return reader.read_u64(c.fetched_at);
                                         case 1: return reader.read_u64(c.max_age);
                                         case 2: return reader.read_optional_string(c.etag);
                                         default: return Manifest::deserialize(reader, c.manifest);
                                       }
                                     });
  if (!ok || !reader.finish()) return *reader.error();
  return c;
}

// A missing etag is written as null, which read_optional_string turns back into none.
std::string serialize_cached_manifest(const CachedManifest& cached) {
  std::string out = "{\"fetched_at\":" + std::to_string(cached.fetched_at) +
                    ",\"max_age\":" + std::to_string(cached.max_age) + ",\"etag\":";
  if (cached.etag) {
    append_json_string(out, *cached.etag);
  } else {
    out += "null";
  }
  out += ",\"manifest\":";
  append_manifest(out, cached.manifest);
  out.push_back('}');
  return out;
}

}  // namespace downloader
