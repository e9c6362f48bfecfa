#include "runner/loaded_model.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "veqmodel/container.h"

namespace runner {

namespace {
// The reader refuses an unaligned start before looking at the length, so an empty file is
// handed over at an aligned address and fails as malformed, not as misaligned.
alignas(64) const uint8_t kEmptyFile[64] = {};

// Every runner reserves the three arenas the file asks for. Real networks need a few MiB each; a
// size past the limit is a broken or hostile file, refused before any runner reserves it.
const char* oversized_arena(const veqmodel::ModelSection& s) {
  if (s.bump_arena_size > kMaxArenaBytes) return "bump arena size exceeds the 1 GiB limit";
  if (s.stack_arena_size > kMaxArenaBytes) return "stack arena size exceeds the 1 GiB limit";
  if (s.heap_arena_size > kMaxArenaBytes) return "heap arena size exceeds the 1 GiB limit";
  return nullptr;
}
}  // namespace

struct ModelLoader {
  static LoadResult open(const std::string& path) {
    LoadResult r;
    auto io_error = [&](int err) {
      r.error = std::make_unique<ModelLoadError>(IoError{path, err});
      return std::move(r);
    };
    // Not blocking: opening a FIFO would otherwise wait for a writer for good. Anything but a regular
    // file is refused below, before any read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return io_error(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return io_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    auto view = std::make_unique<FileView>();
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > static_cast<uint64_t>(INTPTR_MAX)) {
      ::close(fd);
      return io_error(EFBIG);
    }
    if (size > 0) {
      void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return io_error(err);
      }
      view->map_ = m;
    }
    view->size_ = size;
    view->fd_ = fd;
    return load_model_bytes(std::move(view));
  }
};

FileView::~FileView() {
  if (map_ != nullptr) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<FileView> FileView::borrow(const uint8_t* data, uint64_t size) {
  auto view = std::make_unique<FileView>();
  if (size > 0) view->borrowed_ = data;
  view->size_ = size;
  return view;
}

const uint8_t* FileView::data() const {
  if (borrowed_ != nullptr) return borrowed_;
  return map_ != nullptr ? static_cast<const uint8_t*>(map_) : kEmptyFile;
}

LoadResult load_model_file(const std::string& path) { return ModelLoader::open(path); }

LoadResult load_model_memory(const uint8_t* data, uint64_t size) { return load_model_bytes(FileView::borrow(data, size)); }

LoadResult load_model_bytes(std::unique_ptr<FileView> view) {
  LoadResult r;
  auto decoded = veqmodel::decode_model_container(view->data(), view->size());
  if (!decoded.ok()) {
    r.error = std::make_unique<ModelLoadError>(decoded.error());
    return r;
  }
  if (const char* arena = oversized_arena(decoded.value())) {
    r.error = std::make_unique<ModelLoadError>(
        veqmodel::ModelContainerError::from(veqmodel::SectionDecodeError::with_message(arena)));
    return r;
  }
  r.model = std::make_shared<LoadedModel>(std::move(view), std::move(decoded).value());
  return r;
}

LoadedModel::LoadedModel(std::unique_ptr<FileView> view, veqmodel::ModelSection&& section)
    : view_(std::move(view)), section_(std::make_unique<const veqmodel::ModelSection>(std::move(section))) {}

LoadedModel::~LoadedModel() = default;

const veqmodel::ModelMetadata& LoadedModel::metadata() const { return section_->metadata; }
const std::string& LoadedModel::id() const { return section_->id; }

ModelRate model_rate(const veqmodel::ModelMetadata& metadata) {
  return std::visit(
      [](const auto& m) -> ModelRate {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, veqmodel::FixedRateEnhancementMetadata>) {
          return {48000, 480};
        } else {
          return {m.stft.sample_rate, m.stft.hop_size};
        }
      },
      metadata.value);
}

}  // namespace runner
