// f32 tensor of 1 to 4 dimensions with the ownership of its storage. A weight matrix borrowed
// from a model file may hold a narrower element type (murel/element_type.h); it is read only by the
// matrix products that know its layout, and every other operation refuses it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "murel/element_type.h"
#include "murel/status.h"

namespace murel {

class StackArena;
class HeapArena;

enum class AllocationKind : uint8_t { Owned, Stack, Heap, Borrowed };

// The storage a tensor owns, if any. Released exactly once, by its tensor.
struct Allocation {
  AllocationKind kind = AllocationKind::Borrowed;
  float* owned = nullptr;       // Owned: process-heap buffer
  uint64_t owned_len = 0;       // Owned: elements in that buffer
  StackArena* stack = nullptr;  // Stack: the arena's bookkeeping
  HeapArena* heap = nullptr;    // Heap: the arena's bookkeeping
  uint8_t index = 0;            // Stack slot or heap block

  // Frees by kind and leaves a borrowed allocation. Inline, as most tensors that a layer step
  // drops are borrowed views with nothing to free.
  void release() {
    if (kind != AllocationKind::Borrowed) free_storage();
    *this = Allocation{};
  }

 private:
  void free_storage();
};

// Open-end marker of a view range: the dimension's extent.
inline constexpr int64_t kOpenEnd = INT64_MAX;

struct Range {
  int64_t start;
  int64_t end;
};
inline constexpr Range kAll{0, kOpenEnd};

struct ViewBounds {
  uint64_t shape[4];  // right-aligned, leading 1s
  uint64_t first;
  uint64_t end;
};

// Sub-range arithmetic over the parent's used dimensions (shape/strides hold ndim entries).
// Every normalised bound must lie in 0..extent with start <= end, else SliceRange.
Result<ViewBounds> view_bounds(std::span<const Range> ranges, uint64_t ndim, const uint64_t* shape,
                               const uint64_t* strides);

// Row-major strides of a right-aligned 4-entry shape.
void row_major_strides(const uint64_t shape[4], uint64_t strides[4]);

class Tensor {
 public:
  // An empty borrowed tensor of shape [0].
  // Construction, moves and release are inline: every layer step moves and drops several
  // tensors, most of them borrowed views with nothing to free.
  Tensor() = default;
  ~Tensor() { release(); }
  Tensor(Tensor&& other) noexcept
      : alloc_(other.alloc_), data_(other.data_), len_(other.len_), ndim_(other.ndim_), type_(other.type_) {
    copy_layout(other);
    other.alloc_ = Allocation{};
    other.data_ = nullptr;
    other.len_ = 0;
  }
  Tensor& operator=(Tensor&& other) noexcept {
    if (this != &other) {
      release();
      alloc_ = other.alloc_;
      data_ = other.data_;
      len_ = other.len_;
      ndim_ = other.ndim_;
      type_ = other.type_;
      copy_layout(other);
      other.alloc_ = Allocation{};
      other.data_ = nullptr;
      other.len_ = 0;
    }
    return *this;
  }
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // A view over memory this tensor does not own; shape and strides are right-aligned 4-entry arrays.
  static Tensor borrowed(float* data, uint64_t len, uint64_t ndim, const uint64_t shape[4],
                         const uint64_t strides[4]);
  // A contiguous view with row-major strides; shape lists the used extents, outermost first.
  static Tensor borrowed(float* data, std::span<const uint64_t> shape);
  // A weight view of a narrow element type: data is its first byte, len its byte length / 4, shape
  // and strides the logical row-major ones of its elements.
  static Tensor borrowed_narrow(ElementType type, const void* data, uint64_t bytes, uint64_t ndim,
                                const uint64_t shape[4], const uint64_t strides[4]);
  static Tensor borrowed(float* data, std::initializer_list<uint64_t> shape) {
    return borrowed(data, std::span<const uint64_t>(shape.begin(), shape.size()));
  }
  // Used by the arenas: a tensor that owns the given allocation, row-major over shape.
  static Tensor with_allocation(Allocation alloc, float* data, std::span<const uint64_t> shape);

  float* data() const { return data_; }
  uint64_t len() const { return len_; }
  uint64_t ndim() const { return ndim_; }
  // The ndim used entries, outermost first.
  std::span<const uint64_t> shape() const { return {shape_ + 4 - ndim_, ndim_}; }
  std::span<const uint64_t> strides() const { return {strides_ + 4 - ndim_, ndim_}; }
  // All four right-aligned entries.
  const uint64_t* shape4() const { return shape_; }
  const uint64_t* strides4() const { return strides_; }
  uint64_t* mutable_shape4() { return shape_; }
  uint64_t* mutable_strides4() { return strides_; }
  // Extent of used dimension i (0 = outermost used); negative counts from the innermost.
  uint64_t dim(int i) const { return i < 0 ? shape_[4 + i] : shape_[4 - ndim_ + i]; }
  // Product of the four extents.
  uint64_t numel() const { return shape_[0] * shape_[1] * shape_[2] * shape_[3]; }
  AllocationKind kind() const { return alloc_.kind; }
  ElementType element_type() const { return type_; }
  bool is_f32() const { return type_ == ElementType::F32; }
  const Allocation& allocation() const { return alloc_; }

  bool is_contiguous() const;
  // Borrowed view of a sub-range; the parent must outlive it.
  Result<Tensor> view(std::span<const Range> ranges) const;
  Result<Tensor> view(std::initializer_list<Range> ranges) const {
    return view(std::span<const Range>(ranges.begin(), ranges.size()));
  }
  // A borrowed view of the whole tensor (same shape, strides and span).
  Tensor borrow() const;
  // New owned contiguous copy on the process heap.
  Result<Tensor> to_owned() const;

  // Sets ndim, shape and strides in place (no storage change). Used by the shape operations.
  void set_layout(uint64_t ndim, const uint64_t shape[4], const uint64_t strides[4], uint64_t len);

  // Releases the storage by its kind and leaves an empty borrowed tensor.
  void release() {
    alloc_.release();
    data_ = nullptr;
    len_ = 0;
    ndim_ = 1;
    type_ = ElementType::F32;
    shape_[0] = shape_[1] = shape_[2] = 1;
    shape_[3] = 0;
    strides_[0] = strides_[1] = strides_[2] = 0;
    strides_[3] = 1;
  }

 private:
  void copy_layout(const Tensor& o) {
    for (int i = 0; i < 4; ++i) {
      shape_[i] = o.shape_[i];
      strides_[i] = o.strides_[i];
    }
  }

  Allocation alloc_;
  float* data_ = nullptr;
  uint64_t len_ = 0;
  uint64_t ndim_ = 1;
  ElementType type_ = ElementType::F32;
  uint64_t shape_[4] = {1, 1, 1, 0};
  uint64_t strides_[4] = {0, 0, 0, 1};
};

}  // namespace murel
