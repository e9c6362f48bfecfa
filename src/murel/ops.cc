/*
 * Checks, copies and relabels tensors of up to four dimensions, mostly through four-entry shapes
 * and strides whose unused leading extents are 1. The operations that move data compare shapes or
 * element counts, make sure the storage covers what they will address, and then take a direct
 * route for contiguous layouts or gather through strides. Allocating forms obtain the result from
 * an arena and pass it to a copying form. The operations at the end move no data: they give the
 * same storage a new shape with row-major strides.
 */
#include "murel/ops.h"

#include <cstring>

#include "murel/checked.h"

namespace murel {

// Strides are unsigned, so the element with the highest index in each dimension lies furthest, and
// the span is its offset plus one. Shape [2, 3] with strides [4, 1] gives 1 * 4 + 2 * 1 + 1 = 7,
// though it has six elements.
uint64_t addressed_span(const Tensor& t) {
  const uint64_t* s = t.shape4();
  const uint64_t* st = t.strides4();
  uint64_t last = 0;
  for (int i = 0; i < 4; ++i) {
    // A zero extent leaves nothing to address; returning here also keeps s[i] - 1 from wrapping
    // around.
    if (s[i] == 0) return 0;
    last += (s[i] - 1) * st[i];
  }
  return last + 1;
}

Status check_span(const Tensor& t, const char* what) {
  // Only the matrix products that know a narrow layout read one; they check it themselves.
  if (!t.is_f32()) {
    return Error::make(ErrorKind::Invalid, "%s holds %s values; only GRU, linear, grouped-linear and dense "
                       "convolution weight matrices may be narrower than float32", what,
                       element_type_name(t.element_type()));
  }
  const uint64_t span = addressed_span(t);
  // An empty tensor has span 0 and passes whatever its storage length.
  if (span > t.len()) {
    return Error::make(ErrorKind::SliceRange, "%s addresses %llu elements but holds %llu", what,
                       static_cast<unsigned long long>(span), static_cast<unsigned long long>(t.len()));
  }
  return Status::Ok();
}

// Compares element counts, not shapes: values are paired in index order, so a [2, 3] source can
// fill a destination of 6.
Status copy_from(Tensor& dst, const Tensor& src) {
  const uint64_t n = dst.numel();
  if (src.numel() != n) {
    return Error::make(ErrorKind::Shape, "copy of %llu elements into a tensor of %llu elements",
                       static_cast<unsigned long long>(src.numel()), static_cast<unsigned long long>(n));
  }
  if (n == 0) return Status::Ok();
  MUREL_TRY(check_span(dst, "copy destination"));
  MUREL_TRY(check_span(src, "copy source"));
  const bool dc = dst.is_contiguous();
  const bool sc = src.is_contiguous();
  float* d = dst.data();
  const float* s = src.data();
  if (dc && sc) {
    // memmove, unlike memcpy, allows the two ranges to overlap.
    std::memmove(d, s, n * sizeof(float));
  } else if (dc) {
    uint64_t k = 0;
    for_each_offset(src, [&](uint64_t o) { d[k++] = s[o]; });
  } else if (sc) {
    uint64_t k = 0;
    for_each_offset(dst, [&](uint64_t o) { d[o] = s[k++]; });
  } else {
    // Walk both index spaces side by side: gather src's offsets in order while walking dst.
    const uint64_t* ss = src.shape4();
    const uint64_t* sst = src.strides4();
    uint64_t idx[4] = {0, 0, 0, 0};
    for_each_offset(dst, [&](uint64_t o) {
      d[o] = s[idx[0] * sst[0] + idx[1] * sst[1] + idx[2] * sst[2] + idx[3] * sst[3]];
      // Advances idx like an odometer, last dimension first. For a [2, 3] source, the step after
      // {0, 0, 0, 2} wraps the last index to 0 and carries, giving {0, 0, 1, 0}. The two shapes
      // may differ, so the destination's own indices could not be used.
      for (int i = 3; i >= 0; --i) {
        if (++idx[i] < ss[i]) break;
        idx[i] = 0;
      }
    });
  }
  return Status::Ok();
}

Result<Tensor> stack_copy(Arena& arena, const Tensor& src) {
  MUREL_ASSIGN(Tensor t, arena.stack.alloc(src.shape()));
  MUREL_TRY(copy_from(t, src));
  return t;
}

// Result dimension k is source dimension perm[k]: a [2, 3, 4] source with perm {2, 0, 1} needs a
// [4, 2, 3] destination. Common orders of a contiguous source have their own loops; the rest go
// through the strided gather at the end.
Status permute_copy(const Tensor& src, Tensor& dst, const uint64_t* perm, uint64_t n) {
  if (n < 1 || n > 4) {
    return Error::make(ErrorKind::Internal, "internal error: entered unreachable code: ndim must be between 1 and 4");
  }
  const auto sshape = src.shape();
  for (uint64_t k = 0; k < n; ++k) {
    // perm indexes the source's shape and strides below, so its range is settled first.
    if (perm[k] >= n) return Error::make(ErrorKind::Shape, "permutation index %llu out of bounds", static_cast<unsigned long long>(perm[k]));
  }
  // dst must be contiguous with the permuted shape.
  if (!dst.is_contiguous() || dst.ndim() != n) return Error::make(ErrorKind::Shape, "permute destination is not of the permuted shape");
  for (uint64_t k = 0; k < n; ++k) {
    if (dst.shape()[k] != sshape[perm[k]]) return Error::make(ErrorKind::Shape, "permute destination is not of the permuted shape");
  }
  const uint64_t total = dst.numel();
  if (total == 0) return Status::Ok();
  // The destination is contiguous, so its element count is also the span it needs.
  if (dst.len() < total) return Error::make(ErrorKind::SliceRange, "permute destination too short");
  MUREL_TRY(check_span(src, "permute source"));
  const float* s = src.data();
  float* d = dst.data();
  // These loops read the source in storage order through *s++ and compute where each value lands,
  // which holds only for a contiguous source.
  if (src.is_contiguous()) {
    // Swaps the last two dimensions. With A = 1, B = 2 and C = 3, the value at b = 1, c = 0 is
    // read fourth and lands at 0 * 2 + 1 = 1.
    if (n == 3 && perm[0] == 0 && perm[1] == 2 && perm[2] == 1) {
      const uint64_t A = sshape[0], B = sshape[1], C = sshape[2];
      for (uint64_t a = 0; a < A; ++a)
        for (uint64_t b = 0; b < B; ++b)
          for (uint64_t c = 0; c < C; ++c) d[a * C * B + c * B + b] = *s++;
      return Status::Ok();
    }
    // The leading dimension stays in place in these cases; an order not listed here falls through
    // to the general rule.
    if (n == 4 && perm[0] == 0) {
      const uint64_t A = sshape[0], B = sshape[1], C = sshape[2], D = sshape[3];
      if (perm[1] == 1 && perm[2] == 3 && perm[3] == 2) {  // [A,B,D,C]
        for (uint64_t a = 0; a < A; ++a)
          for (uint64_t b = 0; b < B; ++b)
            for (uint64_t c = 0; c < C; ++c)
              for (uint64_t e = 0; e < D; ++e) d[((a * B + b) * D + e) * C + c] = *s++;
        return Status::Ok();
      }
      if (perm[1] == 2 && perm[2] == 3 && perm[3] == 1) {  // [A,C,D,B]
        for (uint64_t a = 0; a < A; ++a)
          for (uint64_t b = 0; b < B; ++b)
            for (uint64_t c = 0; c < C; ++c)
              for (uint64_t e = 0; e < D; ++e) d[((a * C + c) * D + e) * B + b] = *s++;
        return Status::Ok();
      }
      if (perm[1] == 3 && perm[2] == 1 && perm[3] == 2) {  // [A,D,B,C]
        for (uint64_t a = 0; a < A; ++a)
          for (uint64_t b = 0; b < B; ++b)
            for (uint64_t c = 0; c < C; ++c)
              for (uint64_t e = 0; e < D; ++e) d[((a * D + e) * B + b) * C + c] = *s++;
        return Status::Ok();
      }
    }
  }
  // General rule: dst written sequentially, src gathered through its strides.
  const auto sst = src.strides();
  uint64_t pst[4] = {0, 0, 0, 0};  // source stride for each result dim, right-aligned
  // For a contiguous [2, 3, 4] source, strides {12, 4, 1} and perm {0, 2, 1} give pst {0, 12, 1,
  // 4}. The unused leading entry stays 0, and its extent of 1 means it is never stepped.
  for (uint64_t k = 0; k < n; ++k) pst[4 - n + k] = sst[perm[k]];
  const uint64_t* ds = dst.shape4();
  uint64_t k = 0;
  for (uint64_t i0 = 0; i0 < ds[0]; ++i0)
    for (uint64_t i1 = 0; i1 < ds[1]; ++i1)
      for (uint64_t i2 = 0; i2 < ds[2]; ++i2)
        for (uint64_t i3 = 0; i3 < ds[3]; ++i3)
          d[k++] = s[i0 * pst[0] + i1 * pst[1] + i2 * pst[2] + i3 * pst[3]];
  return Status::Ok();
}

namespace {

// Takes the allocation's Result unopened, so the stack and heap forms share one path for a failed
// allocation.
Result<Tensor> permute_into(Result<Tensor> out, const Tensor& src, const std::array<uint64_t, 4>& perm) {
  if (!out.ok()) return out.error();
  MUREL_TRY(permute_copy(src.borrow(), out.value(), perm.data(), 4));
  return std::move(out).value();
}

// Runs before allocation because the result's shape comes from it. Each index is tested before it
// is used to pick a source extent.
Status check_permute(const Tensor& src, const std::array<uint64_t, 4>& perm, uint64_t shape[4]) {
  if (src.ndim() != 4) return Error::make(ErrorKind::Shape, "permute needs a 4-D tensor, got %llu-D", static_cast<unsigned long long>(src.ndim()));
  for (int a = 0; a < 4; ++a) {
    if (perm[a] >= 4) return Error::make(ErrorKind::Shape, "permutation index %llu out of bounds", static_cast<unsigned long long>(perm[a]));
    shape[a] = src.shape4()[perm[a]];
  }
  return Status::Ok();
}

}  // namespace

Result<Tensor> permute_in_stack(StackArena& stack, const Tensor& src, std::array<uint64_t, 4> perm) {
  uint64_t shape[4];
  MUREL_TRY(check_permute(src, perm, shape));
  return permute_into(stack.alloc(shape), src, perm);
}

Result<Tensor> permute_in_heap(HeapArena& heap, const Tensor& src, std::array<uint64_t, 4> perm) {
  uint64_t shape[4];
  MUREL_TRY(check_permute(src, perm, shape));
  return permute_into(heap.alloc_tensor(shape), src, perm);
}

// The result is right-aligned in four entries, while dim1 and dim2 count from the first used
// dimension. Shape [2, 3, 5] with dimensions 0 and 2 is laid out as {1, 2, 3, 5} and becomes {1,
// 5, 3, 2}.
Result<std::array<uint64_t, 4>> transposed_shape(std::span<const uint64_t> shape, uint64_t dim1, uint64_t dim2) {
  if (dim1 == dim2) return Error::make(ErrorKind::Invalid, "dim1 and dim2 must be different");
  const uint64_t ndim = shape.size();
  if (dim1 >= ndim || dim2 >= ndim) return Error::make(ErrorKind::Shape, "transpose dimension out of bounds");
  std::array<uint64_t, 4> out{1, 1, 1, 1};
  for (uint64_t i = 0; i < ndim; ++i) out[4 - ndim + i] = shape[i];
  std::swap(out[4 - ndim + dim1], out[4 - ndim + dim2]);
  return out;
}

Result<Tensor> transpose(StackArena& stack, const Tensor& src, uint64_t dim1, uint64_t dim2) {
  MUREL_ASSIGN(const auto shape, transposed_shape(src.shape(), dim1, dim2));
  // Skips the leading ones so that the result has as many dimensions as the source.
  MUREL_ASSIGN(Tensor out, stack.alloc(std::span<const uint64_t>(shape.data() + 4 - src.ndim(), src.ndim())));
  if (src.is_contiguous()) {
    MUREL_TRY(transpose_copy(src, out, dim1, dim2));
  } else {
    MUREL_TRY(transpose_copy_general(src, out, dim1, dim2));
  }
  return out;
}

Status transpose_copy(const Tensor& src, Tensor& dst, uint64_t dim1, uint64_t dim2) {
  // The direct route covers a contiguous 2-D source with dimensions given as 0 and 1. Other cases,
  // including the pair given as 1 and 0, go to the general gather.
  if (!(src.ndim() == 2 && src.is_contiguous() && dim1 == 0 && dim2 == 1 && dst.is_contiguous())) {
    return transpose_copy_general(src, dst, dim1, dim2);
  }
  const uint64_t R = src.dim(0), C = src.dim(1);
  if (src.len() < R * C || dst.len() < R * C) return Error::make(ErrorKind::SliceRange, "transpose out of bounds");
  const float* s = src.data();
  float* d = dst.data();
  // One side of a transpose is walked with a long stride. Working in 32 x 32 tiles keeps the cache
  // lines in use few enough to be reused before they are evicted; small matrices skip the extra
  // loops.
  if (R > 64 || C > 64) {
    constexpr uint64_t kTile = 32;
    for (uint64_t i0 = 0; i0 < R; i0 += kTile) {
      // Clips the last tile at the edge: 70 rows are taken as 0 to 32, 32 to 64 and 64 to 70.
      const uint64_t i1 = i0 + kTile < R ? i0 + kTile : R;
      for (uint64_t j0 = 0; j0 < C; j0 += kTile) {
        const uint64_t j1 = j0 + kTile < C ? j0 + kTile : C;
        for (uint64_t i = i0; i < i1; ++i)
          for (uint64_t j = j0; j < j1; ++j) d[j * R + i] = s[i * C + j];
      }
    }
  } else {
    for (uint64_t i = 0; i < R; ++i)
      for (uint64_t j = 0; j < C; ++j) d[j * R + i] = s[i * C + j];
  }
  return Status::Ok();
}

Status transpose_copy_general(const Tensor& src, Tensor& dst, uint64_t dim1, uint64_t dim2) {
  const uint64_t n = src.ndim();
  if (dim1 >= n || dim2 >= n || dst.ndim() != n) return Error::make(ErrorKind::Shape, "transpose dimension out of bounds");
  for (uint64_t i = 0; i < n; ++i) {
    // j is where source dimension i ends up. Exchanging two dimensions is its own inverse, so the
    // same mapping serves below to find the source dimension for a result dimension.
    const uint64_t j = i == dim1 ? dim2 : (i == dim2 ? dim1 : i);
    if (dst.shape()[j] != src.shape()[i]) return Error::make(ErrorKind::Shape, "transpose destination shape mismatch");
  }
  MUREL_TRY(check_span(src, "transpose source"));
  MUREL_TRY(check_span(dst, "transpose destination"));
  // Result dim j reads source dim j, with dim1 and dim2 exchanged: a strided gather.
  uint64_t gst[4] = {0, 0, 0, 0};
  const auto sst = src.strides();
  // A contiguous [2, 3] source has strides {3, 1}; exchanging its dimensions gives gst {0, 0, 1,
  // 3}, so a step along the result's last dimension moves one source row.
  for (uint64_t j = 0; j < n; ++j) gst[4 - n + j] = sst[j == dim1 ? dim2 : (j == dim2 ? dim1 : j)];
  const float* s = src.data();
  float* d = dst.data();
  const uint64_t* ds = dst.shape4();
  const uint64_t* dst_st = dst.strides4();
  for (uint64_t i0 = 0; i0 < ds[0]; ++i0)
    for (uint64_t i1 = 0; i1 < ds[1]; ++i1)
      for (uint64_t i2 = 0; i2 < ds[2]; ++i2)
        for (uint64_t i3 = 0; i3 < ds[3]; ++i3)
          d[i0 * dst_st[0] + i1 * dst_st[1] + i2 * dst_st[2] + i3 * dst_st[3]] =
              s[i0 * gst[0] + i1 * gst[1] + i2 * gst[2] + i3 * gst[3]];
  return Status::Ok();
}

Result<Tensor> pad(StackArena& stack, const Tensor& src, Padding p) {
  if (!src.is_contiguous()) return Error::make(ErrorKind::Shape, "pad needs a contiguous tensor");
  uint64_t shape[4];
  std::memcpy(shape, src.shape4(), sizeof shape);
  // The padded extents are built up with overflow checks here, because the comparison in pad_into
  // adds the same numbers unchecked.
  if (!checked_add(shape[3], p.left, &shape[3]) || !checked_add(shape[3], p.right, &shape[3]) ||
      !checked_add(shape[2], p.top, &shape[2]) || !checked_add(shape[2], p.bottom, &shape[2])) {
    return Error::make(ErrorKind::CapacityOverflow, "padded shape overflows");
  }
  // Padding above or below a 1-D tensor needs a height dimension, so the result becomes 2-D: [5]
  // with one row on top gives [2, 5]. Padding only left or right keeps the rank.
  const uint64_t nd = src.ndim() < 2 && (p.top || p.bottom) ? 2 : src.ndim();
  MUREL_ASSIGN(Tensor out, stack.alloc(std::span<const uint64_t>(shape + 4 - nd, nd)));
  MUREL_TRY(pad_into(src, out, p));
  return out;
}

Status pad_into(const Tensor& src, Tensor& dst, Padding p) {
  const uint64_t* ss = src.shape4();
  const uint64_t* ds = dst.shape4();
  // Shapes are compared in their four-entry form, which lets a 1-D source match a 2-D destination.
  if (!src.is_contiguous() || !dst.is_contiguous() || ds[0] != ss[0] || ds[1] != ss[1] ||
      ds[2] != ss[2] + p.top + p.bottom || ds[3] != ss[3] + p.left + p.right) {
    return Error::make(ErrorKind::Shape, "pad destination is not of the padded shape");
  }
  if (src.len() < src.numel() || dst.len() < dst.numel()) return Error::make(ErrorKind::SliceRange, "pad out of bounds");
  const uint64_t W = ss[3], H = ss[2], DW = ds[3], DH = ds[2];
  const uint64_t outer = ss[0] * ss[1];
  const float* s = src.data();
  float* d = dst.data();
  // With rows to add above or below, the destination is zeroed as a whole and the source rows are
  // copied over it.
  if (p.top || p.bottom) {
    std::memset(d, 0, dst.numel() * sizeof(float));
    // Each plane starts DH rows after the previous one in the destination but H rows after it in
    // the source. With H = 2 and one row added on either side, the first row of plane 1 goes from
    // source row 2 to destination row 1 * 4 + 0 + 1 = 5.
    for (uint64_t o = 0; o < outer; ++o)
      for (uint64_t h = 0; h < H; ++h)
        std::memcpy(d + (o * DH + h + p.top) * DW + p.left, s + (o * H + h) * W, W * sizeof(float));
    return Status::Ok();
  }
  // Without vertical padding both sides have the same number of rows, so the planes form one run
  // of rows and only the side margins need zeros.
  const uint64_t rows = outer * H;
  for (uint64_t r = 0; r < rows; ++r) {
    float* row = d + r * DW;
    for (uint64_t i = 0; i < p.left; ++i) row[i] = 0.0f;
    std::memcpy(row + p.left, s + r * W, W * sizeof(float));
    for (uint64_t i = 0; i < p.right; ++i) row[p.left + W + i] = 0.0f;
  }
  return Status::Ok();
}

Result<Tensor> concat(StackArena& stack, const Tensor& a, const Tensor& b, int64_t dim) {
  const uint64_t nd = a.ndim();
  if (b.ndim() != nd) return Error::make(ErrorKind::Shape, "concat of tensors with %llu and %llu dimensions", static_cast<unsigned long long>(nd), static_cast<unsigned long long>(b.ndim()));
  // Any negative dim selects the last dimension.
  const uint64_t d = dim < 0 ? nd - 1 : static_cast<uint64_t>(dim);
  if (d >= nd) return Error::make(ErrorKind::Shape, "concat dimension %lld out of bounds", static_cast<long long>(dim));
  // The copies below take whole blocks with memcpy, which needs the elements to be adjacent.
  if (!a.is_contiguous() || !b.is_contiguous()) return Error::make(ErrorKind::Shape, "concat needs contiguous tensors");
  uint64_t shape[4];
  for (uint64_t i = 0; i < nd; ++i) {
    if (i != d && a.shape()[i] != b.shape()[i]) return Error::make(ErrorKind::Shape, "concat operands disagree on dimension %llu", static_cast<unsigned long long>(i));
    shape[i] = a.shape()[i];
  }
  shape[d] = a.shape()[d] + b.shape()[d];
  MUREL_ASSIGN(Tensor out, stack.alloc(std::span<const uint64_t>(shape, nd)));
  uint64_t outer = 1, inner = 1;
  for (uint64_t i = 0; i < d; ++i) outer *= shape[i];
  for (uint64_t i = d + 1; i < nd; ++i) inner *= shape[i];
  // ca and cb are the adjacent elements each operand contributes per outer step. Joining [2, 3]
  // and [2, 1] along dimension 1 gives outer = 2, ca = 3 and cb = 1, so the output takes three
  // values of a, then one of b, twice.
  const uint64_t ca = inner * a.shape()[d], cb = inner * b.shape()[d];
  if (a.len() < outer * ca || b.len() < outer * cb) return Error::make(ErrorKind::SliceRange, "concat out of bounds");
  float* o = out.data();
  for (uint64_t i = 0; i < outer; ++i) {
    std::memcpy(o, a.data() + i * ca, ca * sizeof(float));
    o += ca;
    std::memcpy(o, b.data() + i * cb, cb * sizeof(float));
    o += cb;
  }
  return out;
}

namespace {

// Strides are computed afresh from the new shape and the old ones dropped; the storage and its
// length stay as they are.
void set_row_major(Tensor& t, uint64_t ndim, std::span<const uint64_t> used) {
  uint64_t shape[4] = {1, 1, 1, 1};
  for (uint64_t i = 0; i < ndim; ++i) shape[4 - ndim + i] = used[i];
  uint64_t strides[4];
  row_major_strides(shape, strides);
  t.set_layout(ndim, shape, strides, t.len());
}

}  // namespace

// Merges the last two dimensions, so [2, 3, 4, 5] becomes [2, 3, 20]. A 3-D tensor is already in
// the wanted form and is left untouched.
Status flatten(Tensor& t) {
  if (t.ndim() == 3) return Status::Ok();
  if (t.ndim() != 4) return Error::make(ErrorKind::Shape, "flatten needs a 3-D or 4-D tensor");
  const uint64_t* s = t.shape4();
  const uint64_t used[3] = {s[0], s[1], s[2] * s[3]};
  set_row_major(t, 3, used);
  return Status::Ok();
}

// An extent of -1 is worked out from the element count: 24 elements with {2, -1, 3, 1} give others
// = 6 and an extent of 4. The result is 4-D in every successful case.
Status reshape(Tensor& t, std::array<int64_t, 4> new_shape) {
  int wildcard = -1;
  uint64_t others = 1;
  for (int i = 0; i < 4; ++i) {
    if (new_shape[i] < -1) return Error::make(ErrorKind::Invalid, "Invalid reshape input");
    if (new_shape[i] == -1) {
      if (wildcard >= 0) return Error::make(ErrorKind::Invalid, "Cannot have multiple wildcards in reshape");
      wildcard = i;
    } else {
      others *= static_cast<uint64_t>(new_shape[i]);
    }
  }
  uint64_t used[4];
  // The cast turns -1 into a huge unsigned value, which must be overwritten below before the shape
  // is used.
  for (int i = 0; i < 4; ++i) used[i] = static_cast<uint64_t>(new_shape[i]);
  if (wildcard >= 0) {
    // A zero extent beside the wildcard would make the division below undefined.
    if (others == 0) return Error::make(ErrorKind::Invalid, "attempt to divide by zero");
    used[wildcard] = t.numel() / others;
  }
  set_row_major(t, 4, used);
  return Status::Ok();
}

// Inserts an extent of 1 at the front or just after the first dimension: [5, 7] with dim 1 becomes
// [5, 1, 7]. A 4-D tensor has no room for another.
Status unsqueeze(Tensor& t, uint64_t dim) {
  const uint64_t nd = t.ndim();
  if (nd >= 4 || dim > 1) return Error::make(ErrorKind::Shape, "unsqueeze of dimension %llu on a %llu-D tensor", static_cast<unsigned long long>(dim), static_cast<unsigned long long>(nd));
  uint64_t used[4];
  const auto s = t.shape();
  uint64_t k = 0;
  if (dim == 0) used[k++] = 1;
  for (uint64_t i = 0; i < nd; ++i) {
    used[k++] = s[i];
    if (dim == 1 && i == 0) used[k++] = 1;
  }
  set_row_major(t, nd + 1, {used, nd + 1});
  return Status::Ok();
}

// Drops the first dimension for 0 or the last for -1, so [1, 5, 7] with 0 becomes [5, 7]. At least
// two dimensions are required, so one always remains.
Status squeeze(Tensor& t, int64_t dim) {
  const uint64_t nd = t.ndim();
  if (nd < 2 || (dim != 0 && dim != -1)) return Error::make(ErrorKind::Shape, "squeeze of dimension %lld on a %llu-D tensor", static_cast<long long>(dim), static_cast<unsigned long long>(nd));
  const auto s = t.shape();
  uint64_t used[4];
  const uint64_t skip = dim == 0 ? 0 : nd - 1;
  uint64_t k = 0;
  for (uint64_t i = 0; i < nd; ++i)
    if (i != skip) used[k++] = s[i];
  set_row_major(t, nd - 1, {used, nd - 1});
  return Status::Ok();
}

}  // namespace murel
