/*
 * Builds made-up processor snapshots bit by bit and checks the SIMD level, the usable features and
 * the builds that the library derives from them. set() is the base: snapshot(), with() and
 * without() go through it to turn features into register bits, and the tests pass the result to
 * simd_level_from, cpu_feature_usable and Hardware::from. Two more tests compare the host
 * processor's answers with a fresh reading. The last one sends a slow detector through a OnceSlot
 * from many threads and counts its runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

#include "common/cpu_features.h"
#include "common/hardware.h"
#include "common/once_slot.h"
#include "common/simd.h"

namespace veq {
namespace {

using F = CpuFeature;

enum class Reg { L1Ecx, L7Ebx, L7Ecx, LD1Eax, E1Ecx, L71Eax };
struct Bit {
  F feature;
  Reg reg;
  int bit;
};

// Written from the processor manuals, independently of the library's own table.
constexpr Bit kBits[] = {
    {F::Adx, Reg::L7Ebx, 19},          {F::Aes, Reg::L1Ecx, 25},
    {F::Avx2, Reg::L7Ebx, 5},          {F::Avx512Bitalg, Reg::L7Ecx, 12},
    {F::Avx512Bw, Reg::L7Ebx, 30},     {F::Avx512Cd, Reg::L7Ebx, 28},
    {F::Avx512Dq, Reg::L7Ebx, 17},     {F::Avx512F, Reg::L7Ebx, 16},
    {F::Avx512Ifma, Reg::L7Ebx, 21},   {F::Avx512Vbmi, Reg::L7Ecx, 1},
    {F::Avx512Vbmi2, Reg::L7Ecx, 6},   {F::Avx512Vl, Reg::L7Ebx, 31},
    {F::Avx512Vnni, Reg::L7Ecx, 11},   {F::Avx512Vpopcntdq, Reg::L7Ecx, 14},
    {F::Bmi1, Reg::L7Ebx, 3},          {F::Bmi2, Reg::L7Ebx, 8},
    {F::F16c, Reg::L1Ecx, 29},         {F::Fma, Reg::L1Ecx, 12},
    {F::Gfni, Reg::L7Ecx, 8},          {F::Lzcnt, Reg::E1Ecx, 5},
    {F::Movbe, Reg::L1Ecx, 22},        {F::Pclmulqdq, Reg::L1Ecx, 1},
    {F::Popcnt, Reg::L1Ecx, 23},       {F::Rdrand, Reg::L1Ecx, 30},
    {F::Rdseed, Reg::L7Ebx, 18},       {F::Sha, Reg::L7Ebx, 29},
    {F::Sse42, Reg::L1Ecx, 20},        {F::Vaes, Reg::L7Ecx, 9},
    {F::Vpclmulqdq, Reg::L7Ecx, 10},   {F::Xsave, Reg::L1Ecx, 26},
    {F::Xsavec, Reg::LD1Eax, 1},       {F::Xsaveopt, Reg::LD1Eax, 0},
    {F::Xsaves, Reg::LD1Eax, 3},       {F::AvxVnni, Reg::L71Eax, 4},
};
// set() silently does nothing for a feature that has no row, so a change of the library's count
// has to stop the build until the table matches.
static_assert(sizeof(kBits) / sizeof(kBits[0]) == kCpuFeatureCount);

constexpr int kOsxsaveBit = 27;
constexpr uint64_t kXcr0Avx = 0x7;       // x87, SSE, AVX
constexpr uint64_t kXcr0Avx512 = 0xe7;   // plus opmask, ZMM_Hi256, Hi16_ZMM

// Ors the feature's bit into its register and leaves the rest alone, so calls add up and repeating
// one changes nothing. F::Avx2, for example, gives leaf7_ebx |= 1u << 5, which is 0x20.
void set(CpuSnapshot& s, F f) {
  for (const Bit& b : kBits) {
    if (b.feature != f) continue;
    // Each Reg value has a case below, so the pointer is set before it is dereferenced; a new Reg
    // without a case would write through null.
    uint32_t* reg = nullptr;
    switch (b.reg) {
      case Reg::L1Ecx: reg = &s.leaf1_ecx; break;
      case Reg::L7Ebx: reg = &s.leaf7_ebx; break;
      case Reg::L7Ecx: reg = &s.leaf7_ecx; break;
      case Reg::LD1Eax: reg = &s.leafd1_eax; break;
      case Reg::E1Ecx: reg = &s.ext1_ecx; break;
      case Reg::L71Eax: reg = &s.leaf71_eax; break;
    }
    *reg |= 1u << b.bit;
  }
}

CpuSnapshot snapshot(std::initializer_list<F> features, bool osxsave, uint64_t xcr0) {
  CpuSnapshot s;
  for (F f : features) set(s, f);
  if (osxsave) s.leaf1_ecx |= 1u << kOsxsaveBit;
  // XCR0 can be read only once OSXSAVE is on (XGETBV faults otherwise), so without it the given
  // mask is dropped and the snapshot says 0.
  s.xcr0 = osxsave ? xcr0 : 0;
  return s;
}

// The features that make up a complete AVX2 level here: dropping one, such as movbe, is expected
// to lower the level to Sse42. At namespace scope the array behind the initializer_list lives as
// long as the program.
const std::initializer_list<F> kAvx2List = {F::Avx2, F::Bmi1, F::Bmi2, F::F16c, F::Fma,
                                            F::Lzcnt, F::Movbe, F::Popcnt, F::Xsave, F::Sse42};
// Together with kAvx2List this covers the whole table except AvxVnni, which is added by hand where
// the int8 dot product is tested.
const std::initializer_list<F> kAvx512Extra = {
    F::Adx, F::Aes, F::Avx512Bitalg, F::Avx512Bw, F::Avx512Cd, F::Avx512Dq, F::Avx512F,
    F::Avx512Ifma, F::Avx512Vbmi, F::Avx512Vbmi2, F::Avx512Vl, F::Avx512Vnni, F::Avx512Vpopcntdq,
    F::Gfni, F::Pclmulqdq, F::Rdrand, F::Rdseed, F::Sha, F::Vaes, F::Vpclmulqdq, F::Xsavec,
    F::Xsaveopt, F::Xsaves};

// Works on a copy and does not touch xcr0: adding AVX-512 bits to an AVX2 snapshot leaves its mask
// at 0x7, so the operating system's side has to be raised separately.
CpuSnapshot with(CpuSnapshot s, std::initializer_list<F> features) {
  for (F f : features) set(s, f);
  return s;
}
CpuSnapshot without(CpuSnapshot s, F f) {
  // A scratch snapshot holds just this feature's bit, so one register has a mask and the other
  // five are zero. For fma, bit.leaf1_ecx is 1u << 12 and the lines below clear 0x1000 in
  // leaf1_ecx; OSXSAVE and xcr0 stay as they were.
  CpuSnapshot bit;
  set(bit, f);
  s.leaf1_ecx &= ~bit.leaf1_ecx;
  s.leaf7_ebx &= ~bit.leaf7_ebx;
  s.leaf7_ecx &= ~bit.leaf7_ecx;
  s.leafd1_eax &= ~bit.leafd1_eax;
  s.ext1_ecx &= ~bit.ext1_ecx;
  s.leaf71_eax &= ~bit.leaf71_eax;
  return s;
}

// Features left out of a row are not tested. They are judged apart from level, since a processor
// can offer a feature whose level it does not reach, such as avx2 without fma.
struct LevelCase {
  const char* name;
  CpuSnapshot cpu;
  SimdLevel level;
  std::vector<std::pair<F, bool>> features;
};

// A level needs its whole feature list plus the matching operating system state, and one gap drops
// it to a lower level that is complete. Removing vpclmulqdq from the full set gives Avx2Fma, but
// removing fma gives Sse42, because the AVX2 list needs fma too.
TEST(SimdLevelFrom, TableOfProcessors) {
  const CpuSnapshot avx2 = snapshot(kAvx2List, true, kXcr0Avx);
  const CpuSnapshot full = with(snapshot(kAvx2List, true, kXcr0Avx512), kAvx512Extra);
  const CpuSnapshot basic512 =
      with(avx2, {F::Avx512F, F::Avx512Cd, F::Avx512Bw, F::Avx512Dq, F::Avx512Vl, F::Avx512Vnni});
  CpuSnapshot basic512_os = basic512;
  basic512_os.xcr0 = kXcr0Avx512;
  // The processor reports all of AVX-512 here but the mask lacks bits 5 to 7, so the AVX-512
  // features must come out unusable while avx2 and xsavec stay usable.
  CpuSnapshot full_no_zmm = full;
  full_no_zmm.xcr0 = kXcr0Avx;
  CpuSnapshot avx2_no_os = avx2;
  // 0x3 leaves bit 2 clear, so avx2, fma and xsave must be unusable, while bmi1 works on general
  // registers and stays usable.
  avx2_no_os.xcr0 = 0x3;  // AVX state not enabled

  const LevelCase cases[] = {
      {"nothing", CpuSnapshot{}, SimdLevel::Scalar, {{F::Sse42, false}, {F::Popcnt, false}}},
      {"sse42 without popcnt", snapshot({F::Sse42}, false, 0), SimdLevel::Scalar, {{F::Sse42, true}}},
      {"sse42 and popcnt", snapshot({F::Sse42, F::Popcnt}, false, 0), SimdLevel::Sse42,
       {{F::Sse42, true}, {F::Popcnt, true}}},
      {"avx2 list", avx2, SimdLevel::Avx2Fma, {{F::Avx2, true}, {F::Fma, true}, {F::Avx512F, false}}},
      {"avx2 without fma", without(avx2, F::Fma), SimdLevel::Sse42, {{F::Avx2, true}, {F::Fma, false}}},
      {"avx2 without movbe", without(avx2, F::Movbe), SimdLevel::Sse42, {{F::Movbe, false}}},
      {"avx2 without lzcnt (extended leaf)", without(avx2, F::Lzcnt), SimdLevel::Sse42, {{F::Lzcnt, false}}},
      {"avx2, OS does not save AVX state", avx2_no_os, SimdLevel::Sse42,
       {{F::Avx2, false}, {F::Fma, false}, {F::Xsave, false}, {F::Bmi1, true}, {F::F16c, true}}},
      {"avx2, no OSXSAVE", snapshot(kAvx2List, false, 0), SimdLevel::Sse42,
       {{F::Avx2, false}, {F::Xsave, false}, {F::Popcnt, true}}},
      {"full avx512", full, SimdLevel::Avx512,
       {{F::Avx512F, true}, {F::Avx512Vbmi2, true}, {F::Xsaves, true}, {F::Avx2, true}}},
      {"full avx512, OS without opmask/zmm state", full_no_zmm, SimdLevel::Avx2Fma,
       {{F::Avx512F, false}, {F::Avx512Bw, false}, {F::Avx2, true}, {F::Xsavec, true}}},
      {"basic avx512 extensions only", basic512_os, SimdLevel::Avx2Fma,
       {{F::Avx512F, true}, {F::Avx512Vl, true}, {F::Avx512Vbmi, false}}},
      {"full avx512 without vpclmulqdq", without(full, F::Vpclmulqdq), SimdLevel::Avx2Fma, {}},
      {"full avx512 without xsaves", without(full, F::Xsaves), SimdLevel::Avx2Fma, {{F::Xsaves, false}}},
      {"avx512 needs the processor's fma", without(full, F::Fma), SimdLevel::Sse42,
       {{F::Avx512F, false}, {F::Avx2, true}}},
      {"avx512 needs the processor's f16c", without(full, F::F16c), SimdLevel::Sse42,
       {{F::Avx512F, false}, {F::Avx2, true}, {F::Fma, true}}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simd_level_from(c.cpu), c.level);
    for (const auto& [feature, usable] : c.features) {
      EXPECT_EQ(cpu_feature_usable(c.cpu, feature), usable) << "feature " << static_cast<int>(feature);
    }
  }
}

TEST(SimdLevelFrom, EachFeatureReadsItsOwnBit) {
  // With every OS condition met, setting one feature's bit makes that feature, and only it, usable
  // (apart from fma and f16c, which AVX-512 features need reported).
  for (const Bit& b : kBits) {
    SCOPED_TRACE(static_cast<int>(b.feature));
    // Features are judged one by one here, with no level's list to meet: Avx512Vl counts as usable
    // without Avx512F being reported.
    CpuSnapshot s = snapshot({F::Xsave, F::Fma, F::F16c}, true, kXcr0Avx512);
    set(s, b.feature);
    // Checks all pairs, 34 by 34, so swapped bits in the library show up: a bmi1 read from bit 8
    // would be missing in its own round and appear in that of bmi2.
    for (const Bit& other : kBits) {
      // The three base features are expected in each round. When b is one of them, set() adds
      // nothing and the expected result is just the base.
      const bool base = other.feature == F::Xsave || other.feature == F::Fma || other.feature == F::F16c;
      EXPECT_EQ(cpu_feature_usable(s, other.feature), base || other.feature == b.feature)
          << "other " << static_cast<int>(other.feature);
    }
  }
}

TEST(SimdLevel, ThisProcessorMatchesItsSnapshot) {
  const SimdLevel level = simd_level();
  EXPECT_EQ(level, simd_level_from(read_cpu_snapshot()));
  EXPECT_EQ(level, detect_simd_level());
  EXPECT_EQ(simd_level(), level);
}

// Each build runs only where every feature of its compile flags is usable, and each family picks
// from the builds that run: a processor (or a virtual machine) that reports AVX2 without FMA or
// BMI2 must not get a unit compiled with them.
TEST(Hardware, EachFamilyRunsOnlyBuildsTheMachineAllows) {
  using L = SimdLevel;
  const CpuSnapshot avx2 = snapshot(kAvx2List, true, kXcr0Avx);
  const CpuSnapshot full = with(snapshot(kAvx2List, true, kXcr0Avx512), kAvx512Extra);
  const CpuSnapshot basic512 =
      with(snapshot(kAvx2List, true, kXcr0Avx512), {F::Avx512F, F::Avx512Bw, F::Avx512Dq, F::Avx512Vl, F::Avx512Cd});
  // runs is what the machine permits; the other fields are what each family picks from it, which
  // may be lower: the fft tops out at Avx2Fma, and sgemm falls from Avx2Fma straight to Scalar.
  // Rows that leave out dot expect None through the default initializer.
  struct Case {
    const char* name;
    CpuSnapshot cpu;
    std::vector<L> runs;  // of Sse42, Avx2Fma, Avx512 (Scalar always runs)
    L layers, sgemm;
    L fft;
    Hardware::Int8Dot dot = Hardware::Int8Dot::None;
  } cases[] = {
      {"nothing", CpuSnapshot{}, {}, L::Scalar, L::Scalar, L::Scalar},
      {"sse4.2", snapshot({F::Sse42, F::Popcnt}, false, 0), {L::Sse42}, L::Sse42, L::Scalar, L::Scalar},
      {"avx2 list", avx2, {L::Sse42, L::Avx2Fma}, L::Avx2Fma, L::Avx2Fma, L::Avx2Fma},
      {"avx2 without fma", without(avx2, F::Fma), {L::Sse42}, L::Sse42, L::Scalar, L::Scalar},
      {"avx2 without bmi2", without(avx2, F::Bmi2), {L::Sse42}, L::Sse42, L::Scalar, L::Scalar},
      {"avx2 without bmi1", without(avx2, F::Bmi1), {L::Sse42}, L::Sse42, L::Scalar, L::Scalar},
      {"avx2 without f16c", without(avx2, F::F16c), {L::Sse42}, L::Sse42, L::Scalar, L::Scalar},
      {"avx2, OS does not save AVX state", snapshot(kAvx2List, true, 0x3), {L::Sse42}, L::Sse42, L::Scalar,
       L::Scalar},
      // The AVX2 flags need none of movbe, lzcnt: the matrix product and the FFT still use AVX2.
      {"avx2 without movbe", without(avx2, F::Movbe), {L::Sse42, L::Avx2Fma}, L::Sse42, L::Avx2Fma,
       L::Avx2Fma},
      {"basic avx512", basic512, {L::Sse42, L::Avx2Fma, L::Avx512}, L::Avx2Fma, L::Avx512, L::Avx2Fma},
      {"full avx512", full, {L::Sse42, L::Avx2Fma, L::Avx512}, L::Avx512, L::Avx512, L::Avx2Fma,
       Hardware::Int8Dot::Avx512Vnni},
      {"full avx512 and avx-vnni", with(full, {F::AvxVnni}), {L::Sse42, L::Avx2Fma, L::Avx512}, L::Avx512, L::Avx512,
       L::Avx2Fma, Hardware::Int8Dot::Avx512Vnni},
      // VNNI extends the layers' level only: basic AVX-512 runs the layers at AVX2.
      {"basic avx512 with avx512 vnni", with(basic512, {F::Avx512Vnni}), {L::Sse42, L::Avx2Fma, L::Avx512},
       L::Avx2Fma, L::Avx512, L::Avx2Fma},
      {"avx2 and avx-vnni", with(avx2, {F::AvxVnni}), {L::Sse42, L::Avx2Fma}, L::Avx2Fma, L::Avx2Fma, L::Avx2Fma,
       Hardware::Int8Dot::AvxVnni},
      {"avx-vnni, OS does not save AVX state", with(snapshot(kAvx2List, true, 0x3), {F::AvxVnni}), {L::Sse42},
       L::Sse42, L::Scalar, L::Scalar},
      {"full avx512, OS without opmask/zmm state", snapshot(kAvx2List, true, kXcr0Avx), {L::Sse42, L::Avx2Fma},
       L::Avx2Fma, L::Avx2Fma, L::Avx2Fma},
      // The process level's list does not name avx2; its build needs it.
      {"full avx512 list without avx2", without(full, F::Avx2), {L::Sse42}, L::Sse42, L::Scalar, L::Scalar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hardware hw = Hardware::from(c.cpu);
    EXPECT_TRUE(hw.runs(L::Scalar));
    for (L level : {L::Sse42, L::Avx2Fma, L::Avx512}) {
      const bool want = std::find(c.runs.begin(), c.runs.end(), level) != c.runs.end();
      EXPECT_EQ(hw.runs(level), want) << "level " << static_cast<int>(level);
      EXPECT_EQ(hw.at_level(level).has_value(), want) << "level " << static_cast<int>(level);
    }
    EXPECT_EQ(hw.layers(), c.layers);
    EXPECT_EQ(hw.sgemm(), c.sgemm);
    EXPECT_EQ(hw.fft(), c.fft);
    EXPECT_EQ(hw.int8_dot(), c.dot);
    EXPECT_TRUE(hw.runs(hw.layers()) && hw.runs(hw.sgemm()) && hw.runs(hw.fft()) && hw.runs(hw.int8_dot()));
    // Holding the hardware to a level turns the int8 dot product off, even for rows whose own pick
    // is Avx512Vnni or AvxVnni.
    for (L level : c.runs) EXPECT_EQ(hw.at_level(level)->int8_dot(), Hardware::Int8Dot::None);
  }
}

TEST(Hardware, HeldToALevelEveryFamilyUsesThatLevelsBuilds) {
  const Hardware hw = Hardware::from(with(snapshot(kAvx2List, true, kXcr0Avx512), kAvx512Extra));
  // The layers take the held level itself; a family with no build at that level uses a lower one,
  // so Sse42 gives a Scalar sgemm and Avx512 an Avx2Fma fft.
  struct Case {
    SimdLevel level, sgemm, fft;
  } cases[] = {{SimdLevel::Scalar, SimdLevel::Scalar, SimdLevel::Scalar},
               {SimdLevel::Sse42, SimdLevel::Scalar, SimdLevel::Scalar},
               {SimdLevel::Avx2Fma, SimdLevel::Avx2Fma, SimdLevel::Avx2Fma},
               {SimdLevel::Avx512, SimdLevel::Avx512, SimdLevel::Avx2Fma}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const auto held = hw.at_level(c.level);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->layers(), c.level);
    EXPECT_EQ(held->sgemm(), c.sgemm);
    EXPECT_EQ(held->fft(), c.fft);
  }
}

TEST(Hardware, HostIsThisProcessorsSnapshotReadOnce) {
  const Hardware& host = Hardware::host();
  // Equal addresses show that host() returns one shared object and does not build a new one per
  // call.
  EXPECT_EQ(&host, &Hardware::host());
  EXPECT_EQ(host.layers(), simd_level());
  const Hardware fresh = Hardware::from(read_cpu_snapshot());
  EXPECT_EQ(host.layers(), fresh.layers());
  EXPECT_EQ(host.sgemm(), fresh.sgemm());
  EXPECT_EQ(host.fft(), fresh.fft());
}

// Never reset, so counting_detect must stay with the one test that expects exactly 1.
std::atomic<int> g_detections{0};
SimdLevel counting_detect() {
  g_detections.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // keep late arrivals waiting
  return SimdLevel::Avx2Fma;
}

TEST(SimdLevelSlot, ConcurrentFirstCallsDetectOnce) {
  OnceSlot<SimdLevel> slot;
  std::atomic<bool> go{false};
  // Starts at Scalar, a value the detector never returns, so a thread that received nothing is
  // noticed.
  std::vector<SimdLevel> seen(16, SimdLevel::Scalar);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    // t is captured by value because the loop goes on changing it; each thread writes its own
    // element, so seen needs no lock.
    threads.emplace_back([&, t] {
      // Holds the threads until all are created; otherwise the first could finish detecting before
      // the last one starts.
      while (!go.load()) {
      }
      seen[t] = slot.get(counting_detect);
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_detections.load(), 1);
  for (SimdLevel l : seen) EXPECT_EQ(l, SimdLevel::Avx2Fma);
  // A call after the slot is filled returns the stored level and leaves the count at 1.
  EXPECT_EQ(slot.get(counting_detect), SimdLevel::Avx2Fma);
  EXPECT_EQ(g_detections.load(), 1);
}

}  // namespace
}  // namespace veq
