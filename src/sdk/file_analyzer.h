// Analysis of a whole buffer in memory: independent five-second windows through one collector and
// its analyzer.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Windows of 5 * sample_rate samples whose starts advance by `step` (default: the window length);
// every window is fed from a reset state in blocks of the model's optimal block size, zeros past
// the input's end, and scored once. One result per window, in window order (at least one).
Outcome<std::vector<VeqAnalysisResult>> file_analyze(FileAnalyzerHandles& handles, const float* samples,
                                                     size_t count, uint32_t sample_rate,
                                                     std::optional<uint64_t> step);

}  // namespace sdk
