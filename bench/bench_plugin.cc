// The audio plugin as a LADSPA host loads it: CPU time per second of audio processed in host
// buffers of 256 samples, the time to make (and free) an instance, and the latency it reports.
// One core: run under taskset (docs/live.md). Times are CPU times.
//
// VEQ_PLUGIN_MODEL=FILE.veqmodel runs another model, as the plugin itself takes it (the engine
// benchmark follows). VEQ_BENCH_AUDIO=PREFIX processes PREFIX-<rate>.f32 (raw float32 mono at that
// rate, e.g. written by bench/live_table.py) instead of the built-in signal, so that other runtimes
// can be timed on the same audio.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <ladspa.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "capi/veq.h"

namespace {

const LADSPA_Descriptor* descriptor(const char* label) {
  static void* lib = dlopen(VEQ_PLUGIN_FILE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib, "ladspa_descriptor"));
  for (unsigned long i = 0; entry != nullptr && entry(i) != nullptr; ++i) {
    if (std::strcmp(entry(i)->Label, label) == 0) return entry(i);
  }
  return nullptr;
}

const char* label_of(int channels) { return channels == 1 ? VEQ_LADSPA_LABEL_MONO : VEQ_LADSPA_LABEL_STEREO; }

// The descriptor of the mono or stereo plugin; nullptr, with the benchmark marked skipped, when the
// file does not load.
const LADSPA_Descriptor* descriptor_or_skip(benchmark::State& state, int channels) {
  const LADSPA_Descriptor* d = descriptor(label_of(channels));
  if (d == nullptr) state.SkipWithError("the plugin file does not load");
  return d;
}

// Noisy speech-like audio, so that the network does its usual work.
std::vector<float> synthetic(size_t n, unsigned rate) {
  std::vector<float> x(n);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    phase += 2 * M_PI * (150.0 + 40.0 * std::sin(2 * M_PI * 1.3 * i / rate)) / rate;
    x[i] = static_cast<float>(0.2 * std::sin(phase) + 0.1 * std::sin(2 * phase)) + noise(rng);
  }
  return x;
}

// The audio one iteration processes: VEQ_BENCH_AUDIO's file for this rate where there is one,
// else one second of the built-in signal.
std::vector<float> signal(unsigned rate) {
  if (const char* prefix = std::getenv("VEQ_BENCH_AUDIO"); prefix != nullptr && *prefix != '\0') {
    std::ifstream f(std::string(prefix) + "-" + std::to_string(rate) + ".f32", std::ios::binary | std::ios::ate);
    if (f) {
      std::vector<float> x(static_cast<size_t>(f.tellg()) / sizeof(float));
      f.seekg(0);
      f.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
      if (f && !x.empty()) return x;
    }
  }
  return synthetic(rate, rate);
}

// Seconds of CPU per second of audio: iterations of `samples` samples at `rate`, each timed.
benchmark::Counter per_audio_second(const benchmark::State& state, size_t samples, unsigned rate) {
  return benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(samples) / rate,
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The model the plugin runs: VEQ_PLUGIN_MODEL's file, else the one built into it.
const char* model_file() {
  const char* path = std::getenv("VEQ_PLUGIN_MODEL");
  return path != nullptr && *path != '\0' ? path : VEQ_PLUGIN_EMBEDDED_MODEL;
}

// One iteration: the audio (one second, or VEQ_BENCH_AUDIO's) through every channel, in
// 256-sample host buffers.
void BM_Run(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  const auto channels = static_cast<int>(state.range(1));
  const LADSPA_Descriptor* d = descriptor_or_skip(state, channels);
  if (d == nullptr) return;
  LADSPA_Handle h = d->instantiate(d, rate);
  if (h == nullptr) {
    state.SkipWithError("instantiation refused");
    return;
  }
  std::vector<std::vector<float>> in(channels, signal(rate));
  const size_t samples = in[0].size();
  std::vector<std::vector<float>> out(channels, std::vector<float>(samples));
  float level = 1.0f, bypass = 0.0f, latency = 0.0f, speech = 0.0f;
  d->connect_port(h, 2 * channels, &level);
  d->connect_port(h, 2 * channels + 1, &bypass);
  d->connect_port(h, 2 * channels + 2, &latency);
  d->connect_port(h, 2 * channels + 3, &speech);
  d->activate(h);
  constexpr size_t kHostBuffer = 256;
  for (auto _ : state) {
    for (size_t pos = 0; pos < samples; pos += kHostBuffer) {
      const size_t n = std::min<size_t>(kHostBuffer, samples - pos);
      for (int c = 0; c < channels; ++c) {
        d->connect_port(h, c, in[c].data() + pos);
        d->connect_port(h, channels + c, out[c].data() + pos);
      }
      d->run(h, n);
    }
    benchmark::DoNotOptimize(out[0].data());
  }
  // Seconds of CPU per second of audio (the thread's CPU time, which a loaded machine distorts less
  // than wall time), and the delay the host compensates.
  state.counters["cpu_per_audio_s"] = per_audio_second(state, samples, rate);
  state.counters["latency_samples"] = latency;
  state.counters["latency_ms"] = 1000.0 * latency / rate;
  d->cleanup(h);
}
BENCHMARK(BM_Run)
    ->ArgNames({"rate", "channels"})
    ->Args({8000, 1})
    ->Args({16000, 1})
    ->Args({44100, 1})
    ->Args({48000, 1})
    ->Args({96000, 1})
    ->Args({16000, 2})
    ->Args({48000, 2})
    ->Unit(benchmark::kMillisecond);

// The same model through the C interface at the plugin's block size, on the same audio: what the
// plugin adds on top of the engine (the FIFO copies) is the difference to BM_Run mono.
void BM_Engine(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  VeqModel* model = nullptr;
  if (veq_model_create_from_file(&model, model_file()) != 0) {
    state.SkipWithError("the model does not load");
    return;
  }
  size_t block = 0;
  veq_model_get_optimal_block_size(model, rate, &block);
  const VeqOtelConfig off{false, nullptr, 0};
  VeqProcessor* p = nullptr;
  if (veq_processor_create(&p, model, &off) != 0 || veq_processor_initialize(p, rate, block, false) != 0) {
    state.SkipWithError("no processor");
    return;
  }
  const std::vector<float> x = signal(rate);
  std::vector<float> y(x.size() / block * block);
  for (auto _ : state) {
    std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(y.size()), y.begin());
    for (size_t pos = 0; pos < y.size(); pos += block) veq_processor_process(p, y.data() + pos, block);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["cpu_per_audio_s"] = per_audio_second(state, y.size(), rate);
  veq_processor_destroy(p);
  veq_model_destroy(model);
}
BENCHMARK(BM_Engine)->ArgNames({"rate"})->Arg(8000)->Arg(16000)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(
    benchmark::kMillisecond);

// Instantiate and free, as a host does when it adds the plugin: the model decoded from the file's
// own bytes, the processors built and fitted to the rate.
void BM_Instantiate(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  const auto channels = static_cast<int>(state.range(1));
  const LADSPA_Descriptor* d = descriptor_or_skip(state, channels);
  if (d == nullptr) return;
  for (auto _ : state) {
    LADSPA_Handle h = d->instantiate(d, rate);
    if (h == nullptr) {
      state.SkipWithError("instantiation refused");
      return;
    }
    d->cleanup(h);
  }
}
BENCHMARK(BM_Instantiate)
    ->ArgNames({"rate", "channels"})
    ->Args({8000, 1})
    ->Args({16000, 1})
    ->Args({44100, 1})
    ->Args({48000, 1})
    ->Args({96000, 1})
    ->Args({48000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
