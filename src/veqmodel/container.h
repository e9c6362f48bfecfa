// The .veqmodel container reader: verifies a mapped model file and decodes its section into a
// ModelSection whose tensors borrow the file's weight region.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/expected.h"
#include "veqmodel/metadata.h"
#include "veqmodel/model_network.h"
#include "veqmodel/section_reader.h"

namespace veqmodel {

inline constexpr uint8_t kMagic[5] = {0x5B, 0x2E, 0x91, 0xD4, 0x68};
inline constexpr uint32_t kFormatVersion = 7;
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

struct ModelSection {
  std::string id;
  uint64_t bump_arena_size = 0;
  uint64_t stack_arena_size = 0;
  uint64_t heap_arena_size = 0;
  ModelNetwork network;
  ModelMetadata metadata;
};

using veq::Expected;

// data must stay mapped and unchanged for as long as the returned section lives; nothing is
// copied from the weight region. Releasing the section (its destructor) never touches the
// weight region, so the mapping may be dropped first.
Expected<ModelSection, ModelContainerError> decode_model_container(const uint8_t* data, uint64_t length);

// Decodes the fields of a ModelSection from a reader over exactly the section bytes. The tensor
// decode context must be active.
DecodeStatus decode_model_section(SectionReader& r, ModelSection& out);

uint32_t crc32_ieee(const uint8_t* data, uint64_t length);

}  // namespace veqmodel
