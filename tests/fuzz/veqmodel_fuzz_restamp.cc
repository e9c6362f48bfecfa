// Takes a (mutated) model file, keeps its section and weight bytes, and frames them again with
// correct lengths and checksums, so that mutations get past the CRCs into the section decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file = restamped(data, size);
  if (!file.empty()) decode_and_walk(file);
  return 0;
}
