// Our real FFT against single-precision FFTW, in the same process.
//
// Google Benchmark mode runs a representative set of lengths. The ratio mode covers every length
// that device rates of 8-192 kHz produce and prints one row per length plus the worst and median
// ratio (ours / FFTW; below 1 means faster):
//   bench_fft --ratio_table [--from=160] [--to=3840] [--lengths=196,490,...] [--fftw_estimate]
//             [--level=scalar|sse2|avx2]
// and closes with the count of lengths slower than 1.5 times FFTW.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dsp/fft/real_fft.h"

namespace {

// Compares the project's real FFT with FFTW, either as Google Benchmark cases or as a table of
// time ratios over many lengths. main() picks the mode: the table goes through ratio_table(),
// which times both libraries with time_ns(), and other arguments are handed to Google Benchmark.
// FftwPair owns the FFTW side, a forward and an inverse plan over one shared pair of buffers.
// Planning with FFTW_MEASURE overwrites those buffers, so input has to be copied in after
// construction. Both plans are bound to these buffers and are executed without passing any others.
struct FftwPair {
  fftwf_plan fwd = nullptr;
  fftwf_plan inv = nullptr;
  float* x = nullptr;
  fftwf_complex* spec = nullptr;

  FftwPair(int n, unsigned flags) {
    x = fftwf_alloc_real(n);
    spec = fftwf_alloc_complex(n / 2 + 1);
    fwd = fftwf_plan_dft_r2c_1d(n, x, spec, flags);
    inv = fftwf_plan_dft_c2r_1d(n, spec, x, flags);
  }
  ~FftwPair() {
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(x);
    fftwf_free(spec);
  }
};

// The fixed seed gives both libraries the same samples for a given length.
std::vector<float> noise(size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& s : v) s = d(rng);
  return v;
}

// Best-of-3 mean time per call in nanoseconds, each trial lasting at least about 0.5 ms.
template <class F>
double time_ns(F&& f) {
  using clock = std::chrono::steady_clock;
  // Doubles the repetitions until one batch takes over 0.5 ms, so that clock overhead hardly
  // counts. A 1 us call ends at 512 repetitions, since 256 us is still too short.
  int reps = 1;
  for (;;) {
    auto t0 = clock::now();
    for (int i = 0; i < reps; ++i) f();
    double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    if (ns > 5e5) break;
    reps *= 2;
  }
  // Taking the fastest of the trials drops delays from other activity on the machine.
  double best = 1e300;
  for (int trial = 0; trial < 3; ++trial) {
    auto t0 = clock::now();
    for (int i = 0; i < reps; ++i) f();
    best = std::min(best, std::chrono::duration<double, std::nano>(clock::now() - t0).count() / reps);
  }
  return best;
}

// The return value becomes the exit code of the program: 1 as soon as a length cannot be planned,
// which also drops the remaining rows and the summary.
int ratio_table(const std::vector<int>& lengths, unsigned flags, dsp::FftLevel level) {
  std::printf("%6s %10s %10s %7s %10s %10s %7s %s\n", "n", "fwd_ours", "fwd_fftw", "ratio", "inv_ours", "inv_fftw",
              "ratio", "kind");
  std::vector<double> fwd_ratios, inv_ratios;
  double worst_f = 0, worst_i = 0;
  int worst_fn = 0, worst_in = 0;
  int slow_f = 0, slow_i = 0;
  for (int n : lengths) {
    auto plan = dsp::RealFft::create(n, level);
    if (!plan.ok()) {
      std::fprintf(stderr, "plan %d: %s\n", n, plan.error().message());
      return 1;
    }
    dsp::RealFft& ours = plan.value();
    FftwPair peer(n, flags);
    std::vector<float> x = noise(n), y(n), spec(2 * ours.bins());
    // Must come after peer is built, because measuring plans overwrites its arrays.
    std::memcpy(peer.x, x.data(), n * sizeof(float));
    // Also fills spec, which our inverse below takes as its input, so the forward timing has to
    // run first.
    double of = time_ns([&] { ours.forward(x.data(), spec.data()); benchmark::DoNotOptimize(spec.data()); });
    double ff = time_ns([&] { fftwf_execute(peer.fwd); benchmark::DoNotOptimize(peer.spec); });
    double oi = time_ns([&] { ours.inverse(spec.data(), y.data()); benchmark::DoNotOptimize(y.data()); });
    double fi = time_ns([&] { fftwf_execute(peer.inv); benchmark::DoNotOptimize(peer.x); });
    double rf = of / ff, ri = oi / fi;
    fwd_ratios.push_back(rf);
    inv_ratios.push_back(ri);
    // The comparison adds 1 or 0, so a ratio of exactly 1.5 is not counted as slow.
    slow_f += rf > 1.5;
    slow_i += ri > 1.5;
    if (rf > worst_f) worst_f = rf, worst_fn = n;
    if (ri > worst_i) worst_i = ri, worst_in = n;
    std::printf("%6d %10.0f %10.0f %7.2f %10.0f %10.0f %7.2f %s\n", n, of, ff, rf, oi, fi, ri,
                ours.size() % 2 ? "odd" : "even");
  }
  // Takes a copy, so sorting leaves the caller's order alone. For an even count it picks the upper
  // middle value: the third smallest of four.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("forward: worst %.2f (n=%d), median %.2f, %d of %zu over 1.5\n", worst_f, worst_fn, median(fwd_ratios),
              slow_f, lengths.size());
  std::printf("inverse: worst %.2f (n=%d), median %.2f, %d of %zu over 1.5\n", worst_i, worst_in, median(inv_ratios),
              slow_i, lengths.size());
  return 0;
}

