/*
 * Decodes primitive values of the model section from a byte cursor: integers, bytes, floats,
 * bools, strings, durations and enumeration indices. A reader checks that the bytes it needs are
 * present before it takes them and advances; a failure comes back as a SectionDecodeError, which
 * to_string turns into text. Both integer readers share read_varint, and the larger decoders chain
 * the smaller ones through VEQ_TRY, so the first error ends the decode. The cursor may then stand
 * past the parts already read.
 */
#include "veqmodel/section_reader.h"

#include "common/utf8.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace veqmodel {

namespace {

constexpr uint32_t kNanosPerSec = 1'000'000'000;

// Folds from the last byte down, so p[0] ends up lowest whatever the host's byte order: 34 12
// gives 0x1234. The caller has checked that the bytes are present; eight is the limit.
uint64_t load_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A first byte of 0 to 250 is the value itself; 251, 252 and 253 announce a payload of 2, 4 or 8
// bytes. So 251 2C 01 gives 300 and advances by 3. On an error neither out nor the cursor has
// moved.
DecodeStatus read_varint(SectionReader& r, IntWidth width, uint64_t& out) {
  if (r.remaining == 0) return SectionDecodeError::truncated(1);
  const uint8_t marker = r.position[0];
  if (marker < 251) {
    out = marker;
    r.advance(1);
    return {};
  }
  if (marker == 254) return SectionDecodeError::bad_integer_marker(width, IntWidth::U128);
  if (marker == 255) return SectionDecodeError::bad_integer_marker(width, IntWidth::Reserved);
  // Refused by its marker even if the value would fit in 32 bits; read_varint_u32 relies on this
  // for its narrowing cast.
  if (marker == 253 && width == IntWidth::U32) return SectionDecodeError::bad_integer_marker(width, IntWidth::U64);
  const int payload = marker == 251 ? 2 : (marker == 252 ? 4 : 8);
  const uint64_t total = 1 + static_cast<uint64_t>(payload);
  // total includes the marker: 252 with 3 bytes remaining needs 5, so 2 are reported missing.
  if (r.remaining < total) return SectionDecodeError::truncated(total - r.remaining);
  out = load_le(r.position + 1, payload);
  r.advance(total);
  return {};
}

}  // namespace

const char* int_width_name(IntWidth w) {
  switch (w) {
    case IntWidth::U32: return "u32";
    case IntWidth::U64: return "u64";
    case IntWidth::U128: return "u128";
    case IntWidth::Reserved: return "reserved";
  }
  return "?";
}

SectionDecodeError SectionDecodeError::truncated(uint64_t missing) {
  SectionDecodeError e;
  e.kind = Kind::Truncated;
  e.missing = missing;
  return e;
}

SectionDecodeError SectionDecodeError::bad_integer_marker(IntWidth expected, IntWidth found) {
  SectionDecodeError e;
  e.kind = Kind::BadIntegerMarker;
  e.expected = expected;
  e.found_width = found;
  return e;
}

// Factories that take text keep the pointer, so the text must outlive the error.
SectionDecodeError SectionDecodeError::bad_variant(const char* type_name, uint32_t found) {
  SectionDecodeError e;
  e.kind = Kind::BadVariant;
  e.type_name = type_name;
  e.found_index = found;
  return e;
}

SectionDecodeError SectionDecodeError::bad_bool(uint8_t found) {
  SectionDecodeError e;
  e.kind = Kind::BadBool;
  e.found_byte = found;
  return e;
}

SectionDecodeError SectionDecodeError::bad_utf8() {
  SectionDecodeError e;
  e.kind = Kind::BadUtf8;
  return e;
}

SectionDecodeError SectionDecodeError::bad_duration(uint64_t secs, uint32_t nanos) {
  SectionDecodeError e;
  e.kind = Kind::BadDuration;
  e.secs = secs;
  e.nanos = nanos;
  return e;
}

// record and field stay empty here: the tensor decoder knows the element but not its holder, and
// in_field adds the names on the way up.
SectionDecodeError SectionDecodeError::non_finite(uint64_t element, float value) {
  SectionDecodeError e;
  e.kind = Kind::NonFinite;
  e.element = element;
  e.value = value;
  return e;
}

SectionDecodeError SectionDecodeError::out_of_range(uint64_t element, float value, const char* bound) {
  SectionDecodeError e;
  e.kind = Kind::OutOfRange;
  e.element = element;
  e.value = value;
  e.bound = bound;
  return e;
}

SectionDecodeError SectionDecodeError::with_message(const char* text) {
  SectionDecodeError e;
  e.kind = Kind::Message;
  e.message = text;
  return e;
}

