/*
 * Builds the Python heap types ProcessorConfig and OtelConfig, whose instances hold plain
 * settings, and hands copies of those settings to other C++ code. Values from Python are converted
 * into C++ locals first and reach an object's fields once the conversions have succeeded. An
 * instance carries its own BorrowFlag: getters and repr take a shared borrow on it, setters a
 * mutable one, and the two read functions a shared one while they copy the fields out. The
 * LazyType globals near the end join a type's name, its creation function and the accessor that
 * finds the flag, and the property templates are bound to those globals.
 */
#include <cstdio>
#include <new>

#include "python/classes.h"
#include "python/errors.h"
#include "sdk/model.h"

namespace veqpy {

namespace {

// Property getters take a shared borrow; setters convert first, then take the mutable borrow.
template <class Object, LazyType& kType>
struct Properties {
  // Runs `read` on the object and returns its new reference, or nullptr with the error set when
  // the receiver check or the borrow fails.
  template <class Fn>
  static PyObject* get(PyObject* self, Fn&& read) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      // Declared in this scope so that the borrow lasts until `read` has built its result; a
      // borrow local to a helper would end too early.
      Borrow borrow;
      if (!receive_self(self, kType, borrow, BorrowKind::Shared)) return nullptr;
      return read(reinterpret_cast<Object*>(self));
    });
  }

  // Shared body of the setters: `convert` parses the value into a variable of the caller and
  // `store` moves it into the object. A failed conversion returns before `store`, so the old field
  // value stays.
  template <class Convert, class Store>
  static int set(PyObject* self, PyObject* value, Convert&& convert, Store&& store) {
    return guarded<int>(-1, [&]() -> int {
      // Python calls a setter with a null value for `del obj.name`, so this test has to come
      // before `convert` sees the value.
      if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
      }
      // Runs before the borrow is taken, so whatever the conversion executes does not meet this
      // object already mutably borrowed.
      if (!convert(value)) return -1;
      Borrow borrow;
      if (!receive_self(self, kType, borrow, BorrowKind::Mut)) return -1;
      store(reinterpret_cast<Object*>(self));
      return 0;
    });
  }
};

// ---- ProcessorConfig

struct ProcessorConfigObject {
  // The header must stay first: the code casts freely between PyObject* and this struct.
  PyObject_HEAD
  uint32_t sample_rate;
  uint64_t block_size;
  bool variable_block_size;
  BorrowFlag borrow;
};

ProcessorConfigObject* as_config(PyObject* self) { return reinterpret_cast<ProcessorConfigObject*>(self); }
BorrowFlag* config_flag(PyObject* self) { return &as_config(self)->borrow; }

PyTypeObject* create_processor_config_type();

void config_release(ProcessorConfigObject*) {}
void config_dealloc(PyObject* self) { dealloc_object<ProcessorConfigObject>(self, &config_release); }

// Shared last step of the constructor and of optimal(). It takes values that are already
// converted, so allocation is the one step here that can fail.
PyObject* new_processor_config(PyTypeObject* type, const AudioConfig& c) {
  auto* self = alloc_object<ProcessorConfigObject>(type);
  if (self == nullptr) return nullptr;
  self->sample_rate = c.sample_rate;
  self->block_size = c.block_size;
  self->variable_block_size = c.variable_block_size;
  // Placement new starts the flag's lifetime in the allocated memory; an assignment would presume
  // a flag that already exists.
  new (&self->borrow) BorrowFlag(0);
  return reinterpret_cast<PyObject*>(self);
}

