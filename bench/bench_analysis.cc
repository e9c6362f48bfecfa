// One analysis call of each analysis network on a 5-second window, and one speaker embedding of
// a 3-second recording, at 16 kHz with a 512-point FFT and a 10 ms hop (257 bins), one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "murel/arena.h"
#include "murel/custom_layers/audio_insight_crnn/audio_insight_crnn.h"
#include "murel/custom_layers/observability_unet/observability_unet.h"
#include "murel/custom_layers/titanet/titanet.h"
#include "veqmodel/container.h"
#include "veqmodel/network_records.h"

namespace {

// Times full forward passes of analysis and speaker-embedding networks on synthetic input.
// Generated models come from load(), which has a script write them, decodes them and deletes the
// files; the shipped model goes straight through read_model(). A benchmark takes its network's
// records out of a Model, builds the network once outside the timed loop, then runs it repeatedly
// in that Model's arena. The CRNN is timed both through plan() and run() and through forward(), so
// the two paths can be compared. A model that cannot be loaded becomes a skipped benchmark, not an
// abort.
constexpr uint64_t kBins = 257;
constexpr uint64_t kAnalysisFrames = 500;  // 5 s
constexpr uint64_t kEmbeddingFrames = 300;  // 3 s

// Keeps the file's bytes next to the section decoded from them, because the decoded records borrow
// those bytes. Members are destroyed in reverse order, so bytes, declared first, outlives the
// section.
struct Model {
  murel::AlignedBlock bytes;
  veqmodel::ModelSection section;
  std::unique_ptr<murel::Arena> arena;
};

// Returns null on failure. A file that cannot be opened yields an empty vector, so the raw.empty()
// test covers a missing file too.
std::unique_ptr<Model> read_model(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses around the first iterator stop this from being parsed as a function
  // declaration.
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto bytes = murel::AlignedBlock::allocate(raw.size(), 1);
  if (!bytes.ok() || raw.empty()) return nullptr;
  std::memcpy(bytes->data(), raw.data(), raw.size());
  auto section = veqmodel::decode_model_container(bytes->data(), raw.size());
  if (!section.ok()) return nullptr;
  // The arena sizes come from the model file itself, so a model must declare enough for the pass
  // being timed.
  auto arena = murel::Arena::create(section->bump_arena_size, section->stack_arena_size, section->heap_arena_size);
  if (!arena.ok()) return nullptr;
  return std::unique_ptr<Model>(
      new Model{std::move(bytes).value(), std::move(section).value(), std::move(arena).value()});
}

// The benchmark library may run a benchmark function several times, so the models are written
// and read once per process.
Model* load(const std::string& name) {
  // A failed script run is remembered as well: the map stays empty and later calls return null
  // without trying again.
  static const std::map<std::string, std::unique_ptr<Model>> models = [] {
    std::map<std::string, std::unique_ptr<Model>> m;
    // The process id keeps benchmark runs going on at the same time out of each other's directory.
    const std::string dir = std::string("/tmp/bench_analysis_") + std::to_string(getpid());
    const std::string cmd = std::string("python3 ") + VEQ_SOURCE_DIR + "/bench/make_analysis_models.py " + dir;
    if (std::system(cmd.c_str()) != 0) return m;
    for (const char* n : {"unet", "crnn", "titanet"}) {
      const std::string path = dir + "/" + n + ".veqmodel";
      // A model that fails to decode is stored as null under its name, so the other two remain
      // usable.
      m[n] = read_model(path);
      std::remove(path.c_str());
    }
    // Removing a directory works only once it is empty, so this has to follow the loop that
    // deletes the files.
    std::remove(dir.c_str());
    return m;
  }();
  auto it = models.find(name);
  // The map keeps ownership; callers must not delete the result.
  return it == models.end() ? nullptr : it->second.get();
}

// Absolute values of normal noise, non-negative as magnitudes are. A fixed seed gives the same
// input on repeated runs.
std::vector<float> magnitudes(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = std::abs(d(rng));
  return v;
}

// Net, Records and name must belong together: the model loaded under name has to hold Records,
// whose config and params build Net.
template <class Net, class Records>
void run_analysis(benchmark::State& state, const char* name) {
  Model* m = load(name);
  if (!m) {
    state.SkipWithError("could not write or read the benchmark model");
    return;
  }
  const auto* rec = m->section.network.get<Records>();
  auto net = Net::create(rec->config, rec->params);
  if (!net.ok()) {
    state.SkipWithError(net.error().message());
    return;
  }
  std::vector<float> mags = magnitudes(kAnalysisFrames * kBins, 1);
  for (auto _ : state) {
    // The tensor borrows mags, which must outlive the loop. Frames come before bins: 500 rows of
    // 257 values, 128500 floats.
    auto heads = net->forward(*m->arena, murel::Tensor::borrowed(mags.data(), {1, 1, kAnalysisFrames, kBins}));
    if (!heads.ok()) {
      state.SkipWithError(heads.error().message());
      return;
    }
    benchmark::DoNotOptimize(heads->head1.data()[0]);
  }
}

void BM_ObservabilityUnet5s(benchmark::State& state) {
  run_analysis<murel::ObservabilityUnet, veqmodel::ModelNetwork::ObservabilityUnet>(state, "unet");
}
BENCHMARK(BM_ObservabilityUnet5s)->Unit(benchmark::kMillisecond);

// The pass the analysis runner takes, planned for the window as the runner plans it, of the CRNN
// in model m.
void run_planned(benchmark::State& state, Model* m) {
  // Accepts a null m, so callers can pass on a failed load unchecked.
  const auto* rec = m ? m->section.network.get<veqmodel::ModelNetwork::AudioInsightCrnn>() : nullptr;
  if (!rec) {
    state.SkipWithError("could not write or read the analysis model, or it holds no analysis network");
    return;
  }
  auto net = murel::AudioInsightCrnn::create(rec->config, rec->params);
  if (!net.ok()) {
    state.SkipWithError(net.error().message());
    return;
  }
  // Planned once before the loop, so the timing covers run() alone. The frame count must match the
  // one given to run().
  const murel::Status plan = net->plan(kAnalysisFrames, kBins);
  if (!plan.ok()) {
    state.SkipWithError(plan.error().message());
    return;
  }
  std::vector<float> mags = magnitudes(kAnalysisFrames * kBins, 1);
  for (auto _ : state) {
    const murel::AudioInsightCrnn::PlannedHeads heads = net->run(*m->arena, mags.data(), kAnalysisFrames);
    benchmark::DoNotOptimize(heads.head1[0]);
  }
}

void BM_AudioInsightCrnn5s(benchmark::State& state) { run_planned(state, load("crnn")); }
BENCHMARK(BM_AudioInsightCrnn5s)->Unit(benchmark::kMillisecond);

// The shipped analysis model (VEQ_ANALYSIS_MODEL names another file).
void BM_ShippedAnalysis5s(benchmark::State& state) {
  const char* env = std::getenv("VEQ_ANALYSIS_MODEL");
  // Read on the first call only; repeated runs of this function reuse the same model, or the same
  // null.
  static const std::unique_ptr<Model> m =
      read_model(env ? env : std::string(VEQ_SOURCE_DIR) + "/models/analysis.veqmodel");
  run_planned(state, m.get());
}
BENCHMARK(BM_ShippedAnalysis5s)->Unit(benchmark::kMillisecond);

// The same network layer by layer through tensors, as tests compare it.
void BM_AudioInsightCrnn5sLayerByLayer(benchmark::State& state) {
  run_analysis<murel::AudioInsightCrnn, veqmodel::ModelNetwork::AudioInsightCrnn>(state, "crnn");
}
BENCHMARK(BM_AudioInsightCrnn5sLayerByLayer)->Unit(benchmark::kMillisecond);

void BM_TitaNetEmbedding3s(benchmark::State& state) {
  Model* m = load("titanet");
  if (!m) {
    state.SkipWithError("could not write or read the benchmark model");
    return;
  }
  auto net = murel::TitaNet::create(m->section.network.get<veqmodel::ModelNetwork::TitaNet>()->params);
  if (!net.ok()) {
    state.SkipWithError(net.error().message());
    return;
  }
  // Different seeds keep the real and imaginary parts from being identical.
  std::vector<float> re = magnitudes(kBins * kEmbeddingFrames, 2), im = magnitudes(kBins * kEmbeddingFrames, 3);
  for (auto _ : state) {
    // Bins come first here, 257 by 300, the reverse of the analysis networks' frames-first layout.
    auto e = net->forward(*m->arena, murel::Tensor::borrowed(re.data(), {kBins, kEmbeddingFrames}),
                          murel::Tensor::borrowed(im.data(), {kBins, kEmbeddingFrames}));
    if (!e.ok()) {
      state.SkipWithError(e.error().message());
      return;
    }
    benchmark::DoNotOptimize(e->data()[0]);
  }
}
BENCHMARK(BM_TitaNetEmbedding3s)->Unit(benchmark::kMillisecond);

}  // namespace
