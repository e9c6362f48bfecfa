// Protobuf wire encoding of an OTLP ExportMetricsServiceRequest holding one batch.
#pragma once

#include <string>

#include "telemetry/metrics_data.h"

namespace telemetry {

std::string encode_export_request(const ResourceMetrics& batch);

}  // namespace telemetry