// A name's position is the index of its value in `bound`, so reordering the names means changing
// the indexes in config_new as well.
constexpr const char* kConfigNames[] = {"sample_rate", "block_size", "variable_block_size"};
constexpr const char* kOptimalNames[] = {"model", "sample_rate", "block_size", "variable_block_size"};

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Three parameters, the first two required. That is why bound[0] and bound[1] are converted
    // without a null test while bound[2] is tested and otherwise leaves the default of false.
    static const Params params{"ProcessorConfig.__new__()", kConfigNames, 3, 2};
    PyObject* bound[3];
    if (!bind_tuple(params, args, kwargs, bound)) return nullptr;
    AudioConfig c{0, 0, false};
    if (!to_u32(bound[0], "sample_rate", &c.sample_rate)) return nullptr;
    if (!to_u64(bound[1], "block_size", &c.block_size)) return nullptr;
    if (bound[2] != nullptr && !to_bool(bound[2], "variable_block_size", &c.variable_block_size)) return nullptr;
    return new_processor_config(type, c);
  });
}

// Fills in what the caller left out by asking the model. For example, optimal(model,
// block_size=480) queries the sample rate and keeps 480, while optimal(model, 16000) keeps 16000
// and queries the block size for that rate.
PyObject* config_optimal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"ProcessorConfig.optimal()", kOptimalNames, 4, 1};
    PyObject* bound[4];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    if (!check_instance(bound[0], g_model_type, "model")) return nullptr;
    // Optionals separate "not given" from a number: an explicit 0 counts as given and is not
    // replaced by the model's value.
    std::optional<uint32_t> sample_rate;
    std::optional<uint64_t> block_size;
    bool variable = false;
    // An omitted argument and an explicit None both mean "ask the model". The flag in bound[3] has
    // no such None case and goes to to_bool whenever it is present.
    if (bound[1] != nullptr && bound[1] != Py_None) {
      uint32_t v = 0;
      if (!to_u32(bound[1], "sample_rate", &v)) return nullptr;
      sample_rate = v;
    }
    if (bound[2] != nullptr && bound[2] != Py_None) {
      uint64_t v = 0;
      if (!to_u64(bound[2], "block_size", &v)) return nullptr;
      block_size = v;
    }
    if (bound[3] != nullptr && !to_bool(bound[3], "variable_block_size", &variable)) return nullptr;
    PyObject* model = bound[0];
    // Keeps the model alive while its handle is in use; each return path below this line has to
    // give the reference back.
    Py_INCREF(model);
    AudioConfig c{0, 0, variable};
    {
      Borrow borrow;
      // Taken even when both numbers were given and the model is not queried, so a borrow conflict
      // fails the call in that case too.
      if (!borrow.acquire(*g_model_type.flag_of(model), BorrowKind::Shared)) {
        Py_DECREF(model);
        return nullptr;
      }
      VeqModel* handle = model_handle(model);
      // The rate has to be settled before the block size, because the block size query takes the
      // rate as input.
      if (!sample_rate) {
        sdk::Outcome<uint32_t> rate = sdk::model_get_optimal_sample_rate(handle);
        if (!rate.ok()) {
          Py_DECREF(model);
          return raise_failure(rate);
        }
        sample_rate = rate.value();
      }
      if (!block_size) {
        sdk::Outcome<size_t> block = sdk::model_get_optimal_block_size(handle, *sample_rate);
        if (!block.ok()) {
          Py_DECREF(model);
          return raise_failure(block);
        }
        block_size = block.value();
      }
    }
    Py_DECREF(model);
    c.sample_rate = *sample_rate;
    c.block_size = *block_size;
    // A static method receives no class, so the type comes from the global and the result is a
    // plain ProcessorConfig.
    PyTypeObject* type = g_processor_config_type.get_or_panic();
    return type != nullptr ? new_processor_config(type, c) : nullptr;
  });
}

PyObject* config_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_processor_config_type, borrow, BorrowKind::Shared)) return nullptr;
    const ProcessorConfigObject* c = as_config(self);
    // Large enough for the widest values: 10 digits for the rate, 20 for the block size and
    // "false" give 99 characters plus the terminator.
    char text[160];
    std::snprintf(text, sizeof(text), "ProcessorConfig(sample_rate=%u, block_size=%llu, variable_block_size=%s)",
                  c->sample_rate, static_cast<unsigned long long>(c->block_size),
                  c->variable_block_size ? "true" : "false");
    return PyUnicode_FromString(text);
  });
}

