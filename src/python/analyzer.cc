/*
 * Exposes audio analysis to Python as a Collector that takes in audio, an Analyzer that scores it
 * and an AnalysisResult that holds the scores. analyzer_pair() creates both native handles at once
 * and gives each to its own Python object, together with a shared PairState.
 * Collector.initialize() must succeed before buffer() or analyze_buffered() does any work, and the
 * shared flag carries that fact to the analyzer. Methods take a borrow on their object first, and
 * the longer native calls run with the GIL released, so the borrow is what keeps a second thread
 * off the same object. Each object destroys its own handle when it is deallocated.
 */
#include "python/analyzer.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "python/classes.h"
#include "python/errors.h"
#include "python/audio.h"
#include "sdk/analyzer.h"

namespace veqpy {

namespace {

// ---- AnalysisResult

struct AnalysisResultObject {
  PyObject_HEAD
  VeqAnalysisResult scores;
  // Constructed with placement new in new_analysis_result(), because the object comes from the
  // Python allocator and no C++ constructor runs for it.
  BorrowFlag borrow;
};

BorrowFlag* result_flag(PyObject* self) { return &reinterpret_cast<AnalysisResultObject*>(self)->borrow; }

// The scores are plain floats, so there is nothing to give back; the function exists because
// dealloc_object takes a release step.
void result_release(AnalysisResultObject*) {}
void result_dealloc(PyObject* self) { dealloc_object<AnalysisResultObject>(self, &result_release); }

// The shortest decimal text that reads back to the same f32, written without an exponent.
std::string format_score(float v) {
  // NaN and the infinities must leave here: their to_chars text has no 'e', and the exponent
  // parsing below depends on finding one.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // The error code can be ignored because the buffer cannot overflow: a sign, nine digits, a point
  // and an exponent such as e-38 come to 15 characters.
  const auto end = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific).ptr;
  const std::string sci(buf, end);
  const size_t e = sci.find('e');
  std::string out;
  std::string digits;
  // Reduces the mantissa to bare digits, with the sign moved straight to the output. 1.25e-03
  // leaves digits "125" and exponent -3.
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] == '-') {
      out.push_back('-');
    } else if (sci[i] != '.') {
      digits.push_back(sci[i]);
    }
  }
  const long exponent = std::stol(sci.substr(e + 1));
  const long point = exponent + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  // Places the decimal point in one of three ways. 1.25e-03 has point = -2 and gives "0." + "00" +
  // "125" = 0.00125. 1e+00 has point = 1 = n and gives "1", without a decimal point; zero likewise
  // gives "0". 1.25e+01 has point = 2 and n = 3, so the digits are split into "12" and "5", giving
  // 12.5.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

PyObject* result_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    // A shared borrow is enough for reading, so several readers may overlap.
    if (!receive_self(self, g_analysis_result_type, borrow, BorrowKind::Shared)) return nullptr;
    const VeqAnalysisResult& r = reinterpret_cast<AnalysisResultObject*>(self)->scores;
    const std::string text = "AnalysisResult(risk_score=" + format_score(r.risk_score) +
                             ", speaker_reverb=" + format_score(r.speaker_reverb) +
                             ", speaker_loudness=" + format_score(r.speaker_loudness) +
                             ", interfering_speech=" + format_score(r.interfering_speech) +
                             ", noise=" + format_score(r.noise) +
                             ", codec_degradation=" + format_score(r.codec_degradation) +
                             ", packet_loss=" + format_score(r.packet_loss) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// The closure of each property is the member pointer of its score.
using Score = float VeqAnalysisResult::*;
// The order is tied to the indices passed to score_closure() in kResultGetSet: moving an entry
// here without moving its index there makes a property return another score. The array has static
// storage because the type's properties keep pointers into it.
const Score kScores[] = {
    &VeqAnalysisResult::risk_score,  &VeqAnalysisResult::speaker_reverb,    &VeqAnalysisResult::speaker_loudness,
    &VeqAnalysisResult::interfering_speech, &VeqAnalysisResult::noise,      &VeqAnalysisResult::codec_degradation,
    &VeqAnalysisResult::packet_loss,
};

