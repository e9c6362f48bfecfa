// One collected batch: what an export sends, before it is encoded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace telemetry {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct NumberPoint {
  bool is_double = false;
  double as_double = 0.0;
  int64_t as_int = 0;
  uint64_t start_time_unix_nano = 0;  // 0: not sent
  uint64_t time_unix_nano = 0;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  bool is_sum = false;  // monotonic cumulative sum; otherwise a gauge
  NumberPoint point;
};

struct ResourceMetrics {
  Attributes resource;
  std::string scope_name;
  Attributes point_attributes;  // shared by every data point
  std::vector<MetricData> metrics;

  const MetricData* find(std::string_view name) const {
    for (const MetricData& m : metrics) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
};

}  // namespace telemetry
