// A small JSON reader for the manifest and its cache file. Record-level failures use fixed texts, and
// every failure ends with " at line L column C" (line from 1; column counts the bytes read on that line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace downloader {

struct JsonError {
  std::string text;
};

class JsonReader {
 public:
  // Nesting deeper than this fails, so hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 128;

  // `text` must be valid UTF-8.
  explicit JsonReader(std::string_view text) : text_(text) {}

  // A record: an object with the named fields (any order, unknown keys skipped, each field once), or an
  // array with one element per field in declared order. read_field(i) reads the value of field i.
  // `required[i]` false lets field i be absent.
  bool read_struct(std::string_view expecting, std::string_view length_text, std::span<const std::string_view> fields,
                   std::span<const bool> required, const std::function<bool(size_t)>& read_field);

  // An object mapping strings to values; read_value(key) reads the value of that key.
  bool read_map(const std::function<bool(std::string&&)>& read_value);

  bool read_string(std::string& out);
  bool read_u64(uint64_t& out);
  // A string, or null for none.
  bool read_optional_string(std::optional<std::string>& out);

  // Only white space may remain.
  bool finish();

  const std::optional<JsonError>& error() const { return error_; }

 private:
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Position after `consumed` bytes of the text.
  bool fail_at(size_t consumed, std::string_view message);
  // At the byte not yet read (counted as read), or at the end of the text.
  bool fail_peek(std::string_view message);
  bool fail_here(std::string_view message) { return fail_at(pos_, message); }
  bool fail_eof(std::string_view message) { return fail_at(text_.size(), message); }

  bool invalid_type(std::string_view expecting);
  bool parse_string(std::string& out);
  bool parse_ident(std::string_view rest);
  // Number grammar; on success `out` holds its description for type errors.
  bool parse_number(std::string* describe);
  bool skip_value();
  bool enter();
  void leave() { ++depth_left_; }
  // Reads the members of the object whose `{` is next: `on_key` (may be empty) sees each key as
  // soon as it is read, `read_value` reads or skips its value after the colon.
  bool object_members(const std::function<bool(const std::string&)>& on_key,
                      const std::function<bool(std::string&&)>& read_value);
  bool struct_from_object(std::span<const std::string_view> fields, std::span<const bool> required,
                          const std::function<bool(size_t)>& read_field);
  bool struct_from_array(std::string_view length_text, std::span<const std::string_view> fields,
                         const std::function<bool(size_t)>& read_field);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
  std::optional<JsonError> error_;
};

// Compact JSON text of a string, with the usual escapes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace downloader