// One getter serves all the properties, with the closure choosing the score. Widening to double is
// exact, so a stored 0.1f reads in Python as 0.10000000149011612, while the repr prints the
// shorter 0.1.
PyObject* get_score(PyObject* self, void* closure) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_analysis_result_type, borrow, BorrowKind::Shared)) return nullptr;
    const Score score = *static_cast<const Score*>(closure);
    return PyFloat_FromDouble(static_cast<double>(reinterpret_cast<AnalysisResultObject*>(self)->scores.*score));
  });
}

// A member pointer cannot be converted to void*, so the closure is the address of its array entry.
// The const_cast only satisfies the PyGetSetDef field type; get_score() reads the entry as const.
void* score_closure(size_t i) { return const_cast<Score*>(&kScores[i]); }

// The null setters make the properties read-only. The table must outlive the type, as Python's
// descriptors point into it, and the all-null entry at the end marks where it stops.
PyGetSetDef kResultGetSet[] = {
    {"risk_score", &get_score, nullptr,
     "Headline audio score.\n\n"
     "Predicts the likelihood that downstream speech models (for example speech-to-text) fail on this\n"
     "audio. Lower indicates less problematic audio.\n\n"
     "Range: 0.0 to 1.0",
     score_closure(0)},
    {"speaker_reverb", &get_score, nullptr,
     "Measure of speaker distance and reverberance.\n\n"
     "Lower indicates less problematic audio.\n\n"
     "Range: 0.0 to 1.0",
     score_closure(1)},
    {"speaker_loudness", &get_score, nullptr,
     "Measure of speaker loudness.\n\n"
     "Range: 0.0 to 1.0",
     score_closure(2)},
    {"interfering_speech", &get_score, nullptr,
     "Measure of interference from additional speakers present in audio.\n\n"
     "Lower indicates less problematic audio.\n\n"
     "Range: 0.0 to 1.0",
     score_closure(3)},
    {"noise", &get_score, nullptr,
     "Measure of ambient or environmental noise.\n\n"
     "Lower indicates less problematic audio.\n\n"
     "Range: 0.0 to 1.0",
     score_closure(4)},
    {"codec_degradation", &get_score, nullptr,
     "Measure of artifacts introduced by lossy speech codecs,\n"
     "such as those of low-bitrate telephony and conferencing links.\n\n"
     "Lower indicates less problematic audio.\n\n"
     "Range: 0.0 to 1.0",
     score_closure(5)},
    {"packet_loss", &get_score, nullptr,
     "Measure of audio dropouts or discontinuities in the stream,\n"
     "such as those left by packets lost on a network link.\n\n"
     "Lower indicates less problematic audio.\n\n"
     "Range: 0.0 to 1.0",
     score_closure(6)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kResultDoc[] =
    "The result of analyzing an audio signal with an Analyzer.\n\n"
    "All scores range from 0.0 to 1.0. For all fields except speaker_loudness, lower values\n"
    "indicate less problematic audio.";

PyTypeObject* create_analysis_result_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kResultDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
      {Py_tp_getset, kResultGetSet},
      {0, nullptr},
  };
  return make_heap_type("AnalysisResult", sizeof(AnalysisResultObject), 0, slots);
}

// ---- Collector

// Whether the pair's collector is configured now: set by each Collector.initialize (a failed one
// leaves the core's collector unconfigured), read by Analyzer.analyze_buffered, which has nothing of
// the caller's to score before that. Held by both objects, which may go in either order.
struct PairState {
  // The flag is written on the collector's thread, which may be the audio thread, so the atomic
  // must not fall back on a hidden lock.
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> collector_configured{false};
};

// The object owns its native handle and a share of the pair state. The members with constructors,
// pair and borrow, are built with placement new in analyzer_pair(), and pair is destroyed by hand
// in collector_release().
struct CollectorObject {
  PyObject_HEAD
  VeqCollector* handle;
  // Set by the first successful initialize() and never cleared, even if a later one fails;
  // buffer() then leaves the refusal to the core. pair->collector_configured differs in that it
  // follows the latest attempt.
  bool initialized;
  std::shared_ptr<PairState> pair;
  BorrowFlag borrow;
};

