// Shared by the container harnesses: decode from a 64-byte-aligned copy and, on success, read
// every decoded tensor's whole span so that a view reaching outside the file is caught.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container_framing.h"
#include "section_dump.h"
#include "veqmodel/container.h"

inline void decode_and_walk(const std::vector<uint8_t>& file) {
  veqmodel_test::AlignedBytes buf(file);
  auto r = veqmodel::decode_model_container(buf.data(), buf.size());
  if (!r.ok()) {
    (void)r.error().to_string();
    return;
  }
  const veqmodel_test::FileLayout l = veqmodel_test::layout_of(file);
  veqmodel_test::SectionDumper dumper(buf.data() + l.weights_offset);
  dumper.section(r.value());
}

// Keeps the section and weight bytes of a (mutated) model file and frames them again with correct
// lengths and checksums, so that mutations get past the CRCs into the section decoder. Empty when
// nothing can be framed.
inline std::vector<uint8_t> restamped(const uint8_t* data, size_t size) {
  if (size < 2) return {};
  const uint64_t header_len = std::min<uint64_t>(data[0] | (data[1] << 8), size - 2);
  const uint64_t body = 2 + header_len;
  uint64_t section_len = 0;
  if (size >= body + 4) {
    section_len = data[body] | (data[body + 1] << 8) | (data[body + 2] << 16) | (uint64_t{data[body + 3]} << 24);
    section_len = std::min<uint64_t>(section_len, size - body - 4);
  }
  const uint64_t section_at = std::min<uint64_t>(body + 4, size);
  const uint64_t pad = (64 - ((header_len + section_len + 6) % 64)) % 64;
  const uint64_t weights_at = std::min<uint64_t>(section_at + section_len + pad, size);
  // A file of narrow weights keeps its version, whose typed tensor records are the ones to reach.
  const uint32_t version = size > 7 && data[7] == veqmodel::kNarrowFormatVersion ? veqmodel::kNarrowFormatVersion
                                                                                 : veqmodel::kFormatVersion;
  return veqmodel_test::frame_container(data + section_at, section_len, data + weights_at, size - weights_at,
                                        version);
}
