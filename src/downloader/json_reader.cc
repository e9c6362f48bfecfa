/*
 * Walks the text once with a single cursor, `pos_`, and hands values to the caller through
 * callbacks instead of building a tree. A public read call skips white space, looks at the next
 * byte, then either parses the value or reports what stands there instead. Objects of every kind,
 * whether record, map or skipped value, go through object_members. A failing step stores an error
 * and returns false, and its callers pass that false straight up, so reading must stop there.
 * Values have to be read in document order, with finish() after the last one. append_json_string
 * is the writing side and shares no state with the reader.
 */
#include "downloader/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/utf8.h"

namespace downloader {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, so callers must test the sign before using the
// result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `cp` must be at most 0x10FFFF and no surrogate; parse_string rules both out before calling. The
// lead byte carries the top bits and each following byte six more: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string as it appears in a type error: quoted, with control characters escaped.
std::string quoted_for_message(std::string_view s) {
  // Appended, not built with operator+: GCC 12 warns falsely (-Wrestrict) on "..." + std::string&&.
  std::string out = "\"";
  out += veq::escape_controls(s, true);
  out += '"';
  return out;
}

// to_chars gives the shortest text that reads back as the same double. A whole number such as 100
// would then look like an integer in the message, so it becomes "100.0"; a result with an exponent
// is left alone.
std::string describe_float(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

bool JsonReader::fail_at(size_t consumed, std::string_view message) {
  if (error_) return false;
  // fail_peek passes pos_ + 1, which is one past the end when nothing is left to read.
  if (consumed > text_.size()) consumed = text_.size();
  size_t line = 1, column = 0;
  for (size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_ = JsonError{std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column)};
  return false;
}

bool JsonReader::fail_peek(std::string_view message) { return fail_at(pos_ + 1, message); }

void JsonReader::skip_ws() {
  while (!at_end()) {
    const char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Does not consume the bracket, so the error points at it. 128 open levels pass and the 129th
// fails. A level that closes properly must call leave(), or siblings would use up the depth meant
// for nesting.
bool JsonReader::enter() {
  if (depth_left_ == 0) return fail_peek("recursion limit exceeded");
  --depth_left_;
  return true;
}

// The caller has already consumed the first letter. What follows the literal isn't checked: in
// "nullx" the x is left for the next read to refuse.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (peek() != want) return fail_peek("expected ident");
    ++pos_;
  }
  return true;
}

// The cursor must be on the opening quote. Decoded bytes are appended to `out`, which isn't
// cleared here and may hold part of the string after a failure.
bool JsonReader::parse_string(std::string& out) {
  ++pos_;  // opening quote
  for (;;) {
    if (at_end()) return fail_eof("EOF while parsing a string");
    // Unsigned, because bytes of 0x80 and above could be negative as char and would then fail the
    // control character test below.
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a string");
    // Consumed before the switch, so "invalid escape" from the default case counts this byte in
    // its column.
    const char esc = text_[pos_++];
    switch (esc) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Takes exactly four digits, so `v` can't exceed 0xFFFF. The cursor stays on a bad digit
        // for the error position.
        auto read_hex4 = [this](uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail_eof("EOF while parsing a string");
            const int h = hex_value(text_[pos_]);
            if (h < 0) return fail_peek("invalid escape");
            v = v * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          return true;
        };
        uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        // A trailing surrogate is legal only as the second half of a pair, which is read further
        // down; meeting one here means it came first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The length test comes first because both of the following bytes are read.
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail_here("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail_here("invalid escape");
    }
  }
}

// The cursor must be on a minus sign or a digit. The grammar is checked by hand first, and the
// library conversions then run only on text already known to be a JSON number.
bool JsonReader::parse_number(std::string* describe) {
  const size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_eof("EOF while parsing a value");
  // A leading zero must stand alone before the fraction or exponent: 0.5 and -0 pass, 012 fails at
  // the 1.
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return fail_peek("invalid number");
  } else if (is_digit(peek())) {
    while (!at_end() && is_digit(peek())) ++pos_;
  } else {
    return fail_peek("invalid number");
  }
  bool integer = true;
  if (!at_end() && peek() == '.') {
    integer = false;
    ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) return fail_peek("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) return fail_peek("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  // Without `describe` only the grammar counts, so a skipped value such as 1e999 is accepted
  // whatever its size.
  if (describe == nullptr) return true;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integer) {
    // The sign picks the type, which covers -9223372036854775808 up to 18446744073709551615. An
    // integer outside that range falls through and is described as floating point.
    if (negative) {
      int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        *describe = "integer `" + std::to_string(v) + "`";
        return true;
      }
    } else {
      uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        *describe = "integer `" + std::to_string(v) + "`";
        return true;
      }
    }
  }
  // strtod needs a terminated string, and the view gives no terminator after the number.
  const std::string digits(first, last);
  const double v = std::strtod(digits.c_str(), nullptr);
  // Overflow, as with 1e400, comes back as plus or minus HUGE_VAL. Underflow isn't an error here.
  if (v == HUGE_VAL || v == -HUGE_VAL) return fail_here("number out of range");
  *describe = "floating point `" + describe_float(v) + "`";
  return true;
}

