#include "runner/vad_runner.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>

#include "runner/spectrum_window.h"

namespace runner {

float VadRunner::process_vad(std::span<const Complex> frame) noexcept {
  assert(frame.size() == bins_);
  std::span<float> window = storage_->input();
  push_frame(window, bins_, window_frames_, frame);
  // The window and the network's hop were fitted to each other, and its states taken, at build.
  return hop_(storage_->network_variant(), storage_->arena(), window_view(window, bins_, window_frames_));
}

float VadRunner::detect(murel::DfnVad& net, const murel::Arena& arena, const murel::Tensor& window) noexcept {
  return net.run(arena, window);
}

// Built for this runner only with a VAD head (build_runner refuses the network without one).
float VadRunner::detect(murel::DeepFilterNet3& net, const murel::Arena& arena, const murel::Tensor& window) noexcept {
  return net.run_vad(arena, window);
}

void VadRunner::reset() {
  std::span<float> buffer = storage_->input();
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  storage_->reset_network();
}

}  // namespace runner
