// A model file mapped read-only and decoded, shared by the model handle and every processing
// object built from it; the mapping lives until the last holder is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "veqmodel/container_format.h"
#include "veqmodel/metadata.h"

namespace veqmodel {
struct ModelSection;
}

namespace runner {

// A read-only view of a whole file; owns the mapping and a file descriptor of its own. A view over
// borrowed bytes (a model built into the binary) owns neither.
class FileView {
 public:
  FileView() = default;
  // `data` must stay readable, unchanged, for as long as any holder of the model lives.
  static std::unique_ptr<FileView> borrow(const uint8_t* data, uint64_t size);
  ~FileView();
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // The view's bytes; an empty file gives a 64-byte-aligned empty span.
  const uint8_t* data() const;
  uint64_t size() const { return size_; }

 private:
  friend struct ModelLoader;
  void* map_ = nullptr;
  const uint8_t* borrowed_ = nullptr;
  uint64_t size_ = 0;
  int fd_ = -1;
};

// The decoded section (its tensors, through the records) is held behind a pointer so that what
// only passes a loaded model on does not compile against the records.
class LoadedModel {
 public:
  LoadedModel(std::unique_ptr<FileView> view, veqmodel::ModelSection&& section);
  ~LoadedModel();
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  const FileView& view() const { return *view_; }
  const veqmodel::ModelSection& section() const { return *section_; }
  const veqmodel::ModelMetadata& metadata() const;
  const std::string& id() const;

 private:
  // Declared after the view, so released first (releasing it never touches the weight region).
  std::unique_ptr<FileView> view_;
  std::unique_ptr<const veqmodel::ModelSection> section_;
};

struct IoError {
  std::string path;
  int os_error = 0;
};

// Opening a model file fails with the container's error or an I/O error.
using ModelLoadError = std::variant<veqmodel::ModelContainerError, IoError>;

struct LoadResult {
  std::shared_ptr<const LoadedModel> model;
  std::unique_ptr<ModelLoadError> error;
};

// Largest arena (bump, stack or heap) a model file may ask for; a larger one fails the load as a
// malformed container.
inline constexpr uint64_t kMaxArenaBytes = uint64_t{1} << 30;

// Maps `path` read-only and decodes it. The file is never written.
LoadResult load_model_file(const std::string& path);
// Decodes bytes that outlive the model (static data); nothing is copied.
LoadResult load_model_memory(const uint8_t* data, uint64_t size);
// Decodes an opened view; the model takes the view over.
LoadResult load_model_bytes(std::unique_ptr<FileView> view);

// The model kind's STFT rate and hop (48000 Hz and 480 for the fixed-rate kind).
struct ModelRate {
  uint32_t sample_rate;
  uint64_t hop_size;
};
ModelRate model_rate(const veqmodel::ModelMetadata& metadata);

}  // namespace runner
