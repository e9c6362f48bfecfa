// The whole way a model file takes, from bytes to processed blocks (full_stack.h), under libFuzzer.
#include <cstddef>
#include <cstdint>

#include "full_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)full_stack::run(data, size);
  return 0;
}
