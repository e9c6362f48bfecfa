/*
 * Turns host calls of any length into fixed-size blocks for one processor per channel. Creation
 * loads a model, checks it and the rate, and sizes the buffers; audio ports must be connected
 * before a run passes audio. A run swaps each input sample with the output waiting at the same
 * FIFO position. Once full, the block is processed in place, so its results leave while the next
 * one fills. One fill position serves all channels and keeps them in step.
 */
#include "plugin/instance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "plugin/model_data.h"
#include "processor/audio_limits.h"
#include "processor/processor_core.h"
#include "runner/loaded_model.h"
#include "veqmodel/metadata.h"

namespace plugin {

namespace {

runner::LoadResult load_model() {
  // An empty variable counts as unset. A named file that fails to load does not fall back to the
  // embedded model; create() then returns null.
  const char* path = std::getenv(kModelVar);
  if (path != nullptr && path[0] != '\0') return runner::load_model_file(path);
  const std::span<const uint8_t> bytes = embedded_model();
  return runner::load_model_memory(bytes.data(), bytes.size());
}

bool is_enhancement_model(const veqmodel::ModelMetadata& metadata) {
  return metadata.get<veqmodel::EnhancementMetadata>() != nullptr ||
         metadata.get<veqmodel::FixedRateEnhancementMetadata>() != nullptr;
}

// A host's control value as the processor takes it: within 0-1, NaN as the default.
float level_of(const float* port) {
  if (port == nullptr) return kDefaultLevel;
  const float v = *port;
  // NaN has to be caught here, as std::clamp would hand it back. Other values are limited: 1.7
  // becomes 1 and -0.2 becomes 0.
  if (std::isnan(v)) return kDefaultLevel;
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

std::unique_ptr<Instance> Instance::create(Layout layout, double sample_rate) noexcept {
  try {
    // The negated range test also refuses NaN, which fails both comparisons. The whole-number test
    // keeps the cast below exact.
    if (!(sample_rate >= processor::kMinSampleRate && sample_rate <= processor::kMaxSampleRate) ||
        sample_rate != std::floor(sample_rate)) {
      return nullptr;
    }
    const auto rate = static_cast<uint32_t>(sample_rate);
    std::unique_ptr<Instance> in(new Instance());
    in->ports_ = port_map(layout);

    runner::LoadResult loaded = load_model();
    if (loaded.error || !loaded.model || !is_enhancement_model(loaded.model->metadata())) return nullptr;
    in->model_ = std::move(loaded.model);
    // The processor's own block at this rate: the FIFO adds one block of delay, the processor
    // none beyond its own.
    const runner::ModelRate model_rate = runner::model_rate(in->model_->metadata());
    if (model_rate.sample_rate == 0) return nullptr;
    // One model hop at the host's rate, rounded down: a hop of 256 at 16000 Hz becomes 705 samples
    // at 44100 Hz.
    const uint64_t block = uint64_t{rate} * model_rate.hop_size / model_rate.sample_rate;
    // With a zero block, run() would take no samples per pass and loop forever.
    if (block == 0 || block > processor::max_block_size(rate)) return nullptr;
    in->block_ = static_cast<size_t>(block);

    const uint32_t channels = in->ports_.channels;
    for (uint32_t c = 0; c < channels; ++c) {
      // No telemetry record: the plugin links sessions that never export (session_local.cc).
      auto core = processor::ProcessorCore::create(in->model_, nullptr);
      if (!core.ok()) return nullptr;
      if (core.value()->runner_kind() != runner::RunnerKind::Enhancement) return nullptr;
      if (!core.value()->initialize(rate, in->block_, false).ok()) return nullptr;
      in->cores_.push_back(std::move(core.value()));
      in->blocks_.emplace_back(in->block_, 0.0f);
      in->staged_.emplace_back(in->block_, 0.0f);
    }
    in->audio_in_.assign(channels, nullptr);
    in->audio_out_.assign(channels, nullptr);
    in->latency_ = in->block_ + in->cores_.front()->audio_delay();
    for (const auto& core : in->cores_) {
      // The host reads a single latency, so all channels must share one delay.
      if (core->audio_delay() != in->cores_.front()->audio_delay()) return nullptr;
    }
    return in;
  } catch (...) {
    return nullptr;
  }
}

// Defined here because destroying cores_ needs the complete ProcessorCore type, which the header
// only declares.
Instance::~Instance() = default;

void Instance::connect(uint32_t port, float* data) noexcept {
  const PortMap& p = ports_;
  // Tested in index order: in stereo 0-1 are inputs, 2-3 outputs and 4-7 controls. Higher indices
  // are ignored.
  if (port < p.channels) {
    audio_in_[port] = data;
  } else if (port < 2 * p.channels) {
    audio_out_[port - p.channels] = data;
  } else if (port == p.level()) {
    level_ = data;
  } else if (port == p.bypass()) {
    bypass_ = data;
  } else if (port == p.latency()) {
    latency_port_ = data;
  } else if (port == p.speech()) {
    speech_port_ = data;
  }
}

void Instance::activate() noexcept {
  for (auto& b : blocks_) std::fill(b.begin(), b.end(), 0.0f);
  filled_ = 0;
  speech_ = 0.0f;
  // Taken up by each processor at its next block, before it reads any audio.
  for (auto& core : cores_) core->shared()->reset_request.request();
  publish_outputs();
}

void Instance::publish_outputs() noexcept {
  if (latency_port_ != nullptr) *latency_port_ = static_cast<float>(latency_);
  if (speech_port_ != nullptr) *speech_port_ = speech_;
}

void Instance::run(size_t count) noexcept {
  const size_t channels = cores_.size();
  for (size_t c = 0; c < channels; ++c) {
    // One unconnected audio port stops the whole call: no audio is written and the FIFO stays
    // where it was.
    if (audio_in_[c] == nullptr || audio_out_[c] == nullptr) {
      publish_outputs();
      return;
    }
  }
  // Controls are read once per call, so a block completed now uses them even for samples gathered
  // in earlier calls.
  const float level = level_of(level_);
  const bool bypass = bypass_ != nullptr && *bypass_ > 0.0f;
  for (auto& core : cores_) {
    processor::ProcessorShared& shared = *core->shared();
    shared.enhancement_level.store(level, std::memory_order_relaxed);
    shared.bypass.store(bypass, std::memory_order_relaxed);
  }

  size_t done = 0;
  while (done < count) {
    // Stops at the block's end: with a block of 480, 400 filled and 200 to do, the passes take 80
    // and then 120.
    const size_t n = std::min(count - done, block_ - filled_);
    const size_t bytes = n * sizeof(float);
    // All inputs are read before any output is written: a host may pass one buffer for both.
    for (size_t c = 0; c < channels; ++c) std::memcpy(staged_[c].data(), audio_in_[c] + done, bytes);
    for (size_t c = 0; c < channels; ++c) {
      // The old output must leave the slot before new input overwrites it.
      float* slot = blocks_[c].data() + filled_;
      std::memcpy(audio_out_[c] + done, slot, bytes);
      std::memcpy(slot, staged_[c].data(), bytes);
    }
    filled_ += n;
    done += n;
    if (filled_ == block_) {
      // A failed block comes back as silence; there is nobody to tell on the audio thread.
      for (size_t c = 0; c < channels; ++c) (void)cores_[c]->process(std::span<float>(blocks_[c]));
      filled_ = 0;
      // The loudest channel's probability counts, or 0 without a model VAD; it is held until the
      // next full block.
      float speech = 0.0f;
      for (const auto& core : cores_) {
        const auto& pipeline = core->pipeline();
        if (pipeline.has_model_vad()) {
          speech = std::max(speech, pipeline.vad_shared()->raw_probability.load(std::memory_order_relaxed));
        }
      }
      speech_ = speech;
    }
  }
  publish_outputs();
}

}  // namespace plugin
