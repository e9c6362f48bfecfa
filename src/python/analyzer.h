// Streaming and whole-buffer audio-quality analysis classes, and the module function analyzer_pair.
#pragma once

#include "capi/veq.h"
#include "python/machinery.h"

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

// Sets the panic raised when a Model argument is found mutably borrowed (never expected).
void raise_model_borrow_panic();

}  // namespace veqpy
