// Checks the vector exponential against the C library's expf on every single-precision input
// (all 2^32 bit patterns), and the SiLU and sigmoid built on it against their scalar forms, for
// each vector build this CPU runs. Compares bit patterns, NaN payloads included. Takes a few
// minutes on one core, so it is a tool, not a test.
//
//     check_exact_exp            exit status 0 when every build agrees everywhere
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "murel/activation.h"
#include "murel/cpu_features.h"
#include "murel/kernels/exact_exp.h"

namespace {

using murel::SimdLevel;
namespace k = murel::kernels;

struct Build {
  const char* name;
  SimdLevel level;
  void (*silu)(float*, uint64_t);
  void (*sigmoid)(float*, uint64_t);
};

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace

int main() {
  const Build builds[] = {{"avx2", SimdLevel::Avx2Fma, k::silu_avx2, k::sigmoid_avx2},
                          {"avx512", SimdLevel::Avx512, k::silu_avx512, k::sigmoid_avx512}};
  constexpr uint64_t kBlock = 1 << 16;
  std::vector<float> x(kBlock), want_exp(kBlock), want_sig(kBlock), want_silu(kBlock), got(kBlock);
  uint64_t mismatches[2][3] = {};
  bool ran[2] = {};
  for (int b = 0; b < 2; ++b) ran[b] = murel::level_runnable(builds[b].level);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t base = 0; base < (uint64_t{1} << 32); base += kBlock) {
    for (uint64_t i = 0; i < kBlock; ++i) {
      const uint32_t u = static_cast<uint32_t>(base + i);
      std::memcpy(&x[i], &u, sizeof u);
      want_exp[i] = std::exp(x[i]);
      want_sig[i] = murel::sigmoid_scalar(x[i]);
      want_silu[i] = murel::sigmoid_scalar(x[i]) * x[i];
    }
    for (int b = 0; b < 2; ++b) {
      if (!ran[b]) continue;
      const Build& bd = builds[b];
      const std::vector<float>* wants[3] = {&want_exp, &want_sig, &want_silu};
      for (int f = 0; f < 3; ++f) {
        if (f == 0) {
          k::exact_exp_at_level(bd.level, x.data(), got.data(), kBlock);
        } else {
          got = x;
          (f == 1 ? bd.sigmoid : bd.silu)(got.data(), kBlock);
        }
        for (uint64_t i = 0; i < kBlock; ++i) {
          if (bits_of(got[i]) != bits_of((*wants[f])[i]) && mismatches[b][f]++ < 5) {
            std::printf("%s %s(%a [0x%08x]) = %a, want %a\n", bd.name, f == 0 ? "exp" : f == 1 ? "sigmoid" : "silu",
                        x[i], bits_of(x[i]), got[i], (*wants[f])[i]);
          }
        }
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool ok = true;
  for (int b = 0; b < 2; ++b) {
    if (!ran[b]) {
      std::printf("%s: not runnable on this CPU, skipped\n", builds[b].name);
      continue;
    }
    std::printf("%s: 2^32 inputs, mismatches exp %llu, sigmoid %llu, silu %llu\n", builds[b].name,
                static_cast<unsigned long long>(mismatches[b][0]), static_cast<unsigned long long>(mismatches[b][1]),
                static_cast<unsigned long long>(mismatches[b][2]));
    ok = ok && mismatches[b][0] == 0 && mismatches[b][1] == 0 && mismatches[b][2] == 0;
  }
  std::printf("selected level for the activations: %d; %.0f s\n", static_cast<int>(k::exact_exp_selected_level()), secs);
  return ok ? 0 : 1;
}
