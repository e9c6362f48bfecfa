/*
 * Gives Python a class that analyzes a whole audio buffer in one call, on top of a collector and
 * analyzer pair created from a model. The constructor creates the native pair and ties it to a
 * reference on the model; deallocation destroys the pair first and drops the model last. An
 * analyze call takes the object's mutable borrow and converts its arguments with the interpreter
 * lock held, then runs the analysis with the lock released and takes it back to build the result
 * list. The flag telling whether the collector is initialized is passed into each run and stored
 * again afterwards, so it carries over between calls.
 */
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "python/analyzer.h"
#include "python/classes.h"
#include "python/errors.h"
#include "python/audio.h"
#include "sdk/analyzer.h"
#include "sdk/file_analyzer.h"

namespace veqpy {

namespace {

struct FileAnalyzerObject {
  PyObject_HEAD
  PyObject* model;  // the Model object: keeps its handle valid for the object's lifetime
  VeqAnalyzer* analyzer;
  // Not owned: file_analyzer_release destroys the collector and the analyzer but leaves this
  // handle to the Model object.
  VeqModel* model_handle;
  VeqCollector* collector;
  bool collector_initialized;
  // analyze() holds this as a mutable borrow while the interpreter lock is released, so a second
  // thread calling analyze() on the same object gets RuntimeError instead of sharing the
  // collector.
  BorrowFlag borrow;
};

FileAnalyzerObject* as_file_analyzer(PyObject* self) { return reinterpret_cast<FileAnalyzerObject*>(self); }
BorrowFlag* file_analyzer_flag(PyObject* self) { return &as_file_analyzer(self)->borrow; }

void file_analyzer_release(FileAnalyzerObject* self) {
  if (self->collector != nullptr || self->analyzer != nullptr) {
    // Ending the last telemetry session waits for its final export: other threads run meanwhile.
    GilReleased released;
    if (self->collector != nullptr) veq_collector_destroy(self->collector);
    if (self->analyzer != nullptr) veq_analyzer_destroy(self->analyzer);
  }
  self->collector = nullptr;
  self->analyzer = nullptr;
  // The scope above has ended, so the interpreter lock is held again, as dropping a reference
  // requires. The model goes last because the handles just destroyed were created from it.
  Py_CLEAR(self->model);
}
void file_analyzer_dealloc(PyObject* self) { dealloc_object<FileAnalyzerObject>(self, &file_analyzer_release); }

constexpr const char* kNewNames[] = {"model"};
constexpr const char* kAnalyzeNames[] = {"audio", "sample_rate", "step_samples"};

PyObject* file_analyzer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"FileAnalyzer.__new__()", kNewNames, 1, 1};
    PyObject* bound[1];
    if (!bind_tuple(params, args, kwargs, bound)) return nullptr;
    VeqModel* model_handle_value = nullptr;
    const std::optional<sdk::AnalyzerPair> created = create_analyzer_handles(bound[0], &model_handle_value);
    if (!created) return nullptr;
    const sdk::AnalyzerPair pair = *created;
    auto* self = alloc_object<FileAnalyzerObject>(type);
    // Until the object exists nothing else owns the pair, so a failed allocation has to destroy
    // both handles here.
    if (self == nullptr) {
      veq_collector_destroy(pair.collector);
      veq_analyzer_destroy(pair.analyzer);
      return nullptr;
    }
    // bind_tuple hands out borrowed references, so the object takes its own.
    Py_INCREF(bound[0]);
    self->model = bound[0];
    self->analyzer = pair.analyzer;
    self->model_handle = model_handle_value;
    self->collector = pair.collector;
    self->collector_initialized = false;
    // The type's allocator returns raw memory and runs no C++ constructors, so the atomic is
    // constructed in place, starting at 0 for free.
    new (&self->borrow) BorrowFlag(0);
    return reinterpret_cast<PyObject*>(self);
  });
}