CollectorObject* as_collector(PyObject* self) { return reinterpret_cast<CollectorObject*>(self); }
BorrowFlag* collector_flag(PyObject* self) { return &as_collector(self)->borrow; }

// Runs once, from deallocation. The shared_ptr needs an explicit destructor call, since the
// object's memory is not released through a C++ delete; without the call the PairState would leak.
// This also means that pair must already be constructed before the last reference to a collector
// can be dropped.
void collector_release(CollectorObject* self) {
  if (self->handle != nullptr) {
    // Ending the last telemetry session waits for its final export: other threads run meanwhile.
    GilReleased released;
    veq_collector_destroy(self->handle);
  }
  self->handle = nullptr;
  self->pair.~shared_ptr();
}
void collector_dealloc(PyObject* self) { dealloc_object<CollectorObject>(self, &collector_release); }

constexpr const char* kConfigNames[] = {"config"};
constexpr const char* kBufferNames[] = {"buffer"};

// Copies the settings out of the Python config into a plain struct before the core sees them. The
// exclusive borrow stops a reconfiguration from overlapping a buffer() call that is running on
// another thread without the GIL. Unlike buffer(), this call keeps the GIL throughout.
PyObject* collector_initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Collector.initialize()", kConfigNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_collector_type, borrow, BorrowKind::Mut)) return nullptr;
    if (!check_instance(bound[0], g_processor_config_type, "config")) return nullptr;
    AudioConfig config{};
    if (!read_processor_config(bound[0], &config)) return nullptr;
    CollectorObject* c = as_collector(self);
    sdk::Status status = sdk::collector_initialize(c->handle, config.sample_rate,
                                                   static_cast<size_t>(config.block_size), config.variable_block_size);
    // Stored before the error is raised, so that a failed reconfiguration also makes
    // analyze_buffered() refuse. The release order pairs with the acquire load there: an analyzer
    // that sees true also sees the configuration work done before it.
    c->pair->collector_configured.store(status.ok(), std::memory_order_release);
    if (!status.ok()) return raise_failure(status);
    c->initialized = true;
    Py_RETURN_NONE;
  });
}

// Hands one chunk of audio to the core. Everything that needs Python objects, from argument
// binding to audio extraction, happens before the GIL is released, and errors are raised after it
// is back. The borrow stays held in between, so the handle is not used by two buffer() calls at
// once.
PyObject* collector_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Collector.buffer()", kBufferNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_collector_type, borrow, BorrowKind::Mut)) return nullptr;
    AudioArg audio;
    if (!extract_audio(bound[0], "buffer", &audio)) return nullptr;
    CollectorObject* c = as_collector(self);
    // Declared outside the inner scope so that the outcome survives it; the success value is just
    // a placeholder that each branch overwrites.
    sdk::Status status = sdk::Unit{};
    {
      GilReleased released;
      // Only records the failure: raising a Python exception here would need the GIL.
      if (!c->initialized) {
        status = sdk::SdkError(sdk::ErrorKind::NotInitialized);
      } else if (audio.contiguous()) {
        // Contiguous audio is read in place from the caller's memory, without a copy.
        status = sdk::collector_buffer(c->handle, audio.data(), audio.size());
      } else {
        // Audio with gaps between its samples is first gathered into a contiguous vector. That
        // allocates on each call, so contiguous buffers are the better choice on an audio thread.
        const std::vector<float> copy = audio.to_vector();
        status = sdk::collector_buffer(c->handle, copy.data(), copy.size());
      }
    }
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// The functions take fastcall arguments, which PyCFunction does not describe, so they are cast
// through void (*)() to avoid a function-type warning. Python picks the real signature from the
// flags, so METH_FASTCALL | METH_KEYWORDS must keep matching the functions. The first line of each
// doc text, up to the "--", becomes the method's text signature.
PyMethodDef kCollectorMethods[] = {
    {"initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&collector_initialize)),
     METH_FASTCALL | METH_KEYWORDS,
     "initialize($self, config)\n--\n\n"
     "Configures the collector for specific audio settings.\n\n"
     "Must be called before buffer(). Allocates memory: do not call it from the audio thread while\n"
     "audio is flowing. With the model's optimal sample rate and block size (see\n"
     "ProcessorConfig.optimal) the collector needs no internal resampling or re-buffering.\n"
     "Calling it again reconfigures the collector."},
    {"buffer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&collector_buffer)),
     METH_FASTCALL | METH_KEYWORDS, "buffer($self, buffer)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kCollectorDoc[] =
    "Buffers audio for later analysis.\n\n"
    "The collector belongs in the audio thread: it buffers chunks of audio for the Analyzer it was\n"
    "created with.\n\n"
    "Created via analyzer_pair().";

PyTypeObject* create_collector_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kCollectorDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&collector_dealloc)},
      {Py_tp_methods, kCollectorMethods},
      {0, nullptr},
  };
  return make_heap_type("Collector", sizeof(CollectorObject), 0, slots);
}

