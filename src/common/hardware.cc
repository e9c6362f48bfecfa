// The hardware description: which builds the machine runs and the build of each kernel family.
#include "common/hardware.h"

#include "common/cpu_features.h"
#include "common/isa_builds.h"
#include "common/once_slot.h"
#include "common/simd.h"

namespace veq {
namespace {

constinit OnceSlot<Hardware> g_host;

}  // namespace

Hardware Hardware::from(const CpuSnapshot& cpu) {
  // A build runs only where every feature its compile flags let the compiler emit is usable (the
  // lists come from the same definition as the flags).
  auto bit = [](SimdLevel l) { return static_cast<uint8_t>(1u << static_cast<unsigned>(l)); };

  Hardware hw;
  hw.cpu_ = cpu;
  const bool avx2 = cpu_features_usable(cpu, isa_builds::kAVX2);
  if (cpu_features_usable(cpu, isa_builds::kSSE42)) hw.runnable_ |= bit(SimdLevel::Sse42);
  if (avx2) hw.runnable_ |= bit(SimdLevel::Avx2Fma);
  if (cpu_features_usable(cpu, isa_builds::kAVX512)) hw.runnable_ |= bit(SimdLevel::Avx512);

  // The process level's lists imply its build's flags on every real processor; a virtual one that
  // reports the AVX-512 list without AVX2 falls back rather than fault.
  hw.layers_ = simd_level_from(cpu);
  for (SimdLevel next : {SimdLevel::Avx2Fma, SimdLevel::Sse42, SimdLevel::Scalar}) {
    if (hw.runs(hw.layers_)) break;
    hw.layers_ = next;
  }
  hw.sgemm_ = hw.runs(SimdLevel::Avx512) ? SimdLevel::Avx512 : avx2 ? SimdLevel::Avx2Fma : SimdLevel::Scalar;
  hw.fft_ = avx2 ? SimdLevel::Avx2Fma : SimdLevel::Scalar;
  if (hw.layers_ == SimdLevel::Avx512 && hw.runs(Int8Dot::Avx512Vnni)) {
    hw.int8_dot_ = Int8Dot::Avx512Vnni;
  } else if ((hw.layers_ == SimdLevel::Avx2Fma || hw.layers_ == SimdLevel::Avx512) && hw.runs(Int8Dot::AvxVnni)) {
    hw.int8_dot_ = Int8Dot::AvxVnni;
  }
  return hw;
}

bool Hardware::runs(Int8Dot build) const {
  switch (build) {
    case Int8Dot::None: return true;
    case Int8Dot::AvxVnni: return cpu_features_usable(cpu_, isa_builds::kAVXVNNI);
    case Int8Dot::Avx512Vnni: return cpu_features_usable(cpu_, isa_builds::kAVX512VNNI);
  }
  return false;
}

std::optional<Hardware> Hardware::at_level(SimdLevel level) const {
  if (!runs(level)) return std::nullopt;
  Hardware hw = *this;
  hw.layers_ = level;
  const bool wide = level == SimdLevel::Avx2Fma || level == SimdLevel::Avx512;
  hw.sgemm_ = wide ? level : SimdLevel::Scalar;
  hw.fft_ = wide ? SimdLevel::Avx2Fma : SimdLevel::Scalar;
  hw.int8_dot_ = Int8Dot::None;
  return hw;
}

const Hardware& Hardware::host() {
  return g_host.get([] { return Hardware::from(read_cpu_snapshot()); });
}

SimdLevel simd_level() { return Hardware::host().layers(); }

}  // namespace veq
