// The shipped 48 kHz enhancement model's 10 ms hop, one thread: through the whole processor (block
// adapter, STFT, window, network, synthesis, mixer, VADs) and the network alone, with its weights
// in heap memory or in the read-only file mapping a loaded model uses (4 KiB pages, where the heap
// copy may sit on huge pages), so that the times side by side give what the pipeline and the
// mapping add. Under callgrind, collect only the hop (--toggle-collect=veq_processor_process) for
// instruction counts; bench/hop_split.py splits them into matrix work and the rest.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capi/veq.h"
#include "hop_timing.h"
#include "murel/arena.h"
#include "murel/custom_layers/dfn3/deep_filter_net3.h"
#include "veqmodel/container.h"
#include "veqmodel/network_records.h"

namespace {

// VEQ_HOP_MODEL names another model file (the 8-bit or bf16 builds of the same network).
const std::string kModel = [] {
  const char* other = std::getenv("VEQ_HOP_MODEL");
  return other && *other ? std::string(other) : std::string(VEQ_SOURCE_DIR) + "/models/enhancement-48k.veqmodel";
}();
constexpr uint32_t kRate = 48000;

// Noise at a speech-like level: the hop's work does not depend on the signal.
std::vector<float> noise(size_t n) {
  std::vector<float> x(n);
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 0.05f);
  for (float& v : x) v = d(rng);
  return x;
}

void BM_ProcessorHop(benchmark::State& state) {
  VeqModel* model = nullptr;
  if (veq_model_create_from_file(&model, kModel.c_str()) != VEQ_SUCCESS) {
    state.SkipWithError("the model does not load");
    return;
  }
  size_t block = 0;
  VeqProcessor* processor = nullptr;
  if (veq_model_get_optimal_block_size(model, kRate, &block) != VEQ_SUCCESS ||
      veq_processor_create(&processor, model, nullptr) != VEQ_SUCCESS ||
      veq_processor_initialize(processor, kRate, block, false) != VEQ_SUCCESS) {
    state.SkipWithError("no processor");
    veq_processor_destroy(processor);
    veq_model_destroy(model);
    return;
  }
  // A second of audio, block after block: the rings and states move on as in a stream.
  const std::vector<float> input = noise(kRate / block * block);
  std::vector<float> audio(block);
  size_t at = 0;
  for (auto _ : state) {
    std::memcpy(audio.data(), input.data() + at, block * sizeof(float));
    at = (at + block) % input.size();
    if (veq_processor_process(processor, audio.data(), block) != VEQ_SUCCESS) {
      state.SkipWithError("a hop failed");
      break;
    }
    benchmark::DoNotOptimize(audio.data());
  }
  state.counters["hop_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  veq_processor_destroy(processor);
  veq_model_destroy(model);
}
BENCHMARK(BM_ProcessorHop)->Unit(benchmark::kMicrosecond);

// DeepFilterNet3::forward on a random window, in the arenas the model file reserves, with the
// weights in `bytes` (the file's bytes, copied to the heap or mapped).
void time_network(benchmark::State& state, const uint8_t* bytes, size_t size) {
  auto section = veqmodel::decode_model_container(bytes, size);
  const auto* rec = section.ok() ? section->network.get<veqmodel::ModelNetwork::Dfn3>() : nullptr;
  if (rec == nullptr) {
    state.SkipWithError("the model holds no DeepFilterNet3");
    return;
  }
  auto net = murel::DeepFilterNet3::create(rec->config, rec->params);
  auto arena = murel::Arena::create(section->bump_arena_size, section->stack_arena_size, section->heap_arena_size);
  if (!net.ok() || !arena.ok()) {
    state.SkipWithError("could not build the network");
    return;
  }
  const uint64_t F = net->bins(), W = net->window_frames();
  std::vector<float> window = noise(2 * F * W);
  time_forward_hops(state, *net, **arena, window);
}

void BM_NetworkHop(benchmark::State& state) {
  std::ifstream f(kModel, std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto bytes = murel::AlignedBlock::allocate(raw.size(), 1);
  if (raw.empty() || !bytes.ok()) {
    state.SkipWithError("could not read the model");
    return;
  }
  std::memcpy(bytes->data(), raw.data(), raw.size());
  time_network(state, static_cast<const uint8_t*>(bytes->data()), raw.size());
}
BENCHMARK(BM_NetworkHop)->Unit(benchmark::kMicrosecond);

// The same over the file mapped read-only, as a loaded model holds it.
void BM_NetworkHopMapped(benchmark::State& state) {
  const int fd = ::open(kModel.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) ::close(fd);
    state.SkipWithError("could not open the model");
    return;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    state.SkipWithError("could not map the model");
    return;
  }
  time_network(state, static_cast<const uint8_t*>(map), size);
  ::munmap(map, size);
}
BENCHMARK(BM_NetworkHopMapped)->Unit(benchmark::kMicrosecond);

}  // namespace
