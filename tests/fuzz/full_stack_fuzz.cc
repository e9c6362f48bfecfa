// The whole way a model file takes, from bytes to processed blocks (full_stack.h), under libFuzzer;
// an output that is not finite is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "full_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nothing NaN or infinite may leave a processor or a VAD, whatever the model file holds.
  if (full_stack::run(data, size).non_finite) std::abort();
  return 0;
}