std::string SectionDecodeError::to_string() const {
  // Longer text is cut at 255 characters and still terminated; Message returns its own text uncut.
  char buf[256];
  switch (kind) {
    case Kind::Truncated:
      std::snprintf(buf, sizeof buf, "truncated: %llu more bytes needed", static_cast<unsigned long long>(missing));
      break;
    case Kind::BadIntegerMarker:
      std::snprintf(buf, sizeof buf, "bad integer marker: expected %s, found %s", int_width_name(expected),
                    int_width_name(found_width));
      break;
    case Kind::BadVariant:
      std::snprintf(buf, sizeof buf, "bad variant %u for %s", found_index, type_name);
      break;
    case Kind::BadBool:
      std::snprintf(buf, sizeof buf, "bad bool byte %u", static_cast<unsigned>(found_byte));
      break;
    case Kind::BadUtf8:
      std::snprintf(buf, sizeof buf, "string is not valid UTF-8");
      break;
    case Kind::BadDuration:
      std::snprintf(buf, sizeof buf, "duration overflows: %llu s %u ns", static_cast<unsigned long long>(secs), nanos);
      break;
    case Kind::Message:
      return message;
    case Kind::NonFinite:
      // isnan is tested first because NaN compares false with 0 and would otherwise print as -inf.
      // The dot appears just when a record name is set.
      std::snprintf(buf, sizeof buf, "weight tensor %s%s%s holds a non-finite value (%s) at element %llu", record,
                    *record != '\0' ? "." : "", field, std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf",
                    static_cast<unsigned long long>(element));
      break;
    case Kind::OutOfRange:
      std::snprintf(buf, sizeof buf, "weight tensor %s%s%s holds %s (%g) at element %llu", record,
                    *record != '\0' ? "." : "", field, bound, static_cast<double>(value),
                    static_cast<unsigned long long>(element));
      break;
  }
  return buf;
}

DecodeStatus read_varint_u64(SectionReader& r, uint64_t& out) { return read_varint(r, IntWidth::U64, out); }

DecodeStatus read_varint_u32(SectionReader& r, uint32_t& out) {
  uint64_t v = 0;
  VEQ_TRY(read_varint(r, IntWidth::U32, v));
  out = static_cast<uint32_t>(v);
  return {};
}

DecodeStatus read_u8(SectionReader& r, uint8_t& out) {
  if (r.remaining == 0) return SectionDecodeError::truncated(1);
  out = r.position[0];
  r.advance(1);
  return {};
}

// Going through an integer keeps the exact bit pattern and asks no alignment of position. NaN and
// infinities are accepted here.
DecodeStatus read_f32(SectionReader& r, float& out) {
  if (r.remaining < 4) return SectionDecodeError::truncated(4 - r.remaining);
  const uint32_t bits = static_cast<uint32_t>(load_le(r.position, 4));
  std::memcpy(&out, &bits, sizeof out);
  r.advance(4);
  return {};
}

DecodeStatus read_bool(SectionReader& r, bool& out) {
  uint8_t b = 0;
  VEQ_TRY(read_u8(r, b));
  if (b > 1) return SectionDecodeError::bad_bool(b);
  out = b == 1;
  return {};
}

bool is_valid_utf8(const uint8_t* s, uint64_t n) {
  return veq::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s), n));
}

// The length counts bytes, not characters. Validation runs on the section's own bytes, so a
// refused string leaves out unchanged.
DecodeStatus read_string(SectionReader& r, std::string& out) {
  uint64_t n = 0;
  VEQ_TRY(read_varint_u64(r, n));
  // Checked before any storage is taken: the length is untrusted.
  if (n > r.remaining) return SectionDecodeError::truncated(n - r.remaining);
  if (!is_valid_utf8(r.position, n)) return SectionDecodeError::bad_utf8();
  out.assign(reinterpret_cast<const char*>(r.position), n);
  r.advance(n);
  return {};
}

// Whole seconds in nanos are carried over: 5 s and 2,500,000,000 ns become 7 s and 500,000,000 ns.
DecodeStatus decode_duration(SectionReader& r, Duration& out) {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  VEQ_TRY(read_varint_u64(r, secs));
  VEQ_TRY(read_varint_u32(r, nanos));
  if (nanos >= kNanosPerSec) {
    const uint64_t carry = nanos / kNanosPerSec;
    // Compared by subtraction because secs + carry could wrap. A 32-bit nanos carries at most 4,
    // so just the four largest second counts can fail.
    if (secs > UINT64_MAX - carry) return SectionDecodeError::bad_duration(secs, nanos);
    secs += carry;
    nanos %= kNanosPerSec;
  }
  out = Duration{secs, nanos};
  return {};
}

// out is written after the range check, so a caller may cast it to the enumeration directly. With
// count 3, index 2 passes and 3 is refused.
DecodeStatus read_enum_index(SectionReader& r, uint32_t count, const char* type_name, uint32_t& out) {
  uint32_t index = 0;
  VEQ_TRY(read_varint_u32(r, index));
  if (index >= count) return SectionDecodeError::bad_variant(type_name, index);
  out = index;
  return {};
}

// decode_option handles the tag and the reset on failure; a present value takes five bytes, tag
// included.
DecodeStatus decode_option_f32(SectionReader& r, std::optional<float>& out) {
  return decode_option(r, out, "Option<f32>", [](SectionReader& rr, float& v) { return read_f32(rr, v); });
}

}  // namespace veqmodel
