/*
 * Checks a mapped model file from front to back and only then decodes it: alignment, header
 * fields, magic, version, header checksum, lengths, body checksum. A tensor scope is then opened
 * over the weight region, and the section is read field by field through one reader. Later steps
 * subtract and index with sizes that earlier checks have bounded, so the order matters. Failures
 * come back as a ModelContainerError, with truncation given as the number of missing bytes.
 */
#include "veqmodel/container.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "veqmodel/tensor_record.h"

namespace veqmodel {

namespace {

// Size of v in its shortest encoding: one byte up to 250, otherwise one lead byte plus 2, 4 or 8
// more, so 250 takes 1, 251 takes 3 and 65536 takes 5.
uint64_t varint_len_shortest(uint64_t v) {
  if (v <= 250) return 1;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFFu) return 5;
  return 9;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Assembles the value low byte first, so p needs no alignment. The casts precede the shifts
// because a byte of 0x80 or more shifted by 24 would overflow int.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

using ContainerResult = Expected<ModelSection, ModelContainerError>;

ModelContainerError truncated(uint64_t missing) {
  return ModelContainerError::from(SectionDecodeError::truncated(missing));
}

}  // namespace

uint32_t crc32_ieee(const uint8_t* data, uint64_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as a 32-bit count on some builds; feed it in bounded pieces.
  constexpr uint64_t kChunk = 1u << 30;
  // 2.5 GiB takes three rounds, 1 GiB twice and then the rest; a zero length skips the loop and
  // yields 0.
  while (length > 0) {
    const uint64_t n = length < kChunk ? length : kChunk;
    crc = crc32(crc, data, static_cast<uInt>(n));
    data += n;
    length -= n;
  }
  return static_cast<uint32_t>(crc);
}

std::string ModelContainerError::to_string() const {
  char buf[320];
  switch (kind) {
    case Kind::Decode:
      return "model container decode error: " + decode.to_string();
    case Kind::BadMagic:
      return "model container has a bad magic number";
    case Kind::UnsupportedVersion:
      std::snprintf(buf, sizeof buf, "unsupported model container version %u (expected %u)", found_version,
                    expected_version);
      return buf;
    case Kind::LengthMismatch:
      std::snprintf(buf, sizeof buf, "model container length mismatch: expected %llu bytes, got %llu",
                    static_cast<unsigned long long>(expected_length), static_cast<unsigned long long>(actual_length));
      return buf;
    case Kind::HeaderCrcMismatch:
      return "model container header checksum mismatch";
    case Kind::BodyCrcMismatch:
      return "model container body checksum mismatch";
    case Kind::Misaligned:
      std::snprintf(buf, sizeof buf, "model data is not %llu-byte aligned",
                    static_cast<unsigned long long>(required_alignment));
      return buf;
  }
  return "model container error";
}

DecodeStatus decode_model_section(SectionReader& r, ModelSection& out) {
  VEQ_TRY(read_string(r, out.id));
  VEQ_TRY(read_varint_u64(r, out.bump_arena_size));
  VEQ_TRY(read_varint_u64(r, out.stack_arena_size));
  VEQ_TRY(read_varint_u64(r, out.heap_arena_size));
  VEQ_TRY(decode_model_network(r, out.network));
  return decode_model_metadata(r, out.metadata);
}

ContainerResult decode_model_container(const uint8_t* data, uint64_t length) {
  // The weights start at a multiple of 64 bytes from data, so they are aligned only if data itself
  // is.
  if (reinterpret_cast<uintptr_t>(data) % kDataAlignment != 0) {
    ModelContainerError e = ModelContainerError::of(ModelContainerError::Kind::Misaligned);
    e.required_alignment = kDataAlignment;
    return e;
  }
  if (length < 2) return truncated(2 - length);
  const uint64_t header_len = static_cast<uint64_t>(data[0]) | (static_cast<uint64_t>(data[1]) << 8);
  // With length 10 and header_len 20, 8 bytes follow the prefix and 12 are reported missing.
  if (header_len > length - 2) return truncated(header_len - (length - 2));
  // The magic alone takes 5 bytes; without this check, header_len - 5 below would wrap around.
  if (header_len < 5) return truncated(5 - header_len);

  SectionReader header(data + 7, header_len - 5);
  uint32_t format_version = 0;
  uint64_t body_length = 0;
  uint32_t body_crc = 0;
  uint32_t header_crc = 0;
  DecodeStatus st = read_varint_u32(header, format_version);
  if (st.ok()) st = read_varint_u64(header, body_length);
  if (st.ok()) st = read_varint_u32(header, body_crc);
  if (st.ok()) st = read_varint_u32(header, header_crc);
  if (!st.ok()) return ModelContainerError::from(st.error());
  if (std::memcmp(data + 2, kMagic, sizeof kMagic) != 0) {
    return ModelContainerError::of(ModelContainerError::Kind::BadMagic);
  }
  // Tested ahead of the checksum, so an unknown version is reported as such whatever its checksum
  // says.
  if (format_version != kFormatVersion && format_version != kNarrowFormatVersion) {
    ModelContainerError e = ModelContainerError::of(ModelContainerError::Kind::UnsupportedVersion);
    e.found_version = format_version;
    e.expected_version = kNarrowFormatVersion;
    return e;
  }
  // The covered range ends where a shortest-form header_crc would begin, so a longer form
  // shifts the range into the checksum's own bytes and fails.
  const uint64_t covered = header_len - header.remaining - varint_len_shortest(header_crc);
  // With header_len 21, nothing left unread and a 5-byte checksum, the 16 bytes from the magic
  // onwards are covered.
  if (crc32_ieee(data + 2, covered) != header_crc) {
    return ModelContainerError::of(ModelContainerError::Kind::HeaderCrcMismatch);
  }
  // length >= 2 + H here, so the comparison cannot overflow; the reported value saturates.
  if (body_length != length - 2 - header_len) {
    ModelContainerError e = ModelContainerError::of(ModelContainerError::Kind::LengthMismatch);
    e.expected_length = saturating_add(2 + header_len, body_length);
    e.actual_length = length;
    return e;
  }
  if (body_length < 4) return truncated(4 - body_length);
  const uint8_t* body = data + 2 + header_len;
  const uint64_t section_len = load_u32(body);
  if (section_len > body_length - 4) return truncated(section_len - (body_length - 4));
  // Covers the section length, section, padding and weights, so the whole body is read here.
  if (crc32_ieee(body, body_length) != body_crc) {
    return ModelContainerError::of(ModelContainerError::Kind::BodyCrcMismatch);
  }
  // The 6 is the 2-byte header length plus the 4-byte section length. With header_len 21 and
  // section_len 100 the section ends at offset 127, so padding is 1 and the weights start at 128.
  // The outer modulo turns 64 into 0 when the end is already aligned.
  const uint64_t padding = (64 - ((header_len + section_len + 6) % 64)) % 64;
  if (padding > body_length - 4 - section_len) return truncated(padding - (body_length - 4 - section_len));

  const uint8_t* weights = body + 4 + section_len + padding;
  // Must stay open while the section is decoded; the last argument is true for version 8.
  TensorDecodeScope scope(weights, body_length - 4 - section_len - padding,
                          format_version == kNarrowFormatVersion);
  if (!scope.ok()) return ModelContainerError::from(SectionDecodeError::with_message(kDecodeContextInUse));

  // On failure the partly decoded section (id, network block) is released with it.
  ModelSection section;
  SectionReader reader(body + 4, section_len);
  if (DecodeStatus dst = decode_model_section(reader, section); !dst.ok()) {
    return ModelContainerError::from(dst.error());
  }
  // Every section byte must be consumed, so a record layout shorter than the file's is rejected.
  if (reader.consumed < section_len) {
    return ModelContainerError::from(SectionDecodeError::with_message(kTrailingSectionBytes));
  }
  return section;
}

}  // namespace veqmodel
