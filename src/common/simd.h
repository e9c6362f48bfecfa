// Kernel instruction-set level, fixed once per process.
#pragma once

#include <cstdint>

namespace veq {

// The numbers index the dispatch tables; they are not ordered by width.
enum class SimdLevel : uint8_t {
  Scalar = 0,
  Sse42 = 1,
  Avx512 = 2,
  Avx2Fma = 3,
};

// The level for this process, detected at the first call.
SimdLevel simd_level();

}  // namespace veq