void BM_ours_forward(benchmark::State& state) {
  // No level is passed here, so the --level option affects only the ratio table.
  auto plan = dsp::RealFft::create(state.range(0));
  dsp::RealFft& p = plan.value();
  std::vector<float> x = noise(p.size()), spec(2 * p.bins());
  for (auto _ : state) {
    p.forward(x.data(), spec.data());
    benchmark::DoNotOptimize(spec.data());
  }
}

void BM_fftw_forward(benchmark::State& state) {
  FftwPair peer(static_cast<int>(state.range(0)), FFTW_MEASURE);
  std::vector<float> x = noise(state.range(0));
  std::memcpy(peer.x, x.data(), x.size() * sizeof(float));
  for (auto _ : state) {
    fftwf_execute(peer.fwd);
    benchmark::DoNotOptimize(peer.spec);
  }
}

void BM_ours_inverse(benchmark::State& state) {
  auto plan = dsp::RealFft::create(state.range(0));
  dsp::RealFft& p = plan.value();
  std::vector<float> x = noise(p.size()), spec(2 * p.bins());
  // Gives the inverse the spectrum of a real signal to work on.
  p.forward(x.data(), spec.data());
  for (auto _ : state) {
    // Writes over x, whose samples are no longer needed once the spectrum exists.
    p.inverse(spec.data(), x.data());
    benchmark::DoNotOptimize(x.data());
  }
}

void BM_fftw_inverse(benchmark::State& state) {
  FftwPair peer(static_cast<int>(state.range(0)), FFTW_MEASURE);
  for (auto _ : state) {
    fftwf_execute(peer.inv);
    benchmark::DoNotOptimize(peer.x);
  }
}

// Model sizes at common rates: 160 (8 kHz), 173 (prime), 320, 441 (odd), 480, 882, 960, 1920, 3840.
#define VEQ_FFT_LENGTHS ->Arg(160)->Arg(173)->Arg(320)->Arg(441)->Arg(480)->Arg(882)->Arg(960)->Arg(1920)->Arg(3840)
BENCHMARK(BM_ours_forward) VEQ_FFT_LENGTHS;
BENCHMARK(BM_fftw_forward) VEQ_FFT_LENGTHS;
BENCHMARK(BM_ours_inverse) VEQ_FFT_LENGTHS;
BENCHMARK(BM_fftw_inverse) VEQ_FFT_LENGTHS;

}  // namespace

// Takes out the options of the ratio table and keeps the rest for Google Benchmark.
int main(int argc, char** argv) {
  bool table = false;
  int from = 160, to = 3840;
  unsigned flags = FFTW_MEASURE;
  dsp::FftLevel level = dsp::fft_level(veq::Hardware::host());
  std::vector<int> lengths;
  // Starts with the program name, which Initialize expects in the first place.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ratio_table") table = true;
    else if (a.rfind("--from=", 0) == 0) from = std::atoi(a.c_str() + 7);
    else if (a.rfind("--to=", 0) == 0) to = std::atoi(a.c_str() + 5);
    else if (a.rfind("--lengths=", 0) == 0) {
      // Skips the ten characters of "--lengths=".
      const char* c = a.c_str() + 10;
      while (*c) {
        char* end = nullptr;
        const long v = std::strtol(c, &end, 10);
        // No digits were consumed, so parsing stops and keeps what it has: "196,490" gives both
        // lengths, while "196,,490" gives only 196.
        if (end == c) break;
        lengths.push_back(static_cast<int>(v));
        c = *end == ',' ? end + 1 : end;
      }
    }
    else if (a == "--fftw_estimate") flags = FFTW_ESTIMATE;
    else if (a == "--level=scalar") level = dsp::FftLevel::Scalar;
    else if (a == "--level=sse2") level = dsp::FftLevel::Sse2;
    else if (a == "--level=avx2") level = dsp::FftLevel::Avx2;
    else rest.push_back(argv[i]);
  }
  if (table) {
    // An explicit list takes precedence over the range. Both ends are included, so the defaults
    // cover 3681 lengths.
    if (lengths.empty()) {
      for (int n = from; n <= to; ++n) lengths.push_back(n);
    }
    return ratio_table(lengths, flags, level);
  }
  // Initialize takes the count by pointer so that it can remove the flags it recognises.
  int rc = static_cast<int>(rest.size());
  benchmark::Initialize(&rc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