// ---- Analyzer

struct AnalyzerObject {
  // Built and torn down like CollectorObject. It has no initialized flag of its own, because
  // readiness is a property of the collector and arrives through pair.
  PyObject_HEAD
  VeqAnalyzer* handle;
  std::shared_ptr<PairState> pair;
  BorrowFlag borrow;
};

AnalyzerObject* as_analyzer(PyObject* self) { return reinterpret_cast<AnalyzerObject*>(self); }
BorrowFlag* analyzer_flag(PyObject* self) { return &as_analyzer(self)->borrow; }

// Touches only the analyzer's half. The collector may be alive or already gone, and the PairState
// is freed by whichever object drops its share last.
void analyzer_release(AnalyzerObject* self) {
  if (self->handle != nullptr) {
    // Ending the last telemetry session waits for its final export: other threads run meanwhile.
    GilReleased released;
    veq_analyzer_destroy(self->handle);
  }
  self->handle = nullptr;
  self->pair.~shared_ptr();
}
void analyzer_dealloc(PyObject* self) { dealloc_object<AnalyzerObject>(self, &analyzer_release); }

// A shared borrow lets resets overlap each other but not analyze_buffered() or
// terminate_session(), which borrow exclusively: a reset during either is refused rather than made
// to wait. The configured flag is left alone, so analysis stays permitted after a reset.
PyObject* analyzer_reset(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_analyzer_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Status status = sdk::analyzer_reset(as_analyzer(self)->handle);
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// Runs the model with the GIL released, so other Python threads carry on, among them one calling
// buffer() on the collector, which is a separate object with its own borrow flag. A second
// analysis on this analyzer is refused by the exclusive borrow. The readiness check comes first
// and needs no native call.
PyObject* analyzer_analyze_buffered(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_analyzer_type, borrow, BorrowKind::Mut)) return nullptr;
    VeqAnalyzer* handle = as_analyzer(self)->handle;
    // As buffer() refuses before initialize, so does this: there is nothing of the caller's to score.
    if (!as_analyzer(self)->pair->collector_configured.load(std::memory_order_acquire)) {
      return raise_sdk_error(sdk::SdkError(sdk::ErrorKind::NotInitialized));
    }
    // Empty until the call has run, which lets the outcome be built inside the scope without the
    // GIL and read after it.
    std::optional<sdk::Outcome<VeqAnalysisResult>> result;
    {
      GilReleased released;
      result.emplace(sdk::analyzer_analyze_buffered(handle));
    }
    if (!result->ok()) return raise_failure(*result);
    // Creates a Python object, so it has to stay outside the scope that releases the GIL.
    return new_analysis_result(result->value());
  });
}

