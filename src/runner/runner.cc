#include "runner/runner.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "murel/checked.h"
#include "murel/state_use.h"
#include "runner/analyzer_runner.h"
#include "runner/enhancement_runner.h"
#include "runner/enrollment_runner.h"
#include "runner/model_storage.h"
#include "runner/vad_runner.h"
#include "veqmodel/container.h"
#include "veqmodel/network_records.h"

namespace runner {

namespace {

using veqmodel::ModelMetadata;
using veqmodel::ModelNetwork;
using veqmodel::ModelSection;

constexpr uint64_t kFixedRateBins = 481;

const char* metadata_kind_name(uint32_t kind) {
  static constexpr const char* kNames[] = {"enhancement", "target-speaker enhancement", "VAD", "analysis",
                                           "fixed-rate enhancement", "enrollment"};
  return kind < std::size(kNames) ? kNames[kind] : "unknown";
}

murel::Error unsupported(const ModelSection& s) {
  return murel::Error::make(murel::ErrorKind::Unsupported, "model type unsupported: %s model with a %s network",
                            metadata_kind_name(s.metadata.kind()), veqmodel::model_network_name(s.network.index()));
}

murel::Error out_of_memory(const char* what) {
  return murel::Error::make(murel::ErrorKind::OutOfMemory, "out of memory allocating the %s", what);
}

// Networks are large values: each is built where it lives, on the heap, never on the stack.
template <class Net, class... Args>
murel::Result<std::unique_ptr<RunnerNetwork>> built_in_place(const Args&... args) {
  std::unique_ptr<RunnerNetwork> net(new (std::nothrow) RunnerNetwork(std::in_place_type<Net>));
  if (!net) return out_of_memory("network");
  MUREL_TRY(Net::build(std::get<Net>(*net), args...));
  return net;
}

// The spectrum the network was built for must be the one the model's STFT delivers, or the
// runner's window and the network's output would not line up.
// network_bins 0: the network takes any spectrum (planned for the model's at build).
murel::Status check_bins(const char* network, uint64_t network_bins, uint64_t bins) {
  if (network_bins != 0 && network_bins != bins) {
    return murel::Error::make(murel::ErrorKind::Invalid, "%s network takes %" PRIu64 " bins, the model's STFT gives %" PRIu64,
                              network, network_bins, bins);
  }
  return murel::Status::Ok();
}

murel::Result<uint64_t> buffer_len(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t n = 0;
  if (!murel::checked_mul(a, b, &n) || !murel::checked_mul(n, c, &n)) {
    return murel::Error::make(murel::ErrorKind::CapacityOverflow, "input buffer of %" PRIu64 " x %" PRIu64 " x %" PRIu64
                              " floats overflows", a, b, c);
  }
  return n;
}

ArenaSizes arena_sizes(const ModelSection& s) { return {s.bump_arena_size, s.stack_arena_size, s.heap_arena_size}; }

// The runner kinds a network runs in: the Runners column of VEQMODEL_NETWORKS.
enum Runs : unsigned {
  kEnhancement = 1u << 0,  // the enhancement and fixed-rate enhancement kinds
  kTse = 1u << 1,
  kVad = 1u << 2,
  kAnalysis = 1u << 3,
  kEnrollment = 1u << 4,
};

// A row of VEQMODEL_NETWORKS by its records: Net, the network built from them (void for the
// variant without one), and the runner kinds it runs in.
template <class Records>
struct Row;
#define VEQ_RUNNER_ROW(Name, Config, Params, Network, Runners) \
  template <>                                                  \
  struct Row<ModelNetwork::Name> {                             \
    using Net = Network;                                       \
    static constexpr unsigned runs = Runners;                  \
  };
#define VEQ_RUNNER_EMPTY_ROW(Name)                 \
  template <>                                      \
  struct Row<ModelNetwork::Name> {                 \
    using Net = void;                              \
    static constexpr unsigned runs = kEnhancement; \
  };
VEQMODEL_NETWORKS(VEQ_RUNNER_ROW, VEQ_RUNNER_EMPTY_ROW)
#undef VEQ_RUNNER_ROW
#undef VEQ_RUNNER_EMPTY_ROW
static_assert(std::variant_size_v<RunnerNetwork> == veqmodel::kModelNetworkCount);

// A held alternative of ModelNetwork: its records, boxed or not.
template <class T>
const T& records_of(const std::unique_ptr<T>& boxed) {
  return *boxed;
}
template <class T>
const T& records_of(const T& held) {
  return held;
}

// Calls f(records, Row<records' type>{}) with the section's network.
template <class F>
decltype(auto) with_network(const ModelSection& s, F&& f) {
  return std::visit([&](const auto& held) -> decltype(auto) {
    const auto& rec = records_of(held);
    return f(rec, Row<std::remove_cvref_t<decltype(rec)>>{});
  }, s.network.value);
}

// Builds Net from its records.
template <class Net, class Rec>
murel::Result<std::unique_ptr<RunnerNetwork>> network_from(const Rec& rec) {
  if constexpr (std::is_void_v<typename Rec::ConfigRecord>) {
    return built_in_place<Net>(rec.params);
  } else {
    return built_in_place<Net>(rec.config, rec.params);
  }
}

// Zeros enough for one call of an analysis or enrollment runner: its longest input.
murel::Result<murel::AlignedBlock> trial_zeros(uint64_t bins, uint64_t frames) {
  uint64_t n = 0;
  if (!murel::checked_mul(bins, std::max<uint64_t>(frames, 1), &n) || n > SIZE_MAX / sizeof(Complex)) {
    return murel::Error::make(murel::ErrorKind::CapacityOverflow, "measuring frames of %" PRIu64 " bins overflow", bins);
  }
  // Zero-filled and never thrown for: a block of the process heap, not a vector.
  return murel::AlignedBlock::allocate(std::max<uint64_t>(2 * n, 2), sizeof(float));
}

// One call of an analysis or enrollment runner on zeros, so that every region the call uses is
// taken once. A per-hop runner has no trial: its network's hop is planned (and cannot fail).
murel::Status dry_step(Runner& r, RunnerKind kind, uint64_t bins, uint64_t frames, murel::AlignedBlock& zeros_block) {
  std::memset(zeros_block.data(), 0, zeros_block.size());
  const uint64_t n = bins * std::max<uint64_t>(frames, 1);
  const std::span<Complex> zeros(reinterpret_cast<Complex*>(zeros_block.data()), static_cast<size_t>(n));
  switch (kind) {
    case RunnerKind::Analyzer: {
      AnalyzerScores scores{};
      return static_cast<AnalyzerRunner&>(r).process_analysis(zeros, scores);
    }
    case RunnerKind::Enrollment:
      MUREL_TRY(static_cast<EnrollmentRunner&>(r).process_enrollment(zeros));
      return murel::Status::Ok();
    default:
      return murel::Error::make(murel::ErrorKind::Internal, "a %s runner's network must have a planned hop",
                                runner_kind_name(kind));
  }
}

// What a region is reserved for: the measured use with room to spare (a quarter and 64 KiB), never
// more than the file asks.
uint64_t reserve_for(uint64_t used, uint64_t asked) {
  const uint64_t spare = used / 4 + (uint64_t{64} << 10);
  return used > asked || asked - used <= spare ? asked : used + spare;
}

// The arenas a runner on a network without a planned pass needs, measured: a runner on the
// network and arenas of the sizes the file asks runs a step on zeros, then gives the network back
// (it is built once at load). The file's sizes are an upper bound only: a model asking far more
// than its network uses no longer reserves it. A step that fails there (arenas too small for the
// network, or a network that cannot run) would fail every call: the model is refused now, naming
// why, rather than at its first process call.
template <class R, class Net>
murel::Result<ArenaSizes> measured_arenas(RunnerKind kind, const ModelSection& s, const murel::Hardware& hw,
                                          uint64_t input_len, std::unique_ptr<RunnerNetwork>& net, uint64_t bins,
                                          uint64_t frames) {
  const ArenaSizes asked = arena_sizes(s);
  // Without a network nothing runs in the arenas.
  if (!net) return ArenaSizes{reserve_for(0, asked.bump), reserve_for(0, asked.stack), reserve_for(0, asked.heap)};
  MUREL_ASSIGN(murel::AlignedBlock zeros, trial_zeros(bins, frames));
  MUREL_ASSIGN(ModelStorage storage, ModelStorage::create(asked, input_len, std::move(net), hw));
  std::unique_ptr<Runner> probe(new (std::nothrow) R(s, std::move(storage), bins, frames, std::in_place_type<Net>));
  // The network went down with the storage: nothing is left to build the runner on.
  if (!probe) return out_of_memory("runner");
  // Analysis and enrollment carry nothing from call to call: one step shows all they use.
  const murel::Status st = dry_step(*probe, kind, bins, frames, zeros);
  const murel::Arena& a = probe->storage().arena();
  const ArenaSizes used{reserve_for(a.bump.used(), asked.bump), reserve_for(a.stack.peak_bytes(), asked.stack),
                        reserve_for(a.heap.peak_end(), asked.heap)};
  net = probe->take_storage()->take_network();
  if (!st.ok()) {
    return murel::Error::make(murel::ErrorKind::Invalid,
                              "the network's trial step fails in the model's arenas (bump %" PRIu64 ", stack %" PRIu64
                              ", heap %" PRIu64 " bytes): %s",
                              asked.bump, asked.stack, asked.heap, st.error().message());
  }
  return used;
}

// Whether every step the runner takes runs the network's planned pass: one that keeps its buffers
// in the network and takes from the arenas only the carried states it declares.
bool runs_planned(const RunnerNetwork& net) {
  return std::visit(
      [](const auto& n) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(n)>, std::monostate>) {
          return false;
        } else {
          return n.planned();
        }
      },
      net);
}

