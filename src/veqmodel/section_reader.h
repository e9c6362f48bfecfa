// Cursor over the serialised model section and the primitive value decoders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/expected.h"

namespace veqmodel {

// Integer width named by a varint marker, or expected by a field.
enum class IntWidth : uint8_t { U32, U64, U128, Reserved };
const char* int_width_name(IntWidth w);

struct SectionDecodeError {
  enum class Kind : uint8_t { Truncated, BadIntegerMarker, BadVariant, BadBool, BadUtf8, BadDuration, Message, NonFinite,
                             OutOfRange };

  Kind kind = Kind::Message;
  uint64_t missing = 0;               // Truncated
  IntWidth expected = IntWidth::U64;  // BadIntegerMarker
  IntWidth found_width = IntWidth::U64;
  const char* type_name = "";  // BadVariant
  uint32_t found_index = 0;
  uint8_t found_byte = 0;  // BadBool
  uint64_t secs = 0;       // BadDuration
  uint32_t nanos = 0;
  const char* message = "";  // Message (static text)
  uint64_t element = 0;      // NonFinite, OutOfRange: the first bad element of the tensor's data, its value,
  float value = 0.0f;
  const char* record = "";  // and the record and field holding the tensor (static text);
  const char* field = "";
  const char* bound = "";  // OutOfRange: what the value breaks, as "holds <bound>" (static text)

  static SectionDecodeError truncated(uint64_t missing);
  static SectionDecodeError bad_integer_marker(IntWidth expected, IntWidth found);
  static SectionDecodeError bad_variant(const char* type_name, uint32_t found);
  static SectionDecodeError bad_bool(uint8_t found);
  static SectionDecodeError bad_utf8();
  static SectionDecodeError bad_duration(uint64_t secs, uint32_t nanos);
  static SectionDecodeError with_message(const char* text);
  static SectionDecodeError non_finite(uint64_t element, float value);
  // A finite value no layer can compute with (a weight beyond the magnitude bound, a negative variance).
  static SectionDecodeError out_of_range(uint64_t element, float value, const char* bound);
  // The two kinds that name a tensor's element, and its record and field once known.
  bool names_element() const { return kind == Kind::NonFinite || kind == Kind::OutOfRange; }

  std::string to_string() const;
};

using DecodeStatus = veq::Status<SectionDecodeError>;

struct SectionReader {
  SectionReader(const uint8_t* data, uint64_t length) : position(data), remaining(length) {}

  const uint8_t* position;
  uint64_t remaining;
  uint64_t consumed = 0;

  // Advances past n bytes already known to be present.
  void advance(uint64_t n) {
    position += n;
    remaining -= n;
    consumed = (consumed > UINT64_MAX - n) ? UINT64_MAX : consumed + n;
  }
};

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 10^9 after decoding
  bool operator==(const Duration&) const = default;
};

DecodeStatus read_varint_u64(SectionReader& r, uint64_t& out);
DecodeStatus read_varint_u32(SectionReader& r, uint32_t& out);
DecodeStatus read_u8(SectionReader& r, uint8_t& out);
DecodeStatus read_f32(SectionReader& r, float& out);
DecodeStatus read_bool(SectionReader& r, bool& out);
DecodeStatus read_string(SectionReader& r, std::string& out);
DecodeStatus decode_duration(SectionReader& r, Duration& out);
// An enumeration index below count; else BadVariant(type_name, index).
DecodeStatus read_enum_index(SectionReader& r, uint32_t count, const char* type_name, uint32_t& out);

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(const uint8_t* data, uint64_t length);

// Optional value: tag 0 absent, 1 present followed by the value; other tags are BadVariant.
// On failure the value is left absent.
template <class T, class F>
DecodeStatus decode_option(SectionReader& r, std::optional<T>& out, const char* type_name, F&& decode_inner) {
  out.reset();
  uint8_t tag = 0;
  VEQ_TRY(read_u8(r, tag));
  if (tag == 0) return {};
  if (tag != 1) return SectionDecodeError::bad_variant(type_name, tag);
  out.emplace();
  DecodeStatus st = decode_inner(r, *out);
  if (!st.ok()) out.reset();
  return st;
}

DecodeStatus decode_option_f32(SectionReader& r, std::optional<float>& out);

}  // namespace veqmodel
