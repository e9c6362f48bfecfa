// The kernel levels a test can run on this machine; a level the CPU lacks is skipped, never faked.
#pragma once

#include <vector>

#include "murel/hardware.h"

namespace murel::testing {

struct LevelBuild {
  const char* name;
  SimdLevel level;
  int lanes;   // main vector width of the build
  bool fused;  // taps and polynomial steps use fused multiply-add
};

inline bool cpu_runs(SimdLevel level) { return Hardware::host().runs(level); }

inline const LevelBuild kAllBuilds[] = {
    {"portable", SimdLevel::Scalar, 4, false},
    {"sse42", SimdLevel::Sse42, 4, false},
    {"avx2", SimdLevel::Avx2Fma, 8, true},
    {"avx512", SimdLevel::Avx512, 16, true},
};

inline std::vector<LevelBuild> runnable_builds() {
  std::vector<LevelBuild> out;
  for (const LevelBuild& b : kAllBuilds) {
    if (cpu_runs(b.level)) out.push_back(b);
  }
  return out;
}

}  // namespace murel::testing