// The arenas of a planned network, from what it declares: the bump region its carried states take
// (which must fit the region the file asks for), and no stack or heap.
murel::Result<ArenaSizes> planned_arenas(const ModelSection& s, const RunnerNetwork& net) {
  const ArenaSizes asked = arena_sizes(s);
  murel::StateUse use;
  std::visit(
      [&use](const auto& n) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(n)>, std::monostate>) n.state_use(use);
      },
      net);
  if (use.bytes > asked.bump) {
    return murel::Error::make(murel::ErrorKind::Invalid,
                              "the network's carried states do not fit the model's arenas (bump %" PRIu64 ", stack %" PRIu64
                              ", heap %" PRIu64 " bytes): Failed to allocate %" PRIu64 " bytes on the bump arena",
                              asked.bump, asked.stack, asked.heap, use.bytes);
  }
  return ArenaSizes{use.bytes, 0, 0};
}

// Net: the network `net` holds (void: none); its row picks the runner's hop.
template <class R, class Net>
murel::Result<BuiltRunner> finish(RunnerKind kind, const ModelSection& s, const murel::Hardware& hw,
                                  uint64_t input_len, std::unique_ptr<RunnerNetwork> net, uint64_t bins,
                                  uint64_t frames) {
  const bool planned = net && runs_planned(*net);
  auto arenas = planned ? planned_arenas(s, *net) : measured_arenas<R, Net>(kind, s, hw, input_len, net, bins, frames);
  MUREL_ASSIGN(const ArenaSizes sizes, std::move(arenas));
  MUREL_ASSIGN(ModelStorage storage, ModelStorage::create(sizes, input_len, std::move(net), hw));
  MUREL_TRY(storage.prepare());
  // A planned network's declared states are exactly what its prepare() took.
  assert(!planned || storage.arena().bump.used() == sizes.bump);
  std::unique_ptr<Runner> r(new (std::nothrow) R(s, std::move(storage), bins, frames, std::in_place_type<Net>));
  if (!r) return out_of_memory("runner");
  return BuiltRunner{kind, std::move(r)};
}