// The exclusive borrow means the session cannot be ended in the middle of an analysis on another
// thread; such a call fails instead. The handle stays valid afterwards and is destroyed only with
// the object.
PyObject* analyzer_terminate_session(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_analyzer_type, borrow, BorrowKind::Mut)) return nullptr;
    VeqAnalyzer* handle = as_analyzer(self)->handle;
    sdk::Status status = sdk::Unit{};
    {
      GilReleased released;
      status = sdk::analyzer_terminate_session(handle);
    }
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// These functions have the plain PyCFunction signature, so no cast is needed. With METH_NOARGS the
// second argument is null, which is why it is left unnamed.
PyMethodDef kAnalyzerMethods[] = {
    {"reset", &analyzer_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clears all internal state and buffers.\n\n"
     "Real-time safe. Acts on both the analyzer and its collector: the analyzer scores silence until\n"
     "the collector's next buffer() call, which drops the audio buffered so far. The collector stays\n"
     "initialized."},
    {"analyze_buffered", &analyzer_analyze_buffered, METH_NOARGS,
     "analyze_buffered($self)\n--\n\n"
     "Analyzes the buffered signal.\n\n"
     "Runs the analysis model over the most recent audio of a fixed, model-defined length; the part\n"
     "of that span that has not been buffered yet is analyzed as silence. Not real-time safe: call\n"
     "it outside the audio thread. Returns an AnalysisResult. Raises NotInitializedError, as\n"
     "Collector.buffer() does, until the collector is initialized."},
    {"terminate_session", &analyzer_terminate_session, METH_NOARGS,
     "terminate_session($self)\n--\n\n"
     "Terminates the analyzer's telemetry session.\n\n"
     "Afterwards the analyzer analyzes no more audio: analyze_buffered() raises\n"
     "ProcessingNotAllowedError. Destroying the analyzer ends the session too."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kAnalyzerDoc[] =
    "Runs an analysis model over the audio buffered by a Collector.\n\n"
    "Analysis models are expensive, so the analyzer runs outside the audio thread; it reads the\n"
    "audio its collector buffers safely across threads.\n\n"
    "Created via analyzer_pair().";

PyTypeObject* create_analyzer_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kAnalyzerDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&analyzer_dealloc)},
      {Py_tp_methods, kAnalyzerMethods},
      {0, nullptr},
  };
  return make_heap_type("Analyzer", sizeof(AnalyzerObject), 0, slots);
}

constexpr const char* kModelNames[] = {"model"};

}  // namespace

// Each entry joins the function that creates a type with the one that locates the borrow flag
// inside its instances, since the flag sits at a different offset in each object struct.
LazyType g_analysis_result_type("AnalysisResult", &create_analysis_result_type, &result_flag);
LazyType g_collector_type("Collector", &create_collector_type, &collector_flag);
LazyType g_analyzer_type("Analyzer", &create_analyzer_type, &analyzer_flag);

// Returns a new reference holding its own copy of the scores, or null if the type or the object
// could not be made. The borrow flag has to be constructed before the object is handed out,
// because every access to the result starts by reading it.
PyObject* new_analysis_result(const VeqAnalysisResult& result) {
  PyTypeObject* type = g_analysis_result_type.get_or_panic();
  auto* self = type != nullptr ? alloc_object<AnalysisResultObject>(type) : nullptr;
  if (self == nullptr) return nullptr;
  self->scores = result;
  new (&self->borrow) BorrowFlag(0);
  return reinterpret_cast<PyObject*>(self);
}