using ConfigProperties = Properties<ProcessorConfigObject, g_processor_config_type>;

PyObject* get_sample_rate(PyObject* self, void*) {
  return ConfigProperties::get(self, [](ProcessorConfigObject* c) { return PyLong_FromUnsignedLong(c->sample_rate); });
}
int set_sample_rate(PyObject* self, PyObject* value, void*) {
  // Lives in this frame because both lambdas capture it by reference: the first fills it, the
  // second copies it to the field, and both run before set returns. The other setters follow the
  // same pattern.
  uint32_t v = 0;
  return ConfigProperties::set(
      self, value, [&](PyObject* o) { return to_u32(o, "sample_rate", &v); },
      [&](ProcessorConfigObject* c) { c->sample_rate = v; });
}
PyObject* get_block_size(PyObject* self, void*) {
  return ConfigProperties::get(self, [](ProcessorConfigObject* c) { return PyLong_FromUnsignedLongLong(c->block_size); });
}
int set_block_size(PyObject* self, PyObject* value, void*) {
  uint64_t v = 0;
  return ConfigProperties::set(
      self, value, [&](PyObject* o) { return to_u64(o, "block_size", &v); },
      [&](ProcessorConfigObject* c) { c->block_size = v; });
}
PyObject* get_variable_block_size(PyObject* self, void*) {
  return ConfigProperties::get(self, [](ProcessorConfigObject* c) { return PyBool_FromLong(c->variable_block_size); });
}
int set_variable_block_size(PyObject* self, PyObject* value, void*) {
  bool v = false;
  return ConfigProperties::set(
      self, value, [&](PyObject* o) { return to_bool(o, "variable_block_size", &v); },
      [&](ProcessorConfigObject* c) { c->variable_block_size = v; });
}

PyGetSetDef kConfigGetSet[] = {
    {"sample_rate", &get_sample_rate, &set_sample_rate, "Sample rate in Hz (8000 - 192000)", nullptr},
    {"block_size", &get_block_size, &set_block_size,
     "Number of samples provided to each processing call.\n"
     "Note that using a non-optimal block size increases latency.",
     nullptr},
    {"variable_block_size", &get_variable_block_size, &set_variable_block_size,
     "Allows calls shorter than block_size at the cost of added latency.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must agree with config_optimal's parameters (argument array, count, keyword names).
// The double cast hides the function's type, so the compiler will not report a mismatch.
PyMethodDef kConfigMethods[] = {
    {"optimal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&config_optimal)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "optimal(model, sample_rate=None, block_size=None, variable_block_size=False)\n--\n\n"
     "Returns the configuration with the lowest latency for `model`.\n\n"
     "Without `sample_rate` the model's native rate is used; without `block_size` the optimal block\n"
     "size at the chosen sample rate."},
    {nullptr, nullptr, 0, nullptr},
};

// Python takes the text before the "--" line as the signature shown by help() and inspect, so it
// must be kept in step with kConfigNames and the default in config_new.
constexpr char kConfigDoc[] =
    "ProcessorConfig(sample_rate, block_size, variable_block_size=False)\n--\n\n"
    "Audio configuration passed to Processor.initialize(), Vad.initialize(),\n"
    "and Collector.initialize().\n\n"
    "Use ProcessorConfig.optimal() as a starting point, then adjust fields\n"
    "to match your audio stream.";

// There is no init slot: config_new sets the fields itself, so an instance is complete as soon as
// Python code can see it.
PyTypeObject* create_processor_config_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kConfigDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&config_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&config_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&config_repr)},
      {Py_tp_methods, kConfigMethods},
      {Py_tp_getset, kConfigGetSet},
      {0, nullptr},
  };
  return make_heap_type("ProcessorConfig", sizeof(ProcessorConfigObject), 0, slots);
}

