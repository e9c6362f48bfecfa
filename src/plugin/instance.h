// One plugin instance: a processor per channel, fed through a fixed-size block FIFO so that the
// host may hand over any number of samples per call. Everything the audio path needs is allocated
// when the instance is made; run() allocates nothing, takes no lock and touches no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/ports.h"

namespace processor {
class ProcessorCore;
}
namespace runner {
class LoadedModel;
}

namespace plugin {

// Environment variable naming a .veqmodel file to use instead of the model built into the plugin.
inline constexpr char kModelVar[] = "VEQ_PLUGIN_MODEL";

class Instance {
 public:
  // Null for a rate outside 8000-192000 Hz (or not a whole number), a model that cannot be loaded
  // or is no enhancement model, or a failed allocation. Never throws.
  static std::unique_ptr<Instance> create(Layout layout, double sample_rate) noexcept;
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Port pointers as the host connects them; any may be null until run().
  void connect(uint32_t port, float* data) noexcept;
  // Back to the state of a fresh instance: silence in the FIFO, the processors' state cleared (at
  // their next block). Allocation-free.
  void activate() noexcept;
  // Processes `count` samples of every channel. Real-time safe.
  void run(size_t count) noexcept;

  // Samples between an input sample and its output: the processor's delay plus one FIFO block.
  size_t latency() const { return latency_; }
  size_t block_size() const { return block_; }
  uint32_t channels() const { return ports_.channels; }

 private:
  Instance() = default;
  void publish_outputs() noexcept;

  PortMap ports_{1};
  std::shared_ptr<const runner::LoadedModel> model_;
  std::vector<std::unique_ptr<processor::ProcessorCore>> cores_;
  // Per channel: the block being filled (input) and, at the same positions, the previous block's
  // output still to be handed out; and a staging copy of the host's input, so that output ports
  // may alias any input port.
  std::vector<std::vector<float>> blocks_;
  std::vector<std::vector<float>> staged_;
  std::vector<float*> audio_in_;
  std::vector<float*> audio_out_;
  float* level_ = nullptr;
  float* bypass_ = nullptr;
  float* latency_port_ = nullptr;
  float* speech_port_ = nullptr;
  size_t block_ = 0;
  size_t filled_ = 0;
  size_t latency_ = 0;
  float speech_ = 0.0f;
};

}  // namespace plugin
