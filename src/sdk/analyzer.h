// Typed wrapper over the collector and analyzer functions of the C interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capi/veq.h"
#include "sdk/error.h"

namespace sdk {

struct AnalyzerPair {
  VeqCollector* collector;
  VeqAnalyzer* analyzer;
};

// Creates a collector and its analyzer from an analysis model; the caller owns both handles.
// ModelTypeUnsupported for a model of another kind.
Outcome<AnalyzerPair> analyzer_pair_create(const VeqModel* model);

Status collector_initialize(VeqCollector* collector, uint32_t sample_rate, size_t block_size, bool variable_block);
Status collector_buffer(VeqCollector* collector, const float* audio, size_t count);

Outcome<VeqAnalysisResult> analyzer_analyze_buffered(VeqAnalyzer* analyzer);
// Both fail only for a null handle, which the wrapper never passes: a failure is a broken invariant.
Status analyzer_reset(VeqAnalyzer* analyzer);
Status analyzer_terminate_session(VeqAnalyzer* analyzer);

}  // namespace sdk
