// Shared by the container harnesses: decode from a 64-byte-aligned copy and, on success, read
// every decoded tensor's whole span so that a view reaching outside the file is caught.
#pragma once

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
