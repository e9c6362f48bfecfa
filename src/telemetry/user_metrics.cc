/*
 * Turns snapshots from the audio thread into OTLP metric batches and sends them. Each collection
 * takes the newest snapshot, folds it into a table of current values with one slot per instrument,
 * and copies the filled slots into a batch. That batch stays in the pipeline's in-flight slot
 * until its transfer succeeds, so the session task can send it again at the end. Counters keep
 * running totals here, because a snapshot covers just the calls since the previous one was taken.
 */
#include "telemetry/user_metrics.h"

#include <cmath>

#include "telemetry/otlp_encoder.h"

namespace telemetry {

namespace {

// Positions in kUsageInstruments.
enum Instrument : size_t {
  // The order must match the table below: a value stored at one position is exported under the
  // name, unit and kind found at the same position there.
  kProcessed,
  kSampleRate,
  kChannels,
  kFrameSize,
  kEnhancementLevel,
  kBypass,
  kVadCreated,
  kRealtimeViolations,
  kDurationAvg,
  kDurationMax,
  kSpeechDuration,
  kInputClipping,
  kOutputClipping,
  kSnr,
  kOutputDelay,
  kNonFiniteHops,
};

}  // namespace

// The kind decides how a value is read back: GaugeF64 takes the double, the others the integer,
// and CounterU64 is also sent as a sum. Changing a kind therefore means changing the setter used
// when recording.
const std::array<InstrumentSpec, kInstrumentCount> kUsageInstruments = {{
    {"usage.processed", InstrumentKind::GaugeU64, "ms", "Cumulative duration of audio processed this session."},
    {"audio.sample_rate", InstrumentKind::GaugeU64, "Hz",
     "Sample rate of the audio stream configured for this session."},
    {"audio.channels", InstrumentKind::GaugeU64, "", "Number of audio channels configured for this session."},
    {"audio.frame_size", InstrumentKind::GaugeU64, "{samples}",
     "Number of samples per processing block configured for this session."},
    {"processor.enhancement_level", InstrumentKind::GaugeF64, "",
     "Current enhancement strength on a scale from 0.0 to 1.0."},
    {"processor.bypass", InstrumentKind::GaugeU64, "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing active)."},
    {"processor.vad_created", InstrumentKind::GaugeU64, "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD model, 0 = any other "
     "model)."},
    {"experimental.processor.realtime_violations", InstrumentKind::CounterU64, "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating real-time budget "
     "overruns."},
    {"experimental.processor.process_duration_avg", InstrumentKind::GaugeF64, "ns",
     "Average wall-clock time spent inside process() per call over the last export interval."},
    {"experimental.processor.process_duration_max", InstrumentKind::GaugeU64, "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export interval."},
    {"experimental.vad.speech_duration", InstrumentKind::GaugeU64, "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity detector. "
     "Reported for dedicated VAD models only; always zero for enhancement and bypass models."},
    {"experimental.audio.input_clipping_samples", InstrumentKind::CounterU64, "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping)."},
    {"experimental.audio.output_clipping_samples", InstrumentKind::CounterU64, "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale clipping) "
     "after enhancement."},
    {"experimental.audio.snr", InstrumentKind::GaugeF64, "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and enhanced "
     "signal. Not reported during bypass."},
    {"processor.output_delay", InstrumentKind::ObservableGaugeU64, "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples."},
    {"experimental.processor.non_finite_hops", InstrumentKind::CounterU64, "{hops}",
     "Cumulative number of model hops whose network output was not finite (NaN or infinite); each gave the "
     "unprocessed (delayed) input instead, and the network state was reset."},
}};

uint64_t unix_time_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
  return ns.count() < 0 ? 0 : static_cast<uint64_t>(ns.count());
}

// The construction time is kept as the start time of the counters, whose totals begin at zero with
// this pipeline.
UserMetricsPipeline::UserMetricsPipeline(TripleReader<OtelSnapshot> reader, MetricAttributes attrs,
                                         std::unique_ptr<OtlpMetricsExporter> exporter)
    : reader_(std::move(reader)),
      attributes_{{"session.id", std::move(attrs.session_id)},
                  {"sdk.version", std::move(attrs.sdk_version)},
                  {"model.id", std::move(attrs.model_id)}},
      exporter_(std::move(exporter)),
      start_unix_ns_(unix_time_ns()) {}

void UserMetricsPipeline::set_u64(size_t i, uint64_t v) {
  values_[i].has = true;
  values_[i].u = v;
}

// For counters: snapshots with 3 and then 2 clipped samples export 3 and then 5.
void UserMetricsPipeline::add_u64(size_t i, uint64_t v) {
  values_[i].has = true;
  values_[i].u += v;
}

void UserMetricsPipeline::set_f64(size_t i, double v) {
  values_[i].has = true;
  values_[i].d = v;
}

