// Streaming and whole-buffer audio-quality analysis classes, and the module function analyzer_pair.
#pragma once

#include <optional>

#include "capi/veq.h"
#include "python/machinery.h"
#include "sdk/analyzer.h"

namespace veqpy {

extern LazyType g_analysis_result_type;
extern LazyType g_collector_type;
extern LazyType g_analyzer_type;
extern LazyType g_file_analyzer_type;

// A new AnalysisResult holding a copy of `result` (nullptr with an error set).
PyObject* new_analysis_result(const VeqAnalysisResult& result);

// analyzer_pair(model): fast call with keywords, bound to the module.
PyObject* analyzer_pair(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kAnalyzerPairDoc[];

// For analyzer_pair() and FileAnalyzer(model): checks that `model` is a Model and creates a
// collector/analyzer handle pair under a shared borrow of it, reporting the model handle used
// through `model_handle_out` (may be null). Empty with a Python error set on failure.
std::optional<sdk::AnalyzerPair> create_analyzer_handles(PyObject* model, VeqModel** model_handle_out);

}  // namespace veqpy
