/*
 * Implements tensors of up to four dimensions over owned, arena or borrowed float storage. Shapes
 * and strides are kept as four right-aligned entries, with unused leading extents set to 1, so
 * loops can treat every tensor as four-dimensional. Constructors that take only a shape derive
 * row-major strides from it, while views keep the parent's strides and move the data pointer.
 * Borrowed tensors and views do not keep their storage alive, so it must outlive them.
 */
#include "murel/tensor.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "murel/arena.h"
#include "murel/checked.h"
#include "murel/ops.h"

namespace murel {

// Leaves kind and pointers as they are, so it must run only once per allocation.
void Allocation::free_storage() {
  switch (kind) {
    case AllocationKind::Owned:
      if (owned_len != 0) std::free(owned);
      break;
    case AllocationKind::Stack:
      stack->free(index);
      break;
    case AllocationKind::Heap:
      heap->free(index);
      break;
    case AllocationKind::Borrowed:
      break;
  }
}

// Shape [1, 2, 3, 4] gives strides [24, 12, 4, 1].
void row_major_strides(const uint64_t shape[4], uint64_t strides[4]) {
  strides[3] = 1;
  strides[2] = shape[3];
  strides[1] = shape[2] * shape[3];
  strides[0] = shape[1] * shape[2] * shape[3];
}

// For shape [4, 8] with strides [8, 1], ranges 1..3 and 2..6 give extents [2, 4], first = 8 + 2 =
// 10, last = 1*8 + 3*1 = 11 and end = 22, one past row 2, column 5.
Result<ViewBounds> view_bounds(std::span<const Range> ranges, uint64_t ndim, const uint64_t* shape,
                               const uint64_t* strides) {
  if (ranges.size() != ndim || ndim < 1 || ndim > 4) {
    return Error::make(ErrorKind::SliceRange, "view of %zu ranges over a tensor of %llu dimensions",
                       ranges.size(), static_cast<unsigned long long>(ndim));
  }
  ViewBounds vb{{1, 1, 1, 1}, 0, 0};
  uint64_t last = 0;
  for (uint64_t i = 0; i < ndim; ++i) {
    const int64_t n = static_cast<int64_t>(shape[i]);
    // In an extent of 10, -3 becomes 7 and kOpenEnd becomes 10. The open end is tested first so
    // that it is never taken for an index counted from the end.
    auto norm = [n](int64_t v) { return v == kOpenEnd ? n : (v < 0 ? n + v : v); };
    const int64_t start = norm(ranges[i].start);
    const int64_t end = norm(ranges[i].end);
    // Every bound must lie inside the extent; the span check alone lets a bad dimension hide.
    if (start < 0 || end < start || end > n) {
      return Error::make(ErrorKind::SliceRange, "range %lld..%lld out of bounds for dimension %llu of size %lld",
                         static_cast<long long>(ranges[i].start), static_cast<long long>(ranges[i].end),
                         static_cast<unsigned long long>(i), static_cast<long long>(n));
    }
    const uint64_t size = static_cast<uint64_t>(end - start);
    vb.shape[4 - ndim + i] = size;
    vb.first += static_cast<uint64_t>(start) * strides[i];
    if (size > 0) last += (size - 1) * strides[i];
  }
  vb.end = vb.first + last + 1;
  return vb;
}

Tensor Tensor::borrowed(float* data, uint64_t len, uint64_t ndim, const uint64_t shape[4],
                        const uint64_t strides[4]) {
  Tensor t;
  t.data_ = data;
  t.len_ = len;
  t.ndim_ = ndim;
  std::memcpy(t.shape_, shape, sizeof t.shape_);
  std::memcpy(t.strides_, strides, sizeof t.strides_);
  return t;
}

static void right_align(std::span<const uint64_t> shape, uint64_t out[4]) {
  out[0] = out[1] = out[2] = out[3] = 1;
  const size_t n = shape.size() > 4 ? 4 : shape.size();
  // Shape [5, 7] becomes [1, 1, 5, 7]. Of a shape longer than four only the last four extents are
  // kept.
  for (size_t i = 0; i < n; ++i) out[4 - n + i] = shape[shape.size() - n + i];
}

Tensor Tensor::borrowed(float* data, std::span<const uint64_t> shape) {
  return with_allocation(Allocation{}, data, shape);
}

Tensor Tensor::with_allocation(Allocation alloc, float* data, std::span<const uint64_t> shape) {
  Tensor t;
  t.alloc_ = alloc;
  t.data_ = data;
  // An empty shape becomes one dimension of extent 1, that is a single element.
  t.ndim_ = shape.empty() ? 1 : (shape.size() > 4 ? 4 : shape.size());
  right_align(shape, t.shape_);
  row_major_strides(t.shape_, t.strides_);
  t.len_ = t.numel();
  return t;
}

// Only the used dimensions are compared, but extents of 1 count too: shape [1, 4] with strides [8,
// 1] is not contiguous.
bool Tensor::is_contiguous() const {
  uint64_t rm[4];
  row_major_strides(shape_, rm);
  for (uint64_t i = 4 - ndim_; i < 4; ++i) {
    if (strides_[i] != rm[i]) return false;
  }
  return true;
}

Result<Tensor> Tensor::view(std::span<const Range> ranges) const {
  // Offsets are applied to a float pointer, so on 16-bit elements each step would move twice too
  // far.
  if (!is_f32()) {
    return Error::make(ErrorKind::Invalid, "a view of %s weights (only float32 tensors have element views)",
                       element_type_name(type_));
  }
  MUREL_ASSIGN(ViewBounds vb, view_bounds(ranges, ndim_, shape_ + 4 - ndim_, strides_ + 4 - ndim_));
  if (vb.first > vb.end || vb.end > len_) {
    return Error::make(ErrorKind::SliceRange, "view span %llu..%llu outside the tensor's %llu elements",
                       static_cast<unsigned long long>(vb.first), static_cast<unsigned long long>(vb.end),
                       static_cast<unsigned long long>(len_));
  }
  // The new length runs from the first to the last addressed element, gaps included: 12 in the
  // example at view_bounds, for 8 elements.
  return borrowed(data_ + vb.first, vb.end - vb.first, ndim_, vb.shape, strides_);
}

Tensor Tensor::borrowed_narrow(ElementType type, const void* data, uint64_t bytes, uint64_t ndim,
                               const uint64_t shape[4], const uint64_t strides[4]) {
  // The mapping is read-only; borrowed weight views are never written.
  Tensor t = borrowed(static_cast<float*>(const_cast<void*>(data)), bytes / 4, ndim, shape, strides);
  // The length was set in 4-byte units, so 1000 bytes give 250 whatever the element type; it is
  // not the element count of a narrow tensor.
  t.type_ = type;
  return t;
}

Tensor Tensor::borrow() const {
  Tensor t = borrowed(data_, len_, ndim_, shape_, strides_);
  // borrowed() does not take a type, so it has to be carried over here.
  t.type_ = type_;
  return t;
}

Result<Tensor> Tensor::to_owned() const {
  if (!is_f32()) return Error::make(ErrorKind::Invalid, "a copy of %s weights", element_type_name(type_));
  // The product is checked step by step and limited so that the byte count below cannot overflow.
  uint64_t n = 0;
  if (!checked_mul(shape_[0], shape_[1], &n) || !checked_mul(n, shape_[2], &n) ||
      !checked_mul(n, shape_[3], &n) || n > (uint64_t{INT64_MAX} / sizeof(float))) {
    return Error::make(ErrorKind::CapacityOverflow, "capacity overflow");
  }
  Allocation a;
  a.kind = AllocationKind::Owned;
  float* buf = nullptr;
  // An empty tensor keeps a null buffer and length 0, which free_storage() skips.
  if (n != 0) {
    buf = static_cast<float*>(std::calloc(n, sizeof(float)));
    if (buf == nullptr) {
      return Error::make(ErrorKind::OutOfMemory, "out of memory allocating %llu bytes",
                         static_cast<unsigned long long>(n * sizeof(float)));
    }
  }
  a.owned = buf;
  a.owned_len = n;
  // The copy gets row-major strides, so a strided view comes out contiguous.
  Tensor t = with_allocation(a, buf, shape());
  MUREL_TRY(copy_from(t, *this));
  return t;
}

// Checks nothing and leaves data, allocation and type alone; the caller must pass four
// right-aligned entries that stay inside len.
void Tensor::set_layout(uint64_t ndim, const uint64_t shape[4], const uint64_t strides[4], uint64_t len) {
  ndim_ = ndim;
  std::memcpy(shape_, shape, sizeof shape_);
  std::memcpy(strides_, strides, sizeof strides_);
  len_ = len;
}

const char* element_type_name(ElementType t) {
  switch (t) {
    case ElementType::F32: return "float32";
    case ElementType::Bf16: return "bf16";
    case ElementType::Q8: return "8-bit block";
  }
  return "unknown";
}

}  // namespace murel
