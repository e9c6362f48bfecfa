// Strict UTF-8 checks and lossy decoding, shared by every subsystem that meets outside text
// (model ids, paths, environment values, manifests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veq {

// Length of the well-formed sequence at s[i], or of its longest valid prefix as a negative number
// (-1 for a byte that starts no sequence). No overlong forms, surrogates or values above U+10FFFF.
inline int utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  int len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -k;
    const uint8_t d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return -k;
  }
  return len;
}

inline bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const int len = utf8_sequence_length(s, i);
    if (len < 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

// Every ill-formed sequence (its longest valid prefix) becomes one U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const int len = utf8_sequence_length(s, i);
    if (len > 0) {
      out.append(s.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

// Text from outside made safe to show in a message: C0 controls, DEL and the C1 controls (as UTF-8)
// become escapes ("\n", "\r", "\t", "\0", "\u{1b}"), so that no message carries a line break or
// a terminal control sequence it was given. With `quote_marks`, '"' and '\\' are escaped as well,
// for text shown between quotes.
inline std::string escape_controls(std::string_view s, bool quote_marks = false) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  const auto escape_code = [&](unsigned c) {
    out += "\\u{";
    if (c >= 0x10) out.push_back(kHex[(c >> 4) & 0xF]);
    out.push_back(kHex[c & 0xF]);
    out += "}";
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      case '"':
      case '\\':
        if (quote_marks) out.push_back('\\');
        out.push_back(static_cast<char>(c));
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape_code(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      escape_code(static_cast<unsigned char>(s[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace veq
