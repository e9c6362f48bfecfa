/*
 * Wraps a native model handle in a Python object and offers two ways to fetch a model file first.
 * The factory loads a file through the SDK, then moves the handle into a new object, which
 * destroys it on release. The getters take a shared borrow before they read the handle. Both
 * downloads share one argument converter; one runs with the interpreter lock released, the other
 * hands the work to a blocking operation with a cancel flag.
 */
#include <atomic>
#include <new>
#include <optional>

#include "python/bridge.h"
#include "python/classes.h"
#include "python/errors.h"
#include "sdk/model.h"

namespace veqpy {

namespace {

// The object head has to come first, because the code casts between PyObject* and ModelObject*.
// The object owns handle from the moment model_from_file stores it.
struct ModelObject {
  PyObject_HEAD
  VeqModel* handle;
  BorrowFlag borrow;
};

BorrowFlag* model_flag(PyObject* self) { return &reinterpret_cast<ModelObject*>(self)->borrow; }

PyTypeObject* create_model_type();

// A null handle is skipped, and the field is cleared afterwards, so a second call cannot destroy
// the same model twice.
void model_release(ModelObject* self) {
  if (self->handle != nullptr) veq_model_destroy(self->handle);
  self->handle = nullptr;
}

void model_dealloc(PyObject* self) { dealloc_object<ModelObject>(self, &model_release); }

constexpr const char* kPathNames[] = {"path"};
constexpr const char* kDownloadNames[] = {"model_id", "download_dir"};
constexpr const char* kSampleRateNames[] = {"sample_rate"};

// The model is loaded before the Python object is made, so a bad path or file fails without
// leaving a half-built object. A static method gets no self, hence the unnamed first parameter.
PyObject* model_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Model.from_file()", kPathNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    std::string path;
    if (!to_path(bound[0], "path", &path)) return nullptr;
    sdk::Outcome<VeqModel*> created = sdk::model_create_from_file(path);
    if (!created.ok()) return raise_failure(created);
    PyTypeObject* type = g_model_type.get_or_panic();
    auto* self = type != nullptr ? alloc_object<ModelObject>(type) : nullptr;
    // One test covers a missing type and a failed allocation. No object owns the loaded model yet,
    // so it must be destroyed here or it would leak.
    if (self == nullptr) {
      veq_model_destroy(created.value());
      return nullptr;
    }
    self->handle = created.value();
    // Placement new constructs the flag in the object's storage. It has to happen before the
    // object is returned, since the getters acquire the flag before they read the handle.
    new (&self->borrow) BorrowFlag(0);
    return reinterpret_cast<PyObject*>(self);
  });
}

// Stops at the first failure. When only download_dir is bad, model_id has already been written, so
// callers must ignore both strings on false.
bool convert_download_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Params& params,
                           std::string* model_id, std::string* dir) {
  PyObject* bound[2];
  return bind_fastcall(params, args, nargs, kwnames, bound) && to_str(bound[0], "model_id", model_id) &&
         to_path(bound[1], "download_dir", dir);
}

PyObject* model_download(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Model.download()", kDownloadNames, 2, 2};
    std::string model_id;
    std::string dir;
    if (!convert_download_args(args, nargs, kwnames, params, &model_id, &dir)) return nullptr;
    // The result is created inside the block that runs without the interpreter lock but is read
    // after it, so it needs storage that outlives the block and can start empty.
    std::optional<sdk::Outcome<std::string>> path;
    {
      // The transfer can take long; other threads run meanwhile.
      GilReleased released;
      path.emplace(sdk::download_model(model_id, dir));
    }
    if (!path->ok()) return raise_failure(*path);
    return from_path(path->value());
  });
}

PyObject* model_download_async(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Model.download_async()", kDownloadNames, 2, 2};
    std::string model_id;
    std::string dir;
    if (!convert_download_args(args, nargs, kwnames, params, &model_id, &dir)) return nullptr;
    using Download = sdk::Outcome<std::string>;
    // Cancelling the future stops the transfer, so that its thread does not hold up interpreter exit.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The strings are moved into the worker callable and the flag is shared by both callables,
    // because they may still run after this function has returned; locals captured by reference
    // would dangle.
    auto op = std::make_shared<BlockingOperation<Download>>(
        [model_id = std::move(model_id), dir = std::move(dir), cancelled]() {
          return sdk::download_model(model_id, dir, cancelled.get());
        },
        [cancelled] { cancelled->store(true); });
    // There are two layers of result. The outer Outcome tells whether the job itself ran to its
    // end, the inner one whether the download succeeded; the path is read only when both are ok.
    return to_awaitable<Download>(std::move(op), [](sdk::Outcome<Download>&& job) -> PyObject* {
      if (!job.ok() && job.error().is_panic()) {
        // The blocking job ended without a result.
        PyErr_Format(PyExc_RuntimeError, "Task error: %s", job.error().panic().message.c_str());
        return nullptr;
      }
      if (!job.ok()) return raise_operation_failure(job);
      Download& path = job.value();
      if (!path.ok()) return raise_failure(path);
      return from_path(path.value());
    });
  });
}