// Runner R of kind `kind` (one of `Role`'s) on the section's network, if that network runs in
// Role. Per-hop roles keep the network's window of frames; analysis and enrollment the model's
// `frames`. The network must take the model's spectrum where it says which one it takes.
template <class R, unsigned Role>
murel::Result<BuiltRunner> build_for(RunnerKind kind, const ModelSection& s, const murel::Hardware& hw, uint64_t bins,
                                     uint64_t frames) {
  return with_network(s, [&](const auto& rec, auto row) -> murel::Result<BuiltRunner> {
    using Net = typename decltype(row)::Net;
    if constexpr ((decltype(row)::runs & Role) == 0) {
      (void)rec;
      return unsupported(s);
    } else if constexpr (std::is_void_v<Net>) {
      (void)rec;
      return finish<R, void>(kind, s, hw, 0, nullptr, bins, 0);
    } else {
      const char* name = veqmodel::model_network_name(s.network.index());
      MUREL_ASSIGN(auto net, network_from<Net>(rec));
      Net& built = std::get<Net>(*net);
      if constexpr (Role == kVad) {
        if (!built.has_vad()) {
          return murel::Error::make(murel::ErrorKind::Unsupported,
                                    "model type unsupported: VAD model with a %s network without a VAD head", name);
        }
      }
      MUREL_TRY(check_bins(name, built.bins(), bins));
      if constexpr (Role == kAnalysis) {
        // The scores are the first 3 values of the first head and 7 of the second.
        if (rec.config.head1_size < 3 || rec.config.head2_size < 7) {
          return murel::Error::make(murel::ErrorKind::Invalid, "%s network's heads give %" PRIu64 " and %" PRIu64
                                    " values, the analysis takes at least 3 and 7", name,
                                    static_cast<uint64_t>(rec.config.head1_size),
                                    static_cast<uint64_t>(rec.config.head2_size));
        }
        // The runner's window is fixed, so the whole pass is planned here, once; a window the
        // network cannot take makes the model unusable, said now rather than at its first call.
        const murel::Status planned = built.plan(frames, bins);
        if (!planned.ok()) {
          const murel::ErrorKind k = planned.error().kind();
          return murel::Error::make(k == murel::ErrorKind::OutOfMemory ? k : murel::ErrorKind::Invalid,
                                    "%s network cannot run the model's window of %" PRIu64 " frames: %s", name, frames,
                                    planned.error().message());
        }
      }
      uint64_t window = frames;
      if constexpr (Role != kAnalysis && Role != kEnrollment) window = built.window_frames();
      // Analysis reads magnitudes, the other kinds complex frames.
      MUREL_ASSIGN(const uint64_t len, buffer_len(Role == kAnalysis ? 1 : 2, bins, window));
      return finish<R, Net>(kind, s, hw, len, std::move(net), bins, window);
    }
  });
}

