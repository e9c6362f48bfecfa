// Checks the vector exponential against the C library's expf on every single-precision input
// (all 2^32 bit patterns), and the SiLU, sigmoid and tanh built on it against their scalar forms, for
// each vector build this CPU runs. Compares bit patterns, exp's NaN payloads included; for the
// activations any NaN matches any NaN, since which payload a product of two NaNs keeps depends on
// the operand order the compiler picks for the scalar form. Minutes on one core: a tool, not a test.
//
//     check_exact_exp            exit status 0 when every build agrees everywhere
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "murel/activation.h"
#include "murel/hardware.h"
#include "murel/kernels/exact_exp.h"

namespace {

using murel::SimdLevel;
namespace k = murel::kernels;

struct Build {
  const char* name;
  SimdLevel level;
  void (*silu)(float*, uint64_t);
  void (*sigmoid)(float*, uint64_t);
  void (*tanh)(float*, uint64_t);
};

const char* const kNames[4] = {"exp", "sigmoid", "silu", "tanh"};

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace

int main() {
  const Build builds[] = {{"avx2", SimdLevel::Avx2Fma, k::silu_avx2, k::sigmoid_avx2, k::tanh_avx2},
                          {"avx512", SimdLevel::Avx512, k::silu_avx512, k::sigmoid_avx512, k::tanh_avx512}};
  constexpr uint64_t kBlock = 1 << 16;
  std::vector<float> x(kBlock), want_exp(kBlock), want_sig(kBlock), want_silu(kBlock), want_tanh(kBlock), got(kBlock);
  uint64_t mismatches[2][4] = {};
  bool ran[2] = {};
  for (int b = 0; b < 2; ++b) ran[b] = murel::kernels::exact_exp_level_runnable(builds[b].level);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t base = 0; base < (uint64_t{1} << 32); base += kBlock) {
    for (uint64_t i = 0; i < kBlock; ++i) {
      const uint32_t u = static_cast<uint32_t>(base + i);
      std::memcpy(&x[i], &u, sizeof u);
      want_exp[i] = std::exp(x[i]);
      want_sig[i] = murel::sigmoid_scalar(x[i]);
      want_silu[i] = want_sig[i] * x[i];  // the library's scalar SiLU: sigmoid_scalar(x) * x
      want_tanh[i] = murel::tanh_scalar(x[i]);
    }
    for (int b = 0; b < 2; ++b) {
      if (!ran[b]) continue;
      const Build& bd = builds[b];
      const std::vector<float>* wants[4] = {&want_exp, &want_sig, &want_silu, &want_tanh};
      void (*in_place[4])(float*, uint64_t) = {nullptr, bd.sigmoid, bd.silu, bd.tanh};
      for (int f = 0; f < 4; ++f) {
        if (f == 0) {
          k::exact_exp_at_level(bd.level, x.data(), got.data(), kBlock);
        } else {
          got = x;
          in_place[f](got.data(), kBlock);
        }
        for (uint64_t i = 0; i < kBlock; ++i) {
          const float want = (*wants[f])[i];
          const bool same = f > 0 && std::isnan(want) ? std::isnan(got[i]) : bits_of(got[i]) == bits_of(want);
          if (!same && mismatches[b][f]++ < 5) {
            std::printf("%s %s(%a [0x%08x]) = %a, want %a\n", bd.name, kNames[f],
                        x[i], bits_of(x[i]), got[i], want);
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
    std::printf("%s: 2^32 inputs, mismatches", builds[b].name);
    for (int f = 0; f < 4; ++f) {
      std::printf(" %s %llu", kNames[f], static_cast<unsigned long long>(mismatches[b][f]));
      ok = ok && mismatches[b][f] == 0;
    }
    std::printf("\n");
  }
  std::printf("selected level for the activations: %d; %.0f s\n",
              static_cast<int>(k::exact_exp_level(murel::Hardware::host())), secs);
  return ok ? 0 : 1;
}
