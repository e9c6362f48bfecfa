// The whole way a model file takes: bytes (framed again, so mutations reach the decoder) -> model
// handle -> processor, VAD and analyzer pair -> initialise -> a few blocks processed, through the C
// interface. Shared by the fuzz harness and the test that every seed runs a network's hop.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capi/veq.h"
#include "capi/veq_analyzer.h"
#include "fuzz_common.h"

namespace full_stack {

// Usage metrics off: the harness must not talk to the network.
constexpr VeqOtelConfig kNoTelemetry{false, nullptr, 0};

struct Setting {
  uint32_t rate;
  size_t block;
  bool variable;
};
constexpr Setting kSettings[] = {{16000, 160, false}, {48000, 480, false}, {8000, 256, true}, {44100, 441, false}};

// How far an input got: whether the model loaded, and which handles processed audio (a successful
// process or analysis call runs the model's network on it). non_finite: a processor's output sample
// or a VAD's probability was NaN or infinite, which no model file may cause.
struct Reach {
  bool loaded = false;
  bool processor = false;
  bool vad = false;
  bool analyzer = false;
  bool non_finite = false;
  bool any_hop() const { return processor || vad || analyzer; }
};

inline bool all_finite(const std::vector<float>& v) {
  for (const float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// What leaves a processor is its (in-place) output; what leaves a VAD is its probability.
inline bool output_finite(VeqProcessor*, const std::vector<float>& audio) { return all_finite(audio); }
inline bool output_finite(VeqVad* vad, const std::vector<float>&) {
  VeqVadContext* ctx = nullptr;
  if (veq_vad_context_create(&ctx, vad) != VEQ_SUCCESS) return true;
  float p = 0.0f;
  const bool ok = veq_vad_context_get_raw_vad_probability(ctx, &p) != VEQ_SUCCESS || std::isfinite(p);
  veq_vad_context_destroy(ctx);
  return ok;
}

// The bytes as a file: the model handle maps files, so an anonymous one stands in.
inline VeqModel* open_model(const std::vector<uint8_t>& file) {
  const int fd = memfd_create("fuzz-model", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  VeqModel* model = nullptr;
  size_t done = 0;
  while (done < file.size()) {
    const ssize_t n = write(fd, file.data() + done, file.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == file.size()) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (veq_model_create_from_file(&model, path.c_str()) != VEQ_SUCCESS) model = nullptr;
  }
  close(fd);
  return model;
}

// Creates a processing object of the C API (a processor or a VAD), initialises it with the
// setting and feeds it the audio three times; true when a call processed it. Clears `finite` when
// a processed call's output is not.
template <class Handle, class Sample>
bool run_stream(const VeqModel* model, const Setting& s, std::vector<float>& audio,
                uint32_t (*create)(Handle**, const VeqModel*, const VeqOtelConfig*),
                uint32_t (*initialize)(Handle*, uint32_t, size_t, bool), uint32_t (*process)(Handle*, Sample*, size_t),
                void (*destroy)(Handle*), bool& finite) {
  Handle* h = nullptr;
  if (create(&h, model, &kNoTelemetry) != VEQ_SUCCESS) return false;
  bool ran = false;
  if (initialize(h, s.rate, s.block, s.variable) == VEQ_SUCCESS) {
    for (int i = 0; i < 3; ++i) {
      if (process(h, audio.data(), audio.size()) != VEQ_SUCCESS) continue;
      ran = true;
      finite = finite && output_finite(h, audio);
    }
  }
  destroy(h);
  return ran;
}

// The analyzer pair: the collector buffers a few blocks (more than a seed's shortest window), then
// the analyzer scores them.
inline bool run_analyzer(const VeqModel* model, const Setting& s, const std::vector<float>& audio) {
  VeqCollector* collector = nullptr;
  VeqAnalyzer* analyzer = nullptr;
  if (veq_analyzer_pair_create(&collector, &analyzer, model) != VEQ_SUCCESS) return false;
  bool ran = false;
  if (veq_collector_initialize(collector, s.rate, s.block, s.variable) == VEQ_SUCCESS) {
    for (int i = 0; i < 6; ++i) (void)veq_collector_buffer(collector, audio.data(), audio.size());
    VeqAnalysisResult result{};
    ran = veq_analyzer_analyze_buffered(analyzer, &result) == VEQ_SUCCESS;
  }
  veq_collector_destroy(collector);
  veq_analyzer_destroy(analyzer);
  return ran;
}

// data[0] picks the audio setting; the rest is the model file.
inline Reach run(const uint8_t* data, size_t size) {
  Reach reach;
  if (size < 1) return reach;
  const Setting& s = kSettings[data[0] % std::size(kSettings)];
  const std::vector<uint8_t> file = restamped(data + 1, size - 1);
  if (file.empty()) return reach;
  VeqModel* model = open_model(file);
  if (model == nullptr) return reach;
  reach.loaded = true;
  std::vector<float> audio(s.block);
  uint32_t seed = 12345;
  for (float& x : audio) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(seed)) * (0.3f / 2147483648.0f);
  }
  bool finite = true;
  reach.processor = run_stream(model, s, audio, veq_processor_create, veq_processor_initialize,
                               veq_processor_process, veq_processor_destroy, finite);
  reach.vad = run_stream(model, s, audio, veq_vad_create, veq_vad_initialize, veq_vad_process, veq_vad_destroy,
                         finite);
  reach.non_finite = !finite;
  reach.analyzer = run_analyzer(model, s, audio);
  veq_model_destroy(model);
  return reach;
}

}  // namespace full_stack