// Never returns true. Scalars are parsed in full so that the message can show them and the
// position falls after them; a malformed one reports its own syntax error instead. Arrays and
// objects are only named, with the cursor still on the bracket.
bool JsonReader::invalid_type(std::string_view expecting) {
  if (at_end()) return fail_eof("EOF while parsing a value");
  std::string found;
  const char c = peek();
  if (c == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return false;
    found = "null";
  } else if (c == 't') {
    ++pos_;
    if (!parse_ident("rue")) return false;
    found = "boolean `true`";
  } else if (c == 'f') {
    ++pos_;
    if (!parse_ident("alse")) return false;
    found = "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    if (!parse_number(&found)) return false;
  } else if (c == '"') {
    std::string s;
    if (!parse_string(s)) return false;
    found = "string " + quoted_for_message(s);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return fail_peek("expected value");
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expecting));
}

// Discards one value but still checks its whole grammar, so broken JSON under an unknown key fails
// the document. Arrays recurse here and objects through object_members; both call enter(), which
// bounds the recursion.
bool JsonReader::skip_value() {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a value");
  const char c = peek();
  switch (c) {
    case '"': {
      std::string ignored;
      return parse_string(ignored);
    }
    case 'n': ++pos_; return parse_ident("ull");
    case 't': ++pos_; return parse_ident("rue");
    case 'f': ++pos_; return parse_ident("alse");
    case '[': {
      if (!enter()) return false;
      ++pos_;
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing a list");
      if (peek() != ']') {
        for (;;) {
          if (!skip_value()) return false;
          skip_ws();
          if (at_end()) return fail_eof("EOF while parsing a list");
          if (peek() == ',') {
            ++pos_;
            skip_ws();
            // Tested here because skip_value would report the bracket as "expected value".
            if (!at_end() && peek() == ']') return fail_peek("trailing comma");
            continue;
          }
          if (peek() == ']') break;
          return fail_peek("expected `,` or `]`");
        }
      }
      ++pos_;
      leave();
      return true;
    }
    case '{':
      // No key callback, so repeated keys in a skipped object are accepted.
      return object_members(nullptr, [this](std::string&&) { return skip_value(); });
    default:
      if (c == '-' || is_digit(c)) return parse_number(nullptr);
      return fail_peek("expected value");
  }
}

// A value of another type leaves `out` untouched; it is cleared only once a string is certain,
// since parse_string appends.
bool JsonReader::read_string(std::string& out) {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a value");
  if (peek() != '"') return invalid_type("a string");
  out.clear();
  return parse_string(out);
}

