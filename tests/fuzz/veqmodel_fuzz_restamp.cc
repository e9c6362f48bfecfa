// Takes a (mutated) model file, keeps its section and weight bytes, and frames them again with
// correct lengths and checksums, so that mutations get past the CRCs into the section decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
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
  const std::vector<uint8_t> file = veqmodel_test::frame_container(data + section_at, section_len, data + weights_at,
                                                                   size - weights_at);
  if (!file.empty()) decode_and_walk(file);
  return 0;
}
