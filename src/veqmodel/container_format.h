// The container's framing constants and the errors of reading it, without the decoded section: what
// callers that only report a failed load need.
#pragma once

#include <cstdint>
#include <string>

#include "veqmodel/section_reader.h"

namespace veqmodel {

inline constexpr uint8_t kMagic[5] = {0x5B, 0x2E, 0x91, 0xD4, 0x68};
// A file whose tensors are all float32 is version 7; one holding narrower weight tensors is version 8,
// whose tensor records start with an element type, so that a reader of version 7 only refuses it
// rather than misreading it. This reader takes both.
inline constexpr uint32_t kFormatVersion = 7;
inline constexpr uint32_t kNarrowFormatVersion = 8;
inline constexpr uint64_t kDataAlignment = 64;
inline constexpr const char* kTrailingSectionBytes = "Trailing bytes in model container section";
inline constexpr const char* kDecodeContextInUse = "tensor decode context already in use";

struct ModelContainerError {
  enum class Kind : uint8_t {
    Decode,
    BadMagic,
    UnsupportedVersion,
    LengthMismatch,
    HeaderCrcMismatch,
    BodyCrcMismatch,
    Misaligned,
  };

  Kind kind = Kind::Decode;
  SectionDecodeError decode;     // Decode
  uint32_t found_version = 0;    // UnsupportedVersion
  uint32_t expected_version = 0;
  uint64_t expected_length = 0;  // LengthMismatch (saturated)
  uint64_t actual_length = 0;
  uint64_t required_alignment = 0;  // Misaligned

  static ModelContainerError from(SectionDecodeError e) {
    ModelContainerError c;
    c.kind = Kind::Decode;
    c.decode = e;
    return c;
  }
  static ModelContainerError of(Kind kind) {
    ModelContainerError c;
    c.kind = kind;
    return c;
  }

  std::string to_string() const;
};

}  // namespace veqmodel