PyObject* file_analyzer_analyze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"FileAnalyzer.analyze()", kAnalyzeNames, 3, 2};
    PyObject* bound[3];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_file_analyzer_type, borrow, BorrowKind::Mut)) return nullptr;
    AudioArg audio;
    if (!extract_audio(bound[0], "audio", &audio)) return nullptr;
    uint32_t sample_rate = 0;
    if (!to_u32(bound[1], "sample_rate", &sample_rate)) return nullptr;
    std::optional<uint64_t> step;
    // An omitted argument (nullptr) and an explicit None both leave step empty; a given 0 is
    // passed on as a value.
    if (bound[2] != nullptr && bound[2] != Py_None) {
      uint64_t v = 0;
      if (!to_u64(bound[2], "step_samples", &v)) return nullptr;
      step = v;
    }
    FileAnalyzerObject* f = as_file_analyzer(self);
    sdk::FileAnalyzerHandles handles{f->model_handle, f->analyzer, f->collector, f->collector_initialized};
    std::optional<sdk::Outcome<std::vector<VeqAnalysisResult>>> analyzed;
    bool interrupted = false;
    {
      // Declared before the sample copy, so it is destroyed after it: the copy is both made and
      // freed without the lock.
      GilReleased released;
      std::vector<float> copy;
      if (!audio.contiguous()) copy = audio.to_vector();
      const float* samples = audio.contiguous() ? audio.data() : copy.data();
      // Between windows, now and then, signal handlers run: Ctrl-C ends a long call promptly.
      auto last_check = std::chrono::steady_clock::now();
      // Called at 10, 30 and 60 ms after the start, this takes the lock only at 60 ms, since the
      // interval is 50 ms.
      const std::function<bool()> stop = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check < kSignalCheckInterval) return false;
        last_check = now;
        interrupted = !released.check_signals();
        return interrupted;
      };
      analyzed.emplace(sdk::file_analyze(handles, samples, audio.size(), sample_rate, step, stop));
    }
    // Stored before any of the returns below, so an interrupted or failed run also leaves the
    // object with the collector's current state.
    f->collector_initialized = handles.collector_initialized;
    if (interrupted) return nullptr;  // the handler's exception is set
    if (!analyzed->ok()) return raise_failure(*analyzed);
    const std::vector<VeqAnalysisResult>& records = analyzed->value();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < records.size(); ++i) {
      PyObject* result = new_analysis_result(records[i]);
      if (result == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      // The list takes over the reference to result. Slots not yet filled are null, which is why
      // the failure branch can simply drop the list.
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), result);
    }
    return list;
  });
}

PyMethodDef kFileAnalyzerMethods[] = {
    {"analyze", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&file_analyzer_analyze)),
     METH_FASTCALL | METH_KEYWORDS, "analyze($self, audio, sample_rate, step_samples=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kFileAnalyzerDoc[] =
    "FileAnalyzer(model)\n--\n\n"
    "Analyzes complete mono audio buffers.\n\n"
    "A convenience wrapper around a Collector and Analyzer pair for non-real-time analysis of\n"
    "audio that is already in memory.\n\n"
    "Each analyze() call configures the collector for mono input at the given sample rate with the\n"
    "model's optimal block size, and analyzes independent five-second windows whose starts advance\n"
    "by step_samples (by default five seconds). It returns one AnalysisResult per window.\n\n"
    "For streaming analysis use analyzer_pair() directly.\n\n"
    "Example:\n"
    "    model = veq_sdk.Model.from_file(\"analysis.veqmodel\")\n"
    "    analyzer = veq_sdk.FileAnalyzer(model)\n"
    "    for result in analyzer.analyze(audio, 16000):\n"
    "        print(result.risk_score)";

PyTypeObject* create_file_analyzer_type() {
  // The slot array is only read while the type is created and may be local; the method table must
  // be static, because the type keeps pointing into it.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kFileAnalyzerDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&file_analyzer_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&file_analyzer_dealloc)},
      {Py_tp_methods, kFileAnalyzerMethods},
      {0, nullptr},
  };
  return make_heap_type("FileAnalyzer", sizeof(FileAnalyzerObject), 0, slots);
}

}  // namespace

LazyType g_file_analyzer_type("FileAnalyzer", &create_file_analyzer_type, &file_analyzer_flag);

}  // namespace veqpy
