/*
 * Builds a collector and an analyzer together from one model and exposes them as two handles that
 * are destroyed separately. Audio goes in through the collector, which takes its sample rate and
 * block size from veq_collector_initialize, and scores come out of the analyzer on request.
 * Functions that return a code check their pointers first, then translate the core's error into a
 * C code.
 */
#include <new>
#include <span>

#include "capi/analyzer_handles.h"
#include "capi/errors.h"
#include "capi/handles.h"

extern "C" {

uint32_t veq_analyzer_pair_create(VeqCollector** out_collector, VeqAnalyzer** out_analyzer,
                                  const VeqModel* model) noexcept {
  if (out_collector == nullptr || out_analyzer == nullptr || model == nullptr) return VEQ_NULL_POINTER;
  // The kind is checked before anything is built, as for processors and VADs: a network of another
  // kind may not build as an analyzer at all, which must not read as an invalid file.
  if (!model->model->metadata().get<veqmodel::AnalysisMetadata>()) return VEQ_MODEL_TYPE_UNSUPPORTED;
  std::optional<murel::Error> cause;
  // A failed build can fill in the cause, which is kept for the wrapper only when the code is
  // VEQ_MODEL_INVALID.
  auto pair = processor::create_analyzer_pair(model->model, &cause);
  if (!pair.ok()) return capi::failure_code(pair.error(), cause);
  auto* collector = new (std::nothrow) VeqCollector{std::move(pair.value().collector)};
  if (collector == nullptr) return VEQ_INTERNAL;
  auto* analyzer = new (std::nothrow) VeqAnalyzer{std::move(pair.value().analyzer)};
  // Neither output has been written yet, so a failure here hands the caller nothing. The collector
  // handle is a raw pointer and must be deleted by hand; the analyzer core is still freed by its
  // unique_ptr.
  if (analyzer == nullptr) {
    delete collector;
    return VEQ_INTERNAL;
  }
  *out_collector = collector;
  *out_analyzer = analyzer;
  return VEQ_SUCCESS;
}

uint32_t veq_collector_initialize(VeqCollector* collector, uint32_t sample_rate, size_t block_size,
                                  bool variable_block) noexcept {
  if (collector == nullptr) return VEQ_NULL_POINTER;
  const processor::ProcessorStatus s = collector->core->initialize(sample_rate, block_size, variable_block);
  if (!s.ok()) return capi::map_processor_error(s.error());
  return VEQ_SUCCESS;
}

uint32_t veq_collector_buffer(VeqCollector* collector, const float* audio, size_t count) noexcept {
  if (collector == nullptr || audio == nullptr) return VEQ_NULL_POINTER;
  const processor::ProcessorStatus s = collector->core->buffer(std::span<const float>(audio, count));
  if (!s.ok()) return capi::map_processor_error(s.error());
  return VEQ_SUCCESS;
}

void veq_collector_destroy(VeqCollector* collector) noexcept { delete collector; }

uint32_t veq_analyzer_analyze_buffered(VeqAnalyzer* analyzer, VeqAnalysisResult* out) noexcept {
  if (analyzer == nullptr || out == nullptr) return VEQ_NULL_POINTER;
  auto scores = analyzer->core->analyze();
  if (!scores.ok()) return capi::map_processor_error(scores.error());
  // The result is filled by position, so this list must follow the field order of
  // VeqAnalysisResult. A failed analysis has already returned, leaving the caller's struct as it
  // was.
  const processor::AnalysisScores& s = scores.value();
  *out = VeqAnalysisResult{s.risk_score,  s.speaker_reverb,    s.speaker_loudness, s.interfering_speech,
                           s.noise,       s.codec_degradation, s.packet_loss};
  return VEQ_SUCCESS;
}

uint32_t veq_analyzer_reset(VeqAnalyzer* analyzer) noexcept {
  if (analyzer == nullptr) return VEQ_NULL_POINTER;
  analyzer->core->reset();
  return VEQ_SUCCESS;
}

uint32_t veq_analyzer_terminate_session(VeqAnalyzer* analyzer) noexcept {
  if (analyzer == nullptr) return VEQ_NULL_POINTER;
  analyzer->core->terminate_session();
  return VEQ_SUCCESS;
}

void veq_analyzer_destroy(VeqAnalyzer* analyzer) noexcept { delete analyzer; }

}  // extern "C"