// ---- OtelConfig

struct OtelConfigObject {
  PyObject_HEAD
  bool enable;
  // The one field that owns memory: it is constructed in otel_new and destroyed in otel_release,
  // since Python's allocation and deallocation know nothing of C++ lifetimes.
  std::optional<std::string> session_id;
  uint32_t export_interval_ms;
  BorrowFlag borrow;
};

OtelConfigObject* as_otel(PyObject* self) { return reinterpret_cast<OtelConfigObject*>(self); }
BorrowFlag* otel_flag(PyObject* self) { return &as_otel(self)->borrow; }

PyTypeObject* create_otel_config_type();

// Explicit destructor call matching the placement new in otel_new; without it the text of the
// session id would leak.
void otel_release(OtelConfigObject* self) {
  using Text = std::optional<std::string>;
  self->session_id.~Text();
}
void otel_dealloc(PyObject* self) { dealloc_object<OtelConfigObject>(self, &otel_release); }

constexpr const char* kOtelNames[] = {"enable", "session_id", "export_interval_ms"};

PyObject* otel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"OtelConfig.__new__()", kOtelNames, 3, 1};
    PyObject* bound[3];
    if (!bind_tuple(params, args, kwargs, bound)) return nullptr;
    // Arguments are gathered here before the object is allocated, so a bad argument never leaves
    // an object whose session_id is unconstructed for otel_release to destroy.
    OtelSettings s{false, std::nullopt, 0};
    if (!to_bool(bound[0], "enable", &s.enable)) return nullptr;
    if (!to_optional_str(bound[1], "session_id", &s.session_id)) return nullptr;
    if (bound[2] != nullptr && !to_u32(bound[2], "export_interval_ms", &s.export_interval_ms)) return nullptr;
    auto* self = alloc_object<OtelConfigObject>(type);
    if (self == nullptr) return nullptr;
    self->enable = s.enable;
    // Assignment would treat raw memory as an existing optional, so the member is constructed in
    // place, taking over the string from `s`.
    new (&self->session_id) std::optional<std::string>(std::move(s.session_id));
    self->export_interval_ms = s.export_interval_ms;
    new (&self->borrow) BorrowFlag(0);
    return reinterpret_cast<PyObject*>(self);
  });
}

// Quoted and escaped like a debug rendering of text: backslash, quote and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned matters: as signed chars, bytes from 0x80 up would be negative, pass the `< 0x20`
  // test and be escaped. As it is, UTF-8 sequences go through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof(buf), "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

PyObject* otel_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_otel_config_type, borrow, BorrowKind::Shared)) return nullptr;
    const OtelConfigObject* o = as_otel(self);
    std::string text = "OtelConfig(enable=";
    text += o->enable ? "true" : "false";
    text += ", session_id=";
    // Some(...) with quotes keeps a session id whose text is None apart from an absent one: the
    // first prints Some("None"), the second None.
    text += o->session_id ? "Some(" + quoted(*o->session_id) + ")" : "None";
    text += ", export_interval_ms=" + std::to_string(o->export_interval_ms) + ")";
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  });
}

using OtelProperties = Properties<OtelConfigObject, g_otel_config_type>;

