// Analysis of a whole buffer in memory: independent five-second windows through one collector and
// its analyzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "capi/veq.h"
#include "sdk/error.h"

namespace sdk {

struct FileAnalyzerHandles {
  const VeqModel* model;
  VeqAnalyzer* analyzer;
  VeqCollector* collector;
  bool collector_initialized;
};

// The most windows one call analyses: a day of audio at a one-second step. Each costs one pass of
// the analysis model (tens of milliseconds), so a step of a few samples over a long buffer would
// run for hours; such a call is refused before anything is analysed.
inline constexpr uint64_t kMaxFileAnalyzerWindows = 100000;

// Windows of 5 * sample_rate samples whose starts advance by `step` (default: the window length);
// every window is fed from a reset state in blocks of the model's optimal block size, zeros past
// the input's end, and scored once. One result per window, in window order (at least one).
// AudioConfigUnsupported, with its cause, for a zero rate, step or block and for more than
// kMaxFileAnalyzerWindows windows. `stop`, when given, is asked before each window on the calling
// thread; true ends the call there with the windows scored so far (its caller knows why).
Outcome<std::vector<VeqAnalysisResult>> file_analyze(FileAnalyzerHandles& handles, const float* samples,
                                                     size_t count, uint32_t sample_rate,
                                                     std::optional<uint64_t> step,
                                                     const std::function<bool()>& stop = nullptr);

}  // namespace sdk