PyObject* model_get_id(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_model_type, borrow, BorrowKind::Shared)) return nullptr;
    // The borrow lasts until the lambda returns, so it covers this read of the handle. The id
    // becomes a Python str by length; bytes that are not valid UTF-8 make that step fail with an
    // error set.
    const std::string id = sdk::model_get_id(reinterpret_cast<ModelObject*>(self)->handle);
    return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
  });
}

PyObject* model_get_optimal_sample_rate(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_model_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Outcome<uint32_t> rate = sdk::model_get_optimal_sample_rate(reinterpret_cast<ModelObject*>(self)->handle);
    if (!rate.ok()) return raise_failure(rate);
    return PyLong_FromUnsignedLong(rate.value());
  });
}

PyObject* model_get_optimal_block_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Model.get_optimal_block_size()", kSampleRateNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    // The order decides which error the caller sees: a wrong argument list comes first, then a
    // conflicting borrow, then a sample_rate that cannot be converted.
    Borrow borrow;
    if (!receive_self(self, g_model_type, borrow, BorrowKind::Shared)) return nullptr;
    uint32_t sample_rate = 0;
    if (!to_u32(bound[0], "sample_rate", &sample_rate)) return nullptr;
    sdk::Outcome<size_t> block =
        sdk::model_get_optimal_block_size(reinterpret_cast<ModelObject*>(self)->handle, sample_rate);
    if (!block.ok()) return raise_failure(block);
    return PyLong_FromSize_t(block.value());
  });
}

constexpr char kModelDoc[] =
    "A loaded model: the network and metadata of one .veqmodel file.\n\n"
    "Processors, VADs and analyzers are built from a Model; they keep the loaded model alive on\n"
    "their own, so a Model may be released before them.\n\n"
    "Example:\n"
    "    model = veq_sdk.Model.from_file(\"sefra-l-16khz.veqmodel\")\n"
    "    config = veq_sdk.ProcessorConfig.optimal(model)\n"
    "    processor = veq_sdk.Processor(model, config)";

// The flags must agree with each function's signature, because Python picks the calling convention
// from them and the casts hide a mismatch from the compiler. Python takes the text before the `--`
// line as the signature. The all-null entry ends the table.
PyMethodDef kModelMethods[] = {
    {"from_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&model_from_file)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_file(path)\n--\n\n"
     "Loads a model from a .veqmodel file.\n\n"
     "Several models may be loaded at the same time. `path` may be a str or a path object\n"
     "(os.PathLike)."},
    {"download", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&model_download)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "download(model_id, download_dir)\n--\n\n"
     "Downloads a model by id into `download_dir` and returns the full path of the model file.\n\n"
     "The model manifest is consulted, and the model must exist in a version compatible with this\n"
     "library. An existing file whose checksum matches is not downloaded again; one whose checksum\n"
     "differs is replaced. The call blocks on network input and output (other threads run\n"
     "meanwhile); a server that sends fewer than 1 KiB a second for 30 s fails the download."},
    {"download_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&model_download_async)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "download_async(model_id, download_dir)\n--\n\n"
     "Returns an awaitable that downloads a model by id into `download_dir` and resolves to the full\n"
     "path of the model file.\n\n"
     "The model manifest is consulted, and the model must exist in a version compatible with this\n"
     "library. An existing file whose checksum matches is not downloaded again; one whose checksum\n"
     "differs is replaced."},
    {"get_id", &model_get_id, METH_NOARGS, "get_id($self)\n--\n\nReturns the model's id."},
    {"get_optimal_sample_rate", &model_get_optimal_sample_rate, METH_NOARGS,
     "get_optimal_sample_rate($self)\n--\n\n"
     "Returns the model's native sample rate in Hz.\n\n"
     "A model enhances audio only up to half of this rate."},
    {"get_optimal_block_size", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&model_get_optimal_block_size)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_optimal_block_size($self, sample_rate)\n--\n\n"
     "Returns the block size, in frames, that gives the lowest latency at `sample_rate`.\n\n"
     "Any other block size adds buffering latency. The optimal size scales with the sample rate:\n"
     "10 ms are 480 samples at 48 kHz and 160 samples at 16 kHz."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_model_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kModelDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&model_dealloc)},
      {Py_tp_methods, kModelMethods},
      {0, nullptr},
  };
  return make_heap_type("Model", sizeof(ModelObject), 0, slots);
}

}  // namespace

LazyType g_model_type("Model", &create_model_type, &model_flag);

// No type or null check is made: the caller must pass a Model object. That object keeps ownership,
// so the caller must not destroy the handle or use it after the object is gone.
VeqModel* model_handle(PyObject* model) { return reinterpret_cast<ModelObject*>(model)->handle; }

}  // namespace veqpy
