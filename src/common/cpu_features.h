// CPU feature query behind the kernel level: a pure function of a CPUID/XCR0 snapshot,
// so that every processor/OS combination can be checked without running on it.
#pragma once

#include <cstdint>
#include <span>

#include "common/simd.h"

namespace veq {

// The CPUID registers the feature table reads, and the OS's enabled-state mask.
// A leaf the processor does not implement reads as zero.
struct CpuSnapshot {
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ebx = 0;   // leaf 7, sub-leaf 0
  uint32_t leaf7_ecx = 0;   // leaf 7, sub-leaf 0
  uint32_t leafd1_eax = 0;  // leaf 0Dh, sub-leaf 1
  uint32_t ext1_ecx = 0;    // leaf 80000001h
  uint64_t xcr0 = 0;        // zero unless OSXSAVE is reported
  uint32_t leaf71_eax = 0;  // leaf 7, sub-leaf 1
};

enum class CpuFeature : uint8_t {
  Adx,
  Aes,
  Avx2,
  Avx512Bitalg,
  Avx512Bw,
  Avx512Cd,
  Avx512Dq,
  Avx512F,
  Avx512Ifma,
  Avx512Vbmi,
  Avx512Vbmi2,
  Avx512Vl,
  Avx512Vnni,
  Avx512Vpopcntdq,
  Bmi1,
  Bmi2,
  F16c,
  Fma,
  Gfni,
  Lzcnt,
  Movbe,
  Pclmulqdq,
  Popcnt,
  Rdrand,
  Rdseed,
  Sha,
  Sse42,
  Vaes,
  Vpclmulqdq,
  Xsave,
  Xsavec,
  Xsaveopt,
  Xsaves,
  AvxVnni,
};
inline constexpr int kCpuFeatureCount = 34;

// Reported by the processor and, for the wide-register features, saved by the OS.
bool cpu_feature_usable(const CpuSnapshot& cpu, CpuFeature feature);
bool cpu_features_usable(const CpuSnapshot& cpu, std::span<const CpuFeature> features);

SimdLevel simd_level_from(const CpuSnapshot& cpu);

// Reads this processor's snapshot (CPUID and XGETBV only; no allocation).
CpuSnapshot read_cpu_snapshot();

SimdLevel detect_simd_level();

}  // namespace veq
