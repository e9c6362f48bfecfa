// The usage instruments of one session, their collection and their export.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "telemetry/event_loop.h"
#include "telemetry/metrics_data.h"
#include "telemetry/otlp_exporter.h"
#include "telemetry/snapshot.h"
#include "common/triple_buffer.h"

namespace telemetry {

using veq::TripleBuffer;
using veq::TripleReader;
using veq::TripleWriter;

inline constexpr char kServiceName[] = "veq-sdk";
inline constexpr char kMeterName[] = "veq_usage";

enum class InstrumentKind : uint8_t { GaugeU64, GaugeF64, CounterU64, ObservableGaugeU64 };

struct InstrumentSpec {
  const char* name;
  InstrumentKind kind;
  const char* unit;  // "" for none
  const char* description;
};

inline constexpr size_t kInstrumentCount = 16;
extern const std::array<InstrumentSpec, kInstrumentCount> kUsageInstruments;

struct MetricAttributes {
  std::string session_id;
  std::string sdk_version;
  std::string model_id;
};

// Cumulative aggregation of every instrument, fed from the session's snapshot buffer at collection.
class UserMetricsPipeline {
 public:
  UserMetricsPipeline(TripleReader<OtelSnapshot> reader, MetricAttributes attrs,
                      std::unique_ptr<OtlpMetricsExporter> exporter);

  // Takes the newest snapshot (if any) into the instruments and returns every instrument holding a
  // value; nothing after shutdown().
  std::shared_ptr<const ResourceMetrics> collect();
  void shutdown() { shut_down_ = true; }

  const OtlpMetricsExporter* exporter() const { return exporter_.get(); }
  // The batch of the export in progress, or of the last failed one.
  std::shared_ptr<const ResourceMetrics> in_flight;

 private:
  struct Aggregate {
    bool has = false;
    uint64_t u = 0;
    double d = 0.0;
  };
  void record_user_metrics();
  void set_u64(size_t i, uint64_t v);
  void add_u64(size_t i, uint64_t v);
  void set_f64(size_t i, double v);

  TripleReader<OtelSnapshot> reader_;
  Attributes attributes_;
  std::unique_ptr<OtlpMetricsExporter> exporter_;
  std::array<Aggregate, kInstrumentCount> values_{};
  uint64_t start_unix_ns_;
  bool shut_down_ = false;
};

// None when the exporter cannot be built; the session then runs without metrics.
std::unique_ptr<UserMetricsPipeline> register_user_metrics(TripleReader<OtelSnapshot> reader, MetricAttributes attrs);

// Sends batch and calls done(ok) on the loop. Returns the transfer id, or 0 when nothing could be
// started (done has then already run with false).
uint64_t export_batch(UserMetricsPipeline& p, EventLoop& loop, std::shared_ptr<const ResourceMetrics> batch,
                      std::function<void(bool ok)> done);

// One collect-and-export cycle; done runs when it is over, whatever the outcome. A failed batch stays
// in the pipeline's in-flight slot. Returns the transfer id, or 0 when done has already run.
uint64_t export_user_metrics(UserMetricsPipeline& p, EventLoop& loop, std::function<void()> done);

uint64_t unix_time_ns();

}  // namespace telemetry
