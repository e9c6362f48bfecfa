// The CPUID feature table and this processor's snapshot.
#include "common/cpu_features.h"

#include <cpuid.h>

namespace veq {
namespace {

// Names the CpuSnapshot field a table row reads. A new register also needs a case in reg_value, or
// it reads as 0 and its features count as absent.
enum class Reg : uint8_t { Leaf1Ecx, Leaf7Ebx, Leaf7Ecx, LeafD1Eax, Ext1Ecx, Leaf71Eax };

// Which OS-saved register state a feature needs before it counts.
enum class NeedsState : uint8_t { None, Avx, Avx512 };

// A feature counts when this bit of this register is set and the OS saves the state it needs. The
// rows below must keep the enum's order because the enum value is the index: Avx2 has value 2 and
// lands on leaf 7 EBX bit 5. An enumerator inserted without its row at the same place would make
// later features test the wrong bits.
struct FeatureBit {
  Reg reg;
  uint8_t bit;
  NeedsState state;
};

// Indexed by CpuFeature.
constexpr FeatureBit kFeatureBits[kCpuFeatureCount] = {
    {Reg::Leaf7Ebx, 19, NeedsState::None},     // adx
    {Reg::Leaf1Ecx, 25, NeedsState::None},     // aes
    {Reg::Leaf7Ebx, 5, NeedsState::Avx},       // avx2
    {Reg::Leaf7Ecx, 12, NeedsState::Avx512},   // avx512bitalg
    {Reg::Leaf7Ebx, 30, NeedsState::Avx512},   // avx512bw
    {Reg::Leaf7Ebx, 28, NeedsState::Avx512},   // avx512cd
    {Reg::Leaf7Ebx, 17, NeedsState::Avx512},   // avx512dq
    {Reg::Leaf7Ebx, 16, NeedsState::Avx512},   // avx512f
    {Reg::Leaf7Ebx, 21, NeedsState::Avx512},   // avx512ifma
    {Reg::Leaf7Ecx, 1, NeedsState::Avx512},    // avx512vbmi
    {Reg::Leaf7Ecx, 6, NeedsState::Avx512},    // avx512vbmi2
    {Reg::Leaf7Ebx, 31, NeedsState::Avx512},   // avx512vl
    {Reg::Leaf7Ecx, 11, NeedsState::Avx512},   // avx512vnni
    {Reg::Leaf7Ecx, 14, NeedsState::Avx512},   // avx512vpopcntdq
    {Reg::Leaf7Ebx, 3, NeedsState::None},      // bmi1
    {Reg::Leaf7Ebx, 8, NeedsState::None},      // bmi2
    {Reg::Leaf1Ecx, 29, NeedsState::None},     // f16c
    {Reg::Leaf1Ecx, 12, NeedsState::Avx},      // fma
    {Reg::Leaf7Ecx, 8, NeedsState::None},      // gfni
    {Reg::Ext1Ecx, 5, NeedsState::None},       // lzcnt
    {Reg::Leaf1Ecx, 22, NeedsState::None},     // movbe
    {Reg::Leaf1Ecx, 1, NeedsState::None},      // pclmulqdq
    {Reg::Leaf1Ecx, 23, NeedsState::None},     // popcnt
    {Reg::Leaf1Ecx, 30, NeedsState::None},     // rdrand
    {Reg::Leaf7Ebx, 18, NeedsState::None},     // rdseed
    {Reg::Leaf7Ebx, 29, NeedsState::None},     // sha
    {Reg::Leaf1Ecx, 20, NeedsState::None},     // sse4.2
    {Reg::Leaf7Ecx, 9, NeedsState::None},      // vaes
    {Reg::Leaf7Ecx, 10, NeedsState::None},     // vpclmulqdq
    {Reg::Leaf1Ecx, 26, NeedsState::Avx},      // xsave
    {Reg::LeafD1Eax, 1, NeedsState::Avx},      // xsavec
    {Reg::LeafD1Eax, 0, NeedsState::Avx},      // xsaveopt
    {Reg::LeafD1Eax, 3, NeedsState::Avx},      // xsaves
    {Reg::Leaf71Eax, 4, NeedsState::Avx},      // avxvnni
};

constexpr uint32_t kLeaf1XsaveBit = 26;
constexpr uint32_t kLeaf1OsxsaveBit = 27;
constexpr uint32_t kLeaf1FmaBit = 12;
constexpr uint32_t kLeaf1F16cBit = 29;
// XCR0 bits 1 and 2 (SSE and AVX state) make 0x6; bits 5 to 7 (opmask and the two ZMM parts) make
// 0xE0. A mask must be present in full: an XCR0 of 0x7 passes for AVX but not for AVX-512, while
// 0xE7 passes for both.
constexpr uint64_t kXcr0SseAvx = (1u << 1) | (1u << 2);
constexpr uint64_t kXcr0OpmaskZmm = (1u << 5) | (1u << 6) | (1u << 7);

uint32_t reg_value(const CpuSnapshot& cpu, Reg reg) {
  switch (reg) {
    case Reg::Leaf1Ecx: return cpu.leaf1_ecx;
    case Reg::Leaf7Ebx: return cpu.leaf7_ebx;
    case Reg::Leaf7Ecx: return cpu.leaf7_ecx;
    case Reg::LeafD1Eax: return cpu.leafd1_eax;
    case Reg::Ext1Ecx: return cpu.ext1_ecx;
    case Reg::Leaf71Eax: return cpu.leaf71_eax;
  }
  return 0;
}

bool has_bit(uint32_t value, uint32_t bit) { return (value >> bit) & 1u; }

bool os_saves_avx(const CpuSnapshot& cpu) {
  // A processor can report AVX features while the OS does not preserve the wide registers across
  // context switches, so a feature's own CPUID bit is not enough.
  return has_bit(cpu.leaf1_ecx, kLeaf1XsaveBit) && has_bit(cpu.leaf1_ecx, kLeaf1OsxsaveBit) &&
         (cpu.xcr0 & kXcr0SseAvx) == kXcr0SseAvx;
}

bool os_saves_avx512(const CpuSnapshot& cpu) {
  return os_saves_avx(cpu) && (cpu.xcr0 & kXcr0OpmaskZmm) == kXcr0OpmaskZmm &&
         has_bit(cpu.leaf1_ecx, kLeaf1FmaBit) && has_bit(cpu.leaf1_ecx, kLeaf1F16cBit);
}

// XGETBV raises an invalid-opcode fault unless OSXSAVE is set, so the caller has to test that bit
// first.
uint64_t read_xcr0() {
  uint32_t lo = 0;
  uint32_t hi = 0;
  // Inline asm rather than _xgetbv, which would need -mxsave for the whole file.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

}  // namespace

bool cpu_features_usable(const CpuSnapshot& cpu, std::span<const CpuFeature> features) {
  // An empty list counts as usable.
  for (CpuFeature f : features) {
    if (!cpu_feature_usable(cpu, f)) return false;
  }
  return true;
}

bool cpu_feature_usable(const CpuSnapshot& cpu, CpuFeature feature) {
  const FeatureBit& fb = kFeatureBits[static_cast<int>(feature)];
  if (!has_bit(reg_value(cpu, fb.reg), fb.bit)) return false;
  switch (fb.state) {
    case NeedsState::None: return true;
    case NeedsState::Avx: return os_saves_avx(cpu);
    case NeedsState::Avx512: return os_saves_avx512(cpu);
  }
  return false;
}

// Tries the lists from the widest level down and takes the first one met in full, so a single
// missing feature costs the whole level. A processor with Avx512F but no Avx512Vbmi2 gets Avx2Fma
// at best, as does one whose OS leaves the ZMM state disabled.
SimdLevel simd_level_from(const CpuSnapshot& cpu) {
  using F = CpuFeature;
  static constexpr F kAvx512List[] = {
      F::Adx,        F::Aes,         F::Avx512Bitalg, F::Avx512Bw,   F::Avx512Cd,   F::Avx512Dq,
      F::Avx512F,    F::Avx512Ifma,  F::Avx512Vbmi,   F::Avx512Vbmi2, F::Avx512Vl,  F::Avx512Vnni,
      F::Avx512Vpopcntdq, F::Bmi1,   F::Bmi2,         F::Fma,        F::Gfni,       F::Lzcnt,
      F::Movbe,      F::Pclmulqdq,   F::Popcnt,       F::Rdrand,     F::Rdseed,     F::Sha,
      F::Vaes,       F::Vpclmulqdq,  F::Xsave,        F::Xsavec,     F::Xsaveopt,   F::Xsaves,
  };
  static constexpr F kAvx2List[] = {F::Avx2,  F::Bmi1,  F::Bmi2,   F::F16c, F::Fma,
                                    F::Lzcnt, F::Movbe, F::Popcnt, F::Xsave};
  static constexpr F kSse42List[] = {F::Sse42, F::Popcnt};
  static_assert(sizeof(kAvx512List) / sizeof(F) == 30);

  if (cpu_features_usable(cpu, kAvx512List)) return SimdLevel::Avx512;
  if (cpu_features_usable(cpu, kAvx2List)) return SimdLevel::Avx2Fma;
  if (cpu_features_usable(cpu, kSse42List)) return SimdLevel::Sse42;
  return SimdLevel::Scalar;
}

CpuSnapshot read_cpu_snapshot() {
  CpuSnapshot cpu;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaves above the reported maximum are skipped because CPUID may answer them with another
  // leaf's data. Their fields stay 0, which has_bit reads as absent.
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    cpu.leaf1_ecx = ecx;
  }
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    cpu.leaf7_ebx = ebx;
    cpu.leaf7_ecx = ecx;
    // EAX of sub-leaf 0 holds the highest sub-leaf number. EBX and ECX are stored before this
    // point because the next query overwrites them.
    if (eax >= 1) {
      __cpuid_count(7, 1, eax, ebx, ecx, edx);
      cpu.leaf71_eax = eax;
    }
  }
  if (max_leaf >= 0xd) {
    __cpuid_count(0xd, 1, eax, ebx, ecx, edx);
    cpu.leafd1_eax = eax;
  }
  // Clang's cpuid.h returns int, GCC's unsigned.
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u) {
    __cpuid(0x80000001u, eax, ebx, ecx, edx);
    cpu.ext1_ecx = ecx;
  }
  // Has to come after the leaf 1 read. With OSXSAVE clear, xcr0 stays 0 and every feature that
  // needs Avx or Avx512 state is refused.
  if (has_bit(cpu.leaf1_ecx, kLeaf1OsxsaveBit)) cpu.xcr0 = read_xcr0();
  return cpu;
}

// Caches nothing: each call runs the CPUID queries again.
SimdLevel detect_simd_level() { return simd_level_from(read_cpu_snapshot()); }

}  // namespace veq
