// The memory one runner owns: its network, a zero-filled input buffer and the Arena that every
// forward pass allocates from, so that processing never touches the process heap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <concepts>
#include <type_traits>
#include <variant>

#include "murel/arena.h"
#include "murel/custom_layers/audio_insight_crnn/audio_insight_crnn.h"
#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "murel/custom_layers/dfn3/deep_filter_net3.h"
#include "murel/custom_layers/dfn_vad/dfn_vad.h"
#include "murel/custom_layers/fast_enhancer/fast_enhancer.h"
#include "murel/custom_layers/observability_unet/observability_unet.h"
#include "murel/custom_layers/titanet/titanet.h"
#include "murel/state_use.h"
#include "murel/status.h"
#include "veqmodel/network_list.h"

namespace runner {

// One alternative per network variant, at its index; the variant without a network holds
// monostate, which a storage never does (it holds no network then).
#define VEQ_RUNNER_NETWORK(Name, Config, Params, Net, ...) , Net
#define VEQ_RUNNER_NO_NETWORK(Name) , std::monostate
using RunnerNetwork = veqmodel::network_list::after_first_t<
    std::variant, void VEQMODEL_NETWORKS(VEQ_RUNNER_NETWORK, VEQ_RUNNER_NO_NETWORK)>;
#undef VEQ_RUNNER_NETWORK
#undef VEQ_RUNNER_NO_NETWORK

// What every network a runner holds declares, so that the runner asks rather than probes: its
// carried states, taken once from the bump region by prepare() and stated by state_use() (the
// runner sizes the region from that), a reset to its start state, and whether its pass is planned
// at build (then every call runs in the network's own buffers and takes nothing else from the
// arenas), and the spectrum bins it takes (0: whatever the model's STFT gives, fixed by its plan
// at build). Its row in VEQMODEL_NETWORKS names the runners' calls of its pass.
template <class Net>
concept NetworkContract = requires(Net& net, const Net& held, murel::Arena& arena, murel::StateUse& use) {
  { net.prepare(arena) } -> std::same_as<murel::Status>;
  { held.state_use(use) } -> std::same_as<void>;
  { net.reset() } -> std::same_as<void>;
  { held.planned() } -> std::same_as<bool>;
  { held.bins() } -> std::same_as<uint64_t>;
};

namespace detail {
template <class Variant>
inline constexpr bool all_keep_the_contract = false;
template <class... Net>
inline constexpr bool all_keep_the_contract<std::variant<Net...>> =
    ((std::is_same_v<Net, std::monostate> || NetworkContract<Net>) && ...);
}  // namespace detail
static_assert(detail::all_keep_the_contract<RunnerNetwork>, "a network of VEQMODEL_NETWORKS breaks NetworkContract");

// Byte sizes of the three arena regions, as the model section gives them.
struct ArenaSizes {
  uint64_t bump = 0;
  uint64_t stack = 0;
  uint64_t heap = 0;
};

class ModelStorage {
 public:
  ModelStorage() = default;
  ModelStorage(ModelStorage&&) noexcept = default;
  ModelStorage& operator=(ModelStorage&&) noexcept = default;
  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;

  // Takes the network over (null for a runner without one). The input buffer holds at least one
  // float; sizes that overflow or cannot be allocated fail with nothing left allocated.
  // The network's kernels run the builds `hardware` picks.
  static murel::Result<ModelStorage> create(ArenaSizes sizes, uint64_t input_len,
                                            std::unique_ptr<RunnerNetwork> network,
                                            const murel::Hardware& hardware = murel::Hardware::host());

  // Takes the carried states of a network whose hop is planned from the bump region, once, so
  // that its hop takes nothing and cannot fail.
  murel::Status prepare() {
    if (!network_) return murel::Status::Ok();
    return std::visit(
        [this](auto& net) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(net)>, std::monostate>) {
            return murel::Status::Ok();
          } else {
            return net.prepare(*arena_);
          }
        },
        *network_);
  }

  bool has_network() const { return network_ != nullptr; }
  // The network's variant index (its row in VEQMODEL_NETWORKS); only for a storage that holds one.
  uint32_t network_index() const { return static_cast<uint32_t>(network_->index()); }
  // The network; only for a storage that holds one.
  RunnerNetwork& network_variant() { return *network_; }
  // Gives the network up (the storage then holds none), so that the one network built at load
  // can move on from a storage whose arenas only measured it.
  std::unique_ptr<RunnerNetwork> take_network() { return std::move(network_); }
  // The network of type T, or null when the storage holds another one.
  template <class T>
  T* network() {
    return network_ ? std::get_if<T>(network_.get()) : nullptr;
  }
  template <class T>
  const T* network() const {
    return network_ ? std::get_if<T>(network_.get()) : nullptr;
  }

  // Back to the network's start state (a network without one has nothing to reset).
  void reset_network() {
    if (!network_) return;
    std::visit(
        [](auto& net) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(net)>, std::monostate>) net.reset();
        },
        *network_);
  }

  std::span<float> input() { return {input_.floats(), input_len_}; }
  std::span<const float> input() const { return {input_.floats(), input_len_}; }
  murel::Arena& arena() { return *arena_; }
  const murel::Arena& arena() const { return *arena_; }

 private:
  // Destroyed in reverse order: the network first (its carried states go back to the arena while
  // the arena still exists), then the arena with its block, then the input buffer.
  murel::AlignedBlock input_;
  uint64_t input_len_ = 0;
  std::unique_ptr<murel::Arena> arena_;
  std::unique_ptr<RunnerNetwork> network_;
};

}  // namespace runner