bool JsonReader::read_optional_string(std::optional<std::string>& out) {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a value");
  if (peek() == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  // Read into a local first, so a failure leaves the old value of `out` in place.
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

// `out` may be changed even on failure, because from_chars stores whatever prefix it could read.
// Negative numbers go to invalid_type.
bool JsonReader::read_u64(uint64_t& out) {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a value");
  if (is_digit(peek())) {
    const size_t start = pos_;
    std::string found;
    if (!parse_number(&found)) return false;
    const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, out);
    // The end pointer must match too: for 1.5 from_chars succeeds with 1 but stops at the point,
    // so 1.5 and 1e3 are both type errors.
    if (r.ec == std::errc() && r.ptr == text_.data() + pos_) return true;
    return fail_here("invalid type: " + found + ", expected u64");
  }
  return invalid_type("u64");
}

// The cursor must be on the opening brace. `read_value` has to consume exactly one value, because
// the loop expects a comma or closing brace next.
bool JsonReader::object_members(const std::function<bool(const std::string&)>& on_key,
                                const std::function<bool(std::string&&)>& read_value) {
  if (!enter()) return false;
  ++pos_;
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing an object");
  if (peek() != '}') {
    for (;;) {
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != '"') return fail_peek("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      // Runs before the colon is read, so an error raised by the callback is placed right after
      // the key.
      if (on_key && !on_key(key)) return false;
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++pos_;
      if (!read_value(std::move(key))) return false;
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail_peek("trailing comma");
        continue;
      }
      if (peek() == '}') break;
      return fail_peek("expected `,` or `}`");
    }
  }
  ++pos_;
  leave();
  return true;
}

// Repeated keys aren't detected; each one reaches the callback, which decides what to do with
// them.
bool JsonReader::read_map(const std::function<bool(std::string&&)>& read_value) {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a value");
  if (peek() != '{') return invalid_type("a map");
  return object_members(nullptr, read_value);
}

// The two callbacks share `index`: on_key sets it and on_value uses it, which works because
// object_members calls them in strict alternation. The value fields.size() stands for an unknown
// key. `required` must be at least as long as `fields`.
bool JsonReader::struct_from_object(std::span<const std::string_view> fields, std::span<const bool> required,
                                    const std::function<bool(size_t)>& read_field) {
  std::vector<bool> seen(fields.size(), false);
  size_t index = fields.size();
  const auto on_key = [&](const std::string& key) {
    // Without this reset an unknown key would be read as the field before it.
    index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) index = i;
    }
    if (index < fields.size() && seen[index]) return fail_here("duplicate field `" + key + "`");
    return true;
  };
  const auto on_value = [&](std::string&&) {
    if (index < fields.size()) {
      seen[index] = true;
      return read_field(index);
    }
    return skip_value();
  };
  if (!object_members(on_key, on_value)) return false;
  // Runs after the closing brace; of several missing fields, the first in declared order is
  // reported.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (required[i] && !seen[i]) return fail_here("missing field `" + std::string(fields[i]) + "`");
  }
  return true;
}

// Takes no `required` list: in array form every field needs an element, and an optional one must
// be written as null. With four fields, [1,2] fails with "invalid length 2".
bool JsonReader::struct_from_array(std::string_view length_text, std::span<const std::string_view> fields,
                                   const std::function<bool(size_t)>& read_field) {
  if (!enter()) return false;
  ++pos_;
  for (size_t i = 0; i < fields.size(); ++i) {
    skip_ws();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      leave();
      return fail_here("invalid length " + std::to_string(i) + ", expected " + std::string(length_text));
    }
    // The comma is read at the start of each later element, after the check for an early end.
    if (i > 0) {
      if (peek() != ',') return fail_peek("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing a list");
      if (peek() == ']') return fail_peek("trailing comma");
    }
    if (!read_field(i)) return false;
  }
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    leave();
    return true;
  }
  // Surplus elements are refused, with a different text from a bare trailing comma.
  if (peek() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  return fail_peek("expected `,` or `]`");
}

// `length_text` serves only the array form, and `expecting` only a value that is neither object
// nor array.
bool JsonReader::read_struct(std::string_view expecting, std::string_view length_text,
                             std::span<const std::string_view> fields, std::span<const bool> required,
                             const std::function<bool(size_t)>& read_field) {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a value");
  if (peek() == '{') return struct_from_object(fields, required, read_field);
  if (peek() == '[') return struct_from_array(length_text, fields, read_field);
  return invalid_type(expecting);
}

bool JsonReader::finish() {
  skip_ws();
  if (!at_end()) return fail_peek("trailing characters");
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace downloader