// On success the caller owns both raw handles and must destroy them or pass them to objects that
// do. An empty result means that an error has been raised. model_handle_out may be null; otherwise
// it is filled before the pair is created, so it is set even when creation fails, and it does not
// carry ownership.
std::optional<sdk::AnalyzerPair> create_analyzer_handles(PyObject* model, VeqModel** model_handle_out) {
  if (!check_instance(model, g_model_type, "model")) return std::nullopt;
  veq_set_sdk_id(3);
  // Keeps the model alive while its handle is in use; both ways out below drop this reference
  // again.
  Py_INCREF(model);
  std::optional<sdk::Outcome<sdk::AnalyzerPair>> created;
  {
    // The inner scope ends the borrow before Py_DECREF(model): the flag lives inside the model
    // object, and dropping what might be the last reference first would leave the borrow pointing
    // at freed memory.
    Borrow borrow;
    if (!borrow.acquire(*g_model_type.flag_of(model), BorrowKind::Shared)) {
      Py_DECREF(model);
      // A Model is never borrowed mutably, so this is a panic rather than a user error.
      PyErr_Clear();
      raise_panic("Already mutably borrowed");
      return std::nullopt;
    }
    VeqModel* handle = model_handle(model);
    if (model_handle_out != nullptr) *model_handle_out = handle;
    created.emplace(sdk::analyzer_pair_create(handle));
  }
  Py_DECREF(model);
  if (!created->ok()) {
    raise_failure(*created);
    return std::nullopt;
  }
  return created->value();
}

const char kAnalyzerPairDoc[] =
    "analyzer_pair(model)\n--\n\n"
    "Creates a Collector/Analyzer pair for non-real-time analysis.\n\n"
    "The Collector belongs in the audio thread, where it buffers the incoming audio. The Analyzer\n"
    "runs elsewhere, because analysis models are expensive; it reads the collector's audio safely\n"
    "across threads. The collector keeps a span of the most recent audio whose length the model\n"
    "fixes, discarding older audio.\n\n"
    "Returns the tuple (Collector, Analyzer).";

// Builds the two Python objects one after the other around handles that already exist. Ownership
// moves from this function to each object as it is filled in, so every failure path frees exactly
// what has not been handed over yet.
PyObject* analyzer_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"analyzer_pair()", kModelNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    const std::optional<sdk::AnalyzerPair> created = create_analyzer_handles(bound[0], nullptr);
    if (!created) return nullptr;
    const sdk::AnalyzerPair pair = *created;
    auto state = std::make_shared<PairState>();

    PyTypeObject* collector_type = g_collector_type.get_or_panic();
    auto* collector = collector_type != nullptr ? alloc_object<CollectorObject>(collector_type) : nullptr;
    if (collector == nullptr) {
      // No object owns a handle yet, so both are destroyed directly.
      veq_collector_destroy(pair.collector);
      veq_analyzer_destroy(pair.analyzer);
      return nullptr;
    }
    collector->handle = pair.collector;
    collector->initialized = false;
    // Placement new is required: the member is raw memory here, and an assignment would first try
    // to release whatever those bytes seem to hold.
    new (&collector->pair) std::shared_ptr<PairState>(state);
    new (&collector->borrow) BorrowFlag(0);

    PyTypeObject* analyzer_type = g_analyzer_type.get_or_panic();
    auto* analyzer = analyzer_type != nullptr ? alloc_object<AnalyzerObject>(analyzer_type) : nullptr;
    if (analyzer == nullptr) {
      // The collector now owns its handle, and dropping its reference destroys that handle through
      // collector_release(). Only the analyzer's handle is still loose; destroying the collector's
      // here as well would free it twice.
      veq_analyzer_destroy(pair.analyzer);
      Py_DECREF(collector);
      return nullptr;
    }
    analyzer->handle = pair.analyzer;
    // Moves the local share, so the two objects remain the only owners of the state.
    new (&analyzer->pair) std::shared_ptr<PairState>(std::move(state));
    new (&analyzer->borrow) BorrowFlag(0);

    PyObject* tuple = PyTuple_New(2);
    // Both objects are complete by now, so dropping the references releases handles and shared
    // state alike.
    if (tuple == nullptr) {
      Py_DECREF(analyzer);
      Py_DECREF(collector);
      return nullptr;
    }
    // PyTuple_SET_ITEM takes over the reference, so neither object is released here after a
    // success. It is meant for filling a new tuple that no other code has seen.
    PyTuple_SET_ITEM(tuple, 0, reinterpret_cast<PyObject*>(collector));
    PyTuple_SET_ITEM(tuple, 1, reinterpret_cast<PyObject*>(analyzer));
    return tuple;
  });
}

}  // namespace veqpy
