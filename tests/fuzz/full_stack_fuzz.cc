// The whole way a model file takes: bytes (framed again, so mutations reach the decoder) -> model
// handle -> processor or VAD -> initialise -> a few blocks processed, through the C interface.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capi/veq.h"
#include "fuzz_common.h"

namespace {

// Usage metrics off: the harness must not talk to the network.
constexpr VeqOtelConfig kNoTelemetry{false, nullptr, 0};

struct Setting {
  uint32_t rate;
  size_t block;
  bool variable;
};
constexpr Setting kSettings[] = {{16000, 160, false}, {48000, 480, false}, {8000, 256, true}, {44100, 441, false}};

// The bytes as a file: the model handle maps files, so an anonymous one stands in.
VeqModel* open_model(const std::vector<uint8_t>& file) {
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
// setting and feeds it the audio three times.
template <class Handle, class Sample>
void run_stream(const VeqModel* model, const Setting& s, std::vector<float>& audio,
                uint32_t (*create)(Handle**, const VeqModel*, const VeqOtelConfig*),
                uint32_t (*initialize)(Handle*, uint32_t, size_t, bool), uint32_t (*process)(Handle*, Sample*, size_t),
                void (*destroy)(Handle*)) {
  Handle* h = nullptr;
  if (create(&h, model, &kNoTelemetry) != VEQ_SUCCESS) return;
  if (initialize(h, s.rate, s.block, s.variable) == VEQ_SUCCESS) {
    for (int i = 0; i < 3; ++i) (void)process(h, audio.data(), audio.size());
  }
  destroy(h);
}

void run_processor(const VeqModel* model, const Setting& s, std::vector<float>& audio) {
  run_stream(model, s, audio, veq_processor_create, veq_processor_initialize, veq_processor_process,
             veq_processor_destroy);
}

void run_vad(const VeqModel* model, const Setting& s, std::vector<float>& audio) {
  run_stream(model, s, audio, veq_vad_create, veq_vad_initialize, veq_vad_process, veq_vad_destroy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Setting& s = kSettings[data[0] % std::size(kSettings)];
  const std::vector<uint8_t> file = restamped(data + 1, size - 1);
  if (file.empty()) return 0;
  VeqModel* model = open_model(file);
  if (model == nullptr) return 0;
  std::vector<float> audio(s.block);
  uint32_t seed = 12345;
  for (float& x : audio) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(seed)) * (0.3f / 2147483648.0f);
  }
  run_processor(model, s, audio);
  run_vad(model, s, audio);
  veq_model_destroy(model);
  return 0;
}
