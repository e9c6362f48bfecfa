// Raw bytes straight into the container decoder: exercises the framing checks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_and_walk(std::vector<uint8_t>(data, data + size));
  return 0;
}
