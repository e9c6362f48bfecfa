#include "runner/vad_runner.h"

#include <algorithm>
#include <cinttypes>

#include "runner/spectrum_window.h"

namespace runner {

murel::Result<float> VadRunner::process_vad(std::span<const Complex> frame) {
  auto* net = storage_->network<murel::DfnVad>();
  auto* dfn3 = storage_->network<murel::DeepFilterNet3>();
  if (net == nullptr && dfn3 == nullptr) return wrong_form("a VAD step");
  if (frame.size() != bins_) {
    return murel::Error::make(murel::ErrorKind::Shape, "spectrum frame of %zu bins, the model has %" PRIu64,
                              frame.size(), bins_);
  }
  std::span<float> window = storage_->input();
  push_frame(window, bins_, window_frames_, frame);
  murel::Tensor view = window_view(window, bins_, window_frames_);
  // The window and the network's hop were fitted to each other, and its states taken, at build.
  if (net != nullptr) return net->run(storage_->arena(), view);
  return dfn3->run_vad(storage_->arena(), view);
}

void VadRunner::reset() {
  std::span<float> buffer = storage_->input();
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  storage_->reset_network();
}

}  // namespace runner
