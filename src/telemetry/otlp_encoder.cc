/*
 * Writes a batch as protobuf bytes, from the innermost message outwards. Each nested message is
 * first built in a string of its own, because its length has to precede its content, and is then
 * added to its parent as a length-delimited field. The put_ helpers append to the string they are
 * given, and encode_export_request drives metric, number_point and key_value to fill the request.
 */
#include "telemetry/otlp_encoder.h"

#include <cstring>

namespace telemetry {

namespace {

// Field numbers of the OTLP metrics messages.
namespace field {
constexpr uint32_t kRequestResourceMetrics = 1;
constexpr uint32_t kResourceMetricsResource = 1, kResourceMetricsScopeMetrics = 2;
constexpr uint32_t kResourceAttributes = 1;
constexpr uint32_t kScopeMetricsScope = 1, kScopeMetricsMetrics = 2;
constexpr uint32_t kScopeName = 1;
constexpr uint32_t kMetricName = 1, kMetricDescription = 2, kMetricUnit = 3, kMetricGauge = 5, kMetricSum = 7;
constexpr uint32_t kGaugeDataPoints = 1;
constexpr uint32_t kSumDataPoints = 1, kSumTemporality = 2, kSumMonotonic = 3;
constexpr uint32_t kPointStartTime = 2, kPointTime = 3, kPointAsDouble = 4, kPointAsInt = 6, kPointAttributes = 7;
constexpr uint32_t kKeyValueKey = 1, kKeyValueValue = 2;
constexpr uint32_t kAnyValueString = 1;
}  // namespace field

constexpr uint32_t kWireVarint = 0, kWireFixed64 = 1, kWireLength = 2;
// The OTLP enum value for cumulative temporality, which matches the running totals that MetricData
// describes for sums.
constexpr uint64_t kTemporalityCumulative = 2;

// Emits seven bits at a time, lowest first, with the high bit set on all but the last byte: 300
// becomes 0xAC 0x02. Zero still takes one byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The low three bits hold the wire type: field 7 with type 2 gives 7 * 8 + 2 = 58, or 0x3A.
void put_tag(std::string& out, uint32_t field, uint32_t wire) { put_varint(out, (uint64_t{field} << 3) | wire); }

void put_varint_field(std::string& out, uint32_t f, uint64_t v) {
  put_tag(out, f, kWireVarint);
  put_varint(out, v);
}

void put_fixed64_field(std::string& out, uint32_t f, uint64_t v) {
  put_tag(out, f, kWireFixed64);
  // Shifting puts the lowest byte first whatever the byte order of the host.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_bytes_field(std::string& out, uint32_t f, std::string_view bytes) {
  put_tag(out, f, kWireLength);
  put_varint(out, bytes.size());
  out.append(bytes);
}

std::string key_value(const std::string& key, const std::string& value) {
  std::string any;
  // OTLP wraps attribute values in an AnyValue message, hence the extra level around the string.
  put_bytes_field(any, field::kAnyValueString, value);
  std::string kv;
  put_bytes_field(kv, field::kKeyValueKey, key);
  put_bytes_field(kv, field::kKeyValueValue, any);
  return kv;
}

std::string number_point(const NumberPoint& p, const Attributes& attrs) {
  std::string out;
  if (p.start_time_unix_nano != 0) put_fixed64_field(out, field::kPointStartTime, p.start_time_unix_nano);
  put_fixed64_field(out, field::kPointTime, p.time_unix_nano);
  if (p.is_double) {
    uint64_t bits;
    // Copies the bit pattern without converting the number: 1.0 is sent as 0x3FF0000000000000.
    std::memcpy(&bits, &p.as_double, sizeof bits);
    put_fixed64_field(out, field::kPointAsDouble, bits);
  } else {
    // OTLP declares this field sfixed64, so a negative value travels as its two's complement: -1
    // is eight 0xFF bytes. A value of 0 is written too, since the receiver must see which of the
    // two value fields is set.
    put_fixed64_field(out, field::kPointAsInt, static_cast<uint64_t>(p.as_int));
  }
  for (const auto& [k, v] : attrs) put_bytes_field(out, field::kPointAttributes, key_value(k, v));
  return out;
}

std::string metric(const MetricData& m, const Attributes& attrs) {
  std::string out;
  put_bytes_field(out, field::kMetricName, m.name);
  // An absent string field reads as empty in protobuf, so leaving out an empty description or unit
  // loses nothing.
  if (!m.description.empty()) put_bytes_field(out, field::kMetricDescription, m.description);
  if (!m.unit.empty()) put_bytes_field(out, field::kMetricUnit, m.unit);
  std::string data;
  if (m.is_sum) {
    put_bytes_field(data, field::kSumDataPoints, number_point(m.point, attrs));
    put_varint_field(data, field::kSumTemporality, kTemporalityCumulative);
    put_varint_field(data, field::kSumMonotonic, 1);
    put_bytes_field(out, field::kMetricSum, data);
  } else {
    put_bytes_field(data, field::kGaugeDataPoints, number_point(m.point, attrs));
    put_bytes_field(out, field::kMetricGauge, data);
  }
  return out;
}

}  // namespace

std::string encode_export_request(const ResourceMetrics& batch) {
  std::string resource;
  for (const auto& [k, v] : batch.resource) put_bytes_field(resource, field::kResourceAttributes, key_value(k, v));

  std::string rm;
  // Written even when there are no attributes, as a field of length 0.
  put_bytes_field(rm, field::kResourceMetricsResource, resource);
  if (!batch.metrics.empty()) {
    std::string scope;
    put_bytes_field(scope, field::kScopeName, batch.scope_name);
    std::string sm;
    put_bytes_field(sm, field::kScopeMetricsScope, scope);
    // A repeated field is just the same tag once per element, so metrics keep their order in the
    // batch.
    for (const MetricData& m : batch.metrics) put_bytes_field(sm, field::kScopeMetricsMetrics, metric(m, batch.point_attributes));
    put_bytes_field(rm, field::kResourceMetricsScopeMetrics, sm);
  }

  std::string request;
  put_bytes_field(request, field::kRequestResourceMetrics, rm);
  return request;
}

}  // namespace telemetry
