// Handle types behind the collector's and the analyzer's opaque pointers.
#pragma once

#include <memory>

#include "capi/veq_analyzer.h"
#include "processor/collector.h"

struct VeqCollector {
  std::unique_ptr<processor::Collector> core;
};

// The analyzer core holds the model reference and releases it after its runner.
struct VeqAnalyzer {
  std::unique_ptr<processor::Analyzer> core;
};