void UserMetricsPipeline::record_user_metrics() {
  const OtelSnapshot* s = reader_.take_new();
  // No processing call since the last export: the table keeps its values, and the next batch
  // repeats them with a new timestamp.
  if (s == nullptr) return;
  set_u64(kOutputDelay, s->output_delay);
  set_u64(kProcessed, s->processed_ms);
  set_u64(kSampleRate, s->sample_rate);
  set_u64(kChannels, 1);
  set_u64(kFrameSize, s->frame_size);
  set_f64(kEnhancementLevel, static_cast<double>(s->enhancement_level));
  set_u64(kBypass, s->bypass ? 1 : 0);
  set_u64(kVadCreated, s->vad_created ? 1 : 0);
  add_u64(kRealtimeViolations, s->realtime_violations);
  // Three calls taking 6,000,000 ns together give an average of 2,000,000 ns. With no calls the
  // division is skipped and the earlier average stays.
  if (s->calls != 0) {
    set_f64(kDurationAvg, static_cast<double>(s->duration_sum_ns) / static_cast<double>(s->calls));
  }
  if (s->duration_max_ns != 0) set_u64(kDurationMax, s->duration_max_ns);
  set_u64(kSpeechDuration, s->speech_ms);
  add_u64(kInputClipping, s->input_clipping);
  add_u64(kOutputClipping, s->output_clipping);
  add_u64(kNonFiniteHops, s->non_finite_hops);
  // A signal power of 100 over a noise power of 1 gives 20 dB. Zero noise is skipped before the
  // division, and zero signal gives minus infinity, which the finite check drops; in both cases an
  // earlier value stays in the table.
  if (s->noise_power > 0.0) {
    const double snr = 10.0 * std::log10(s->signal_power / s->noise_power);
    if (std::isfinite(snr)) set_f64(kSnr, snr);
  }
}

std::shared_ptr<const ResourceMetrics> UserMetricsPipeline::collect() {
  // After shutdown there is no batch, which the caller treats as an export that is already
  // complete.
  if (shut_down_) return nullptr;
  record_user_metrics();
  auto batch = std::make_shared<ResourceMetrics>();
  batch->resource = {{"service.name", kServiceName}};
  batch->scope_name = kMeterName;
  batch->point_attributes = attributes_;
  const uint64_t now = unix_time_ns();
  for (size_t i = 0; i < kInstrumentCount; ++i) {
    // An instrument that has never been recorded is left out rather than sent as zero. Before the
    // first snapshot the batch thus has no metrics, yet it is still returned and exported.
    if (!values_[i].has) continue;
    const InstrumentSpec& spec = kUsageInstruments[i];
    MetricData m;
    m.name = spec.name;
    m.description = spec.description;
    m.unit = spec.unit;
    m.is_sum = spec.kind == InstrumentKind::CounterU64;
    m.point.time_unix_nano = now;
    // A running total needs the time it started from; gauges stand for the moment of collection
    // alone.
    if (m.is_sum) m.point.start_time_unix_nano = start_unix_ns_;
    if (spec.kind == InstrumentKind::GaugeF64) {
      m.point.is_double = true;
      m.point.as_double = values_[i].d;
    } else {
      m.point.as_int = static_cast<int64_t>(values_[i].u);
    }
    batch->metrics.push_back(std::move(m));
  }
  return batch;
}

// Returns null when the exporter cannot be built, for example because its configuration is
// rejected; the session then goes on without exports.
std::unique_ptr<UserMetricsPipeline> register_user_metrics(TripleReader<OtelSnapshot> reader, MetricAttributes attrs) {
  auto exporter = OtlpMetricsExporter::build();
  if (!exporter.ok()) return nullptr;
  return std::make_unique<UserMetricsPipeline>(std::move(reader), std::move(attrs), std::move(exporter).value());
}

uint64_t export_batch(UserMetricsPipeline& p, EventLoop& loop, std::shared_ptr<const ResourceMetrics> batch,
                      std::function<void(bool)> done) {
  const OtlpMetricsExporter* exporter = p.exporter();
  std::unique_ptr<HttpTransfer> t;
  // done is copied into the request, not moved, because it is still needed below if the transfer
  // does not start.
  if (exporter != nullptr && batch != nullptr) t = exporter->make_request(encode_export_request(*batch), done);
  const uint64_t id = loop.start_transfer(std::move(t));
  // An id of 0 means no transfer is running, so completion is reported from here, before this
  // function returns. Callers must be ready for done to run inside the call.
  if (id == 0) done(false);
  return id;
}

uint64_t export_user_metrics(UserMetricsPipeline& p, EventLoop& loop, std::function<void()> done) {
  std::shared_ptr<const ResourceMetrics> batch = p.collect();
  if (batch == nullptr) {
    done();
    return 0;
  }
  // This replaces a batch whose export failed. Its counter increments are not lost, since the
  // totals in the new batch include them.
  p.in_flight = batch;
  // The pipeline outlives the transfer: done owns the session task that owns the pipeline.
  return export_batch(p, loop, batch, [&p, batch, done = std::move(done)](bool ok) {
    // The slot is cleared only if it still holds this very batch; after a failure the batch stays
    // there for the session's end to send again.
    if (ok && p.in_flight == batch) p.in_flight.reset();
    done();
  });
}

}  // namespace telemetry