PyObject* get_enable(PyObject* self, void*) {
  return OtelProperties::get(self, [](OtelConfigObject* o) { return PyBool_FromLong(o->enable); });
}
int set_enable(PyObject* self, PyObject* value, void*) {
  bool v = false;
  return OtelProperties::set(
      self, value, [&](PyObject* o) { return to_bool(o, "enable", &v); }, [&](OtelConfigObject* o) { o->enable = v; });
}
PyObject* get_session_id(PyObject* self, void*) {
  return OtelProperties::get(self, [](OtelConfigObject* o) -> PyObject* {
    if (!o->session_id) Py_RETURN_NONE;
    // Built from pointer and length, so an embedded zero byte does not cut the text short. The new
    // str is independent of the field and survives a later set_session_id.
    return PyUnicode_FromStringAndSize(o->session_id->data(), static_cast<Py_ssize_t>(o->session_id->size()));
  });
}
int set_session_id(PyObject* self, PyObject* value, void*) {
  std::optional<std::string> v;
  return OtelProperties::set(
      self, value, [&](PyObject* o) { return to_optional_str(o, "session_id", &v); },
      [&](OtelConfigObject* o) { o->session_id = std::move(v); });
}
PyObject* get_export_interval_ms(PyObject* self, void*) {
  return OtelProperties::get(self, [](OtelConfigObject* o) { return PyLong_FromUnsignedLong(o->export_interval_ms); });
}
int set_export_interval_ms(PyObject* self, PyObject* value, void*) {
  uint32_t v = 0;
  return OtelProperties::set(
      self, value, [&](PyObject* o) { return to_u32(o, "export_interval_ms", &v); },
      [&](OtelConfigObject* o) { o->export_interval_ms = v; });
}

PyGetSetDef kOtelGetSet[] = {
    {"enable", &get_enable, &set_enable,
     "Whether to enable OpenTelemetry telemetry.\nOverrides the VEQ_SDK_OTEL_ENABLE environment variable.", nullptr},
    {"session_id", &get_session_id, &set_session_id,
     "Optional session ID for telemetry. When None, metrics carry the session id \"unknown\".", nullptr},
    {"export_interval_ms", &get_export_interval_ms, &set_export_interval_ms,
     "OpenTelemetry metric export interval in milliseconds.\nSet to 0 to use the SDK default of 60,000 ms.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kOtelDoc[] =
    "OtelConfig(enable, session_id=None, export_interval_ms=0)\n--\n\n"
    "Telemetry configuration for one Processor or Vad.\n\n"
    "Pass it to Processor, ProcessorAsync, Vad or VadAsync to configure OpenTelemetry usage\n"
    "metrics for that instance. Without it, telemetry follows the environment (for example\n"
    "VEQ_SDK_OTEL_ENABLE).\n\n"
    "Example:\n"
    "    otel = veq_sdk.OtelConfig(True, session_id=\"call-1234\")\n"
    "    processor = veq_sdk.Processor(model, config, otel)";

PyTypeObject* create_otel_config_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kOtelDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&otel_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&otel_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&otel_repr)},
      {Py_tp_getset, kOtelGetSet},
      {0, nullptr},
  };
  return make_heap_type("OtelConfig", sizeof(OtelConfigObject), 0, slots);
}

}  // namespace

// Defined outside the unnamed namespace because classes.h declares these globals for other code;
// the methods above already use them through those declarations.
LazyType g_processor_config_type("ProcessorConfig", &create_processor_config_type, &config_flag);
LazyType g_otel_config_type("OtelConfig", &create_otel_config_type, &otel_flag);

// Casts without checking the type, so the caller must know that `config` is a ProcessorConfig. The
// result is a snapshot: later changes from Python do not reach `out`, and on false `out` is left
// as it was.
bool read_processor_config(PyObject* config, AudioConfig* out) {
  Borrow borrow;
  if (!borrow.acquire(*g_processor_config_type.flag_of(config), BorrowKind::Shared)) return false;
  const ProcessorConfigObject* c = as_config(config);
  *out = AudioConfig{c->sample_rate, c->block_size, c->variable_block_size};
  return true;
}

// Same contract as read_processor_config, for an OtelConfig. The session id is copied, so `out`
// owns its text and stays valid after the borrow ends or the object dies.
bool read_otel_config(PyObject* config, OtelSettings* out) {
  Borrow borrow;
  if (!borrow.acquire(*g_otel_config_type.flag_of(config), BorrowKind::Shared)) return false;
  const OtelConfigObject* o = as_otel(config);
  *out = OtelSettings{o->enable, o->session_id, o->export_interval_ms};
  return true;
}

}  // namespace veqpy