// A window of no frames has nothing to run the network on: such a model cannot be analysed (or
// enrolled from), which is not the same as a broken one.
murel::Status check_window(const ModelSection& s, uint64_t frames) {
  if (frames != 0) return murel::Status::Ok();
  return murel::Error::make(murel::ErrorKind::Unsupported, "model type unsupported: %s model with a window of no frames",
                            metadata_kind_name(s.metadata.kind()));
}

uint64_t stft_bins(const veqmodel::StftConfig& stft) { return stft.fft_size / 2 + 1; }

}  // namespace

const char* runner_kind_name(RunnerKind kind) {
  switch (kind) {
    case RunnerKind::Enhancement: return "Enhancement";
    case RunnerKind::TseEnhancement: return "TseEnhancement";
    case RunnerKind::Vad: return "Vad";
    case RunnerKind::Analyzer: return "Analyzer";
    case RunnerKind::Enrollment: return "Enrollment";
  }
  return "unknown";
}

Runner::Runner(const veqmodel::ModelSection& section, ModelStorage&& storage, uint64_t bins)
    : section_(&section), storage_(std::make_unique<ModelStorage>(std::move(storage))), bins_(bins) {}

Runner::Runner(const veqmodel::ModelSection& section, uint64_t bins)
    : section_(&section), storage_(std::make_unique<ModelStorage>()), bins_(bins) {}

Runner::~Runner() = default;

std::unique_ptr<ModelStorage> Runner::take_storage() { return std::move(storage_); }

std::string_view Runner::model_id() const { return section_->id; }
const veqmodel::ModelMetadata& Runner::metadata() const { return section_->metadata; }

EmbeddingStatus Runner::set_embedding(const SpeakerEmbedding&) {
  return EmbeddingError{EmbeddingError::Kind::Rejected, 0, 0};
}

EnhancementStep* BuiltRunner::enhancement_step() const {
  const bool enhances = kind == RunnerKind::Enhancement || kind == RunnerKind::TseEnhancement;
  return enhances ? static_cast<EnhancementRunner*>(runner.get()) : nullptr;
}

VadStep* BuiltRunner::vad_step() const {
  return kind == RunnerKind::Vad ? static_cast<VadRunner*>(runner.get()) : nullptr;
}

AnalysisStep* BuiltRunner::analysis_step() const {
  return kind == RunnerKind::Analyzer ? static_cast<AnalyzerRunner*>(runner.get()) : nullptr;
}

EnrollmentStep* BuiltRunner::enrollment_step() const {
  return kind == RunnerKind::Enrollment ? static_cast<EnrollmentRunner*>(runner.get()) : nullptr;
}

murel::Result<BuiltRunner> build_runner(const ModelSection& s, const murel::Hardware& hw) {
  const ModelMetadata& m = s.metadata;
  if (const auto* e = m.get<ModelMetadata::Enhancement>()) {
    return build_for<EnhancementRunner, kEnhancement>(RunnerKind::Enhancement, s, hw, stft_bins(e->stft), 0);
  }
  if (m.get<ModelMetadata::FixedRateEnhancement>() != nullptr) {
    return build_for<EnhancementRunner, kEnhancement>(RunnerKind::Enhancement, s, hw, kFixedRateBins, 0);
  }
  if (const auto* t = m.get<ModelMetadata::TseEnhancement>()) {
    return build_for<TseEnhancementRunner, kTse>(RunnerKind::TseEnhancement, s, hw, stft_bins(t->stft), 0);
  }
  if (const auto* v = m.get<ModelMetadata::Vad>()) {
    return build_for<VadRunner, kVad>(RunnerKind::Vad, s, hw, stft_bins(v->stft), 0);
  }
  if (const auto* a = m.get<ModelMetadata::Analysis>()) {
    MUREL_TRY(check_window(s, a->max_frames));
    return build_for<AnalyzerRunner, kAnalysis>(RunnerKind::Analyzer, s, hw, stft_bins(a->stft), a->max_frames);
  }
  if (const auto* r = m.get<ModelMetadata::Enrollment>()) {
    MUREL_TRY(check_window(s, r->window_frames));
    return build_for<EnrollmentRunner, kEnrollment>(RunnerKind::Enrollment, s, hw, stft_bins(r->stft),
                                                    r->window_frames);
  }
  return unsupported(s);
}

}  // namespace runner
