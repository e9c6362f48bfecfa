#include "sdk/file_analyzer.h"

#include <algorithm>
#include <string>

#include "capi/analyzer_handles.h"
#include "sdk/analyzer.h"
#include "sdk/model.h"

namespace sdk {

namespace {

constexpr uint64_t kWindowSeconds = 5;

Status feed_window(FileAnalyzerHandles& h, const float* samples, uint64_t count, uint64_t start, uint64_t window,
                   size_t block, std::vector<float>& padded) {
  for (uint64_t offset = 0; offset < window; offset += block) {
    const uint64_t pos = start + offset;
    if (pos < start) return SdkError(ErrorKind::AudioConfigUnsupported);
    Status status = Unit{};
    if (pos <= count && count - pos >= block) {
      status = collector_buffer(h.collector, samples + pos, block);
    } else {
      std::fill(padded.begin(), padded.end(), 0.0f);
      if (pos < count) std::copy(samples + pos, samples + count, padded.begin());
      status = collector_buffer(h.collector, padded.data(), block);
    }
    if (!status.ok()) return status;
  }
  return Unit{};
}

// Windows are fed and scored on this thread, so only the window after a window's last hop needs
// publishing; each publication copies the whole window (1 MB at 16 kHz), a few times the analysis's
// own cost when paid for every hop.
class HeldPublication {
 public:
  explicit HeldPublication(VeqCollector* c) : c_(*c->core) { c_.hold_publication(true); }
  ~HeldPublication() { c_.hold_publication(false); }
  HeldPublication(const HeldPublication&) = delete;
  HeldPublication& operator=(const HeldPublication&) = delete;

 private:
  processor::Collector& c_;
};

}  // namespace

Outcome<std::vector<VeqAnalysisResult>> file_analyze(FileAnalyzerHandles& h, const float* samples, size_t count,
                                                     uint32_t sample_rate, std::optional<uint64_t> step,
                                                     const std::function<bool()>& stop) {
  using Results = std::vector<VeqAnalysisResult>;
  const auto refused = [](std::string cause) {
    return SdkError(ErrorKind::AudioConfigUnsupported).with_cause(std::move(cause));
  };
  if (sample_rate == 0) return initialize_error(VEQ_AUDIO_CONFIG_UNSUPPORTED, sample_rate, 0).error();
  const uint64_t window = kWindowSeconds * sample_rate;
  const uint64_t stride = step.value_or(window);
  if (stride == 0) return refused("step_samples is 0: windows must advance by at least one sample");
  Outcome<size_t> block = model_get_optimal_block_size(h.model, sample_rate);
  VEQ_TRY(block);
  if (block.value() == 0) {
    return refused("the model's block at " + std::to_string(sample_rate) + " Hz is shorter than one sample");
  }
  // Windows start at 0, S, 2S, ... while they fit; a buffer no longer than one window gets the single
  // start 0, and samples after the last window that fits get no window of their own.
  const uint64_t last = count > window ? (count - window) / stride : 0;
  if (last >= kMaxFileAnalyzerWindows) {
    const std::string given = step ? std::to_string(*step) : "None (" + std::to_string(stride) + ")";
    return refused("step_samples=" + given + " over " + std::to_string(count) + " samples gives " +
                   std::to_string(last + 1) + " windows; at most " + std::to_string(kMaxFileAnalyzerWindows) +
                   " are analyzed in one call");
  }
  Status configured = collector_initialize(h.collector, sample_rate, block.value(), false);
  VEQ_TRY(configured);
  h.collector_initialized = true;

  Results results;
  std::vector<float> padded(block.value(), 0.0f);
  for (uint64_t g = 0; g <= last; ++g) {
    if (stop && stop()) return results;
    const uint64_t start = g * stride;
    Status reset = analyzer_reset(h.analyzer);
    VEQ_TRY(reset);
    Status fed = Unit{};
    {
      const HeldPublication held(h.collector);
      fed = feed_window(h, samples, count, start, window, block.value(), padded);
    }
    VEQ_TRY(fed);
    Outcome<VeqAnalysisResult> scored = analyzer_analyze_buffered(h.analyzer);
    VEQ_TRY(scored);
    results.push_back(scored.value());
  }
  return results;
}

}  // namespace sdk
