/* Collector and analyzer of the C interface: the collector buffers audio on the audio thread and
   keeps the spectrogram of the newest audio; its analyzer scores that on demand from any thread.
   Internal to the module, like the rest of the C interface. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifndef VEQ_NOEXCEPT
#ifdef __cplusplus
#define VEQ_NOEXCEPT noexcept
#else
#define VEQ_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeqModel VeqModel;
typedef struct VeqCollector VeqCollector;
typedef struct VeqAnalyzer VeqAnalyzer;

/* The seven analysis scores, in this order. */
typedef struct VeqAnalysisResult {
  float risk_score;
  float speaker_reverb;
  float speaker_loudness;
  float interfering_speech;
  float noise;
  float codec_degradation;
  float packet_loss;
} VeqAnalysisResult;

/* Creates a collector and its analyzer from an analysis model; both handles are written on success
   only. Either may be destroyed first. */
uint32_t veq_analyzer_pair_create(VeqCollector** out_collector, VeqAnalyzer** out_analyzer,
                                  const VeqModel* model) VEQ_NOEXCEPT;

/* Collector: audio thread. Initialize allocates: do not call it from audio processing threads.
   Buffer reads the samples only, and neither allocates nor locks. */
uint32_t veq_collector_initialize(VeqCollector* collector, uint32_t sample_rate, size_t block_size,
                                  bool variable_block) VEQ_NOEXCEPT;
uint32_t veq_collector_buffer(VeqCollector* collector, const float* audio, size_t count) VEQ_NOEXCEPT;
void veq_collector_destroy(VeqCollector* collector) VEQ_NOEXCEPT;

/* Analyzer: any one thread at a time, concurrently with the collector. Analysis is not real-time safe. */
uint32_t veq_analyzer_analyze_buffered(VeqAnalyzer* analyzer, VeqAnalysisResult* out) VEQ_NOEXCEPT;
uint32_t veq_analyzer_reset(VeqAnalyzer* analyzer) VEQ_NOEXCEPT;
uint32_t veq_analyzer_terminate_session(VeqAnalyzer* analyzer) VEQ_NOEXCEPT;
void veq_analyzer_destroy(VeqAnalyzer* analyzer) VEQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif
