/*
 * Calls the C functions for a collector and analyzer pair and turns their return codes into an
 * Outcome or Status. Creation, the collector calls and the analysis can give an SdkError, while
 * reset and session end turn any non-zero code into a Panic.
 */
#include "sdk/analyzer.h"

namespace sdk {

Outcome<AnalyzerPair> analyzer_pair_create(const VeqModel* model) {
  veq_set_sdk_id(2);
  VeqCollector* collector = nullptr;
  VeqAnalyzer* analyzer = nullptr;
  Status status = handle_error(veq_analyzer_pair_create(&collector, &analyzer, model));
  VEQ_TRY(status);
  // Success must have written both handles. If one is missing, the other is destroyed here,
  // because the caller receives only the Panic and could not release it.
  if (collector == nullptr) {
    veq_analyzer_destroy(analyzer);
    return Panic{kNullCollectorPanic};
  }
  if (analyzer == nullptr) {
    veq_collector_destroy(collector);
    return Panic{kNullAnalyzerPanic};
  }
  return AnalyzerPair{collector, analyzer};
}

Status collector_initialize(VeqCollector* collector, uint32_t sample_rate, size_t block_size, bool variable_block) {
  const uint32_t code = veq_collector_initialize(collector, sample_rate, block_size, variable_block);
  // The rate and block size go along so that a refused configuration can name the value outside
  // its range.
  return initialize_error(code, sample_rate, block_size);
}

Status collector_buffer(VeqCollector* collector, const float* audio, size_t count) {
  // The core refuses a null sample pointer even for an empty block; an empty block has nothing to read.
  static const float kNoSamples[1] = {0.0f};
  return handle_error(veq_collector_buffer(collector, count == 0 ? kNoSamples : audio, count));
}

Outcome<VeqAnalysisResult> analyzer_analyze_buffered(VeqAnalyzer* analyzer) {
  VeqAnalysisResult result{};
  Status status = handle_error(veq_analyzer_analyze_buffered(analyzer, &result));
  VEQ_TRY(status);
  return result;
}

Status analyzer_reset(VeqAnalyzer* analyzer) {
  return expect_success("veq_analyzer_reset", veq_analyzer_reset(analyzer));
}

Status analyzer_terminate_session(VeqAnalyzer* analyzer) {
  return expect_success("veq_analyzer_terminate_session", veq_analyzer_terminate_session(analyzer));
}

}  // namespace sdk
