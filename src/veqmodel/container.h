// The .veqmodel container reader: verifies a mapped model file and decodes its section into a
// ModelSection whose tensors borrow the file's weight region.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/expected.h"
#include "veqmodel/container_format.h"
#include "veqmodel/metadata.h"
#include "veqmodel/model_network.h"
#include "veqmodel/section_reader.h"

namespace veqmodel {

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
