// One description of the machine for kernel dispatch: which kernel builds the processor and OS
// allow (each build is compiled with its own instruction-set flags and may run only where every
// feature those flags enable is usable), and for each kernel family the build it runs. Read once
// from the CPU snapshot; runners and FFT plans take it, and tests take one per level to run every
// build the machine has.
#pragma once

#include <cstdint>
#include <optional>

#include "common/cpu_features.h"
#include "common/simd.h"

namespace veq {

class Hardware {
 public:
  // The integer dot-product build of the 8-bit weight products, on top of the layers' level.
  enum class Int8Dot : uint8_t { None, AvxVnni, Avx512Vnni };

  // A machine that runs the portable builds only.
  constexpr Hardware() = default;

  // A pure function of the snapshot, so that every processor/OS combination can be checked anywhere.
  static Hardware from(const CpuSnapshot& cpu);
  // This machine, read at the first call (CPUID and XGETBV only; no allocation); concurrent first
  // callers wait for it, and every later call returns the same description.
  static const Hardware& host();

  // The same machine with every family held to the builds of `level` (Scalar and Sse42 share the
  // portable matrix product and the 128-bit FFT); none when the machine cannot run those builds.
  std::optional<Hardware> at_level(SimdLevel level) const;

  const CpuSnapshot& cpu() const { return cpu_; }
  // Whether the processor and OS allow every feature that the compile flags of the builds for
  // `level` enable (Scalar: baseline x86-64 only).
  bool runs(SimdLevel level) const { return (runnable_ >> static_cast<unsigned>(level)) & 1u; }

  // The build each family runs.
  // Depthwise convolution and GRU cell: the process level (the feature lists of simd_level_from),
  // held to a build the machine runs.
  SimdLevel layers() const { return layers_; }
  // Matrix product: the widest build the machine runs (it has no SSE4.2 build).
  SimdLevel sgemm() const { return sgemm_; }
  // FFT: the baseline build (Scalar; x86-64's SSE2 serves its 128-bit unit) or the Avx2Fma build,
  // whichever is the widest of the two the machine runs (dsp names its units after these builds).
  SimdLevel fft() const { return fft_; }
  // 8-bit weight products: the VNNI build that extends the layers' level when the machine runs it
  // (none for a machine held to a level).
  Int8Dot int8_dot() const { return int8_dot_; }
  bool runs(Int8Dot build) const;

 private:
  CpuSnapshot cpu_;
  uint8_t runnable_ = 1u << static_cast<unsigned>(SimdLevel::Scalar);
  SimdLevel layers_ = SimdLevel::Scalar;
  SimdLevel sgemm_ = SimdLevel::Scalar;
  SimdLevel fft_ = SimdLevel::Scalar;
  Int8Dot int8_dot_ = Int8Dot::None;
};

}  // namespace veq
