#include "murel/layers/adaptive_max_pool_2d.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "murel/checked.h"
#include "murel/layers/max_pool_2d.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(AdaptiveMaxPool2d);

namespace {

// Walks the bins [⌊i·in/out⌋, ⌈(i+1)·in/out⌉) for i = first, first + 1, … with additions only:
// the quotient and remainder of both bounds advance by those of in/out at each step.
class BinWalker {
 public:
  BinWalker(uint64_t in, uint64_t out, uint64_t first)
      : out_(out), step_q_(in / out), step_r_(in % out), lo_q_(first * in / out), lo_r_(first * in % out),
        hi_q_((first + 1) * in / out), hi_r_((first + 1) * in % out) {}
  uint64_t start() const { return lo_q_; }
  uint64_t end() const { return hi_q_ + (hi_r_ != 0); }
  void next() {
    advance(lo_q_, lo_r_);
    advance(hi_q_, hi_r_);
  }

 private:
  void advance(uint64_t& q, uint64_t& r) const {
    q += step_q_;
    r += step_r_;
    if (r >= out_) {
      r -= out_;
      ++q;
    }
  }
  uint64_t out_, step_q_, step_r_, lo_q_, lo_r_, hi_q_, hi_r_;
};

// Column bins are worked out once per block of output columns and reused by every row and plane;
// a fixed block keeps them on the call stack for any output width.
constexpr uint64_t kColumnBlock = 64;

// Row-major scan of the bins [c0[j], c1[j]) of rows [r0, r1) into y[j]; the running maximum's order
// decides which NaN and which of equal values (±0) come out, so the scan order matches the plain
// nested loop. Without a NaN that rule is `v > m ? v : m`, which compiles to a branch-free maximum
// instead of a data-dependent branch per element; a bin holding a NaN is scanned again with the
// full rule.
template <bool kUnitStride>
void pool_row_of_bins(const float* plane, float* y, uint64_t rs, uint64_t cs, uint64_t r0, uint64_t r1,
                      uint64_t nj, const uint64_t* c0, const uint64_t* c1) {
  if (kUnitStride) cs = 1;
  for (uint64_t j = 0; j < nj; ++j) {
    // Starting from −∞ keeps the first visited value among equals and yields −∞ for an
    // empty plane, which has no element to copy.
    float m = -std::numeric_limits<float>::infinity();
    bool nan = false;
    const uint64_t b = c0[j], e = c1[j];
    for (uint64_t r = r0; r < r1; ++r) {
      const float* row = plane + r * rs;
      for (uint64_t col = b; col < e; ++col) {
        const float v = row[col * cs];
        m = v > m ? v : m;
        nan |= v != v;
      }
    }
    if (nan) {
      m = -std::numeric_limits<float>::infinity();
      for (uint64_t r = r0; r < r1; ++r)
        for (uint64_t col = b; col < e; ++col) m = pool_max(m, plane[r * rs + col * cs]);
    }
    y[j] = m;
  }
}

// Columns a row of bins may span for the column-maximum pass, on the call stack.
constexpr uint64_t kSpanColumns = 256;

// Without NaN and −0 a bin's maximum is one bit pattern whatever the order of the scan, so a
// contiguous row of bins takes the maximum down each column first (a vector loop over whole rows)
// and then across each bin's columns; a row of bins holding either is scanned in row-major order.
// Rows of bins wider than kSpanColumns take the row-major scan too.
// Row bins [i0, i1) only, from planes whose first row held is `first`. kRectified: the caller
// vouches that no value is NaN or −0 (a ReLU's output), so no scan looks for them.
template <bool kUnitStride, bool kRectified>
void pool_block(const float* x, float* y, const uint64_t* s, const uint64_t* st, uint64_t H, uint64_t oh,
                uint64_t ow, uint64_t j0, uint64_t nj, const uint64_t* c0, const uint64_t* c1, uint64_t i0,
                uint64_t i1, uint64_t first) {
  const uint64_t rs = st[2];
  const uint64_t cs = kUnitStride ? 1 : st[3];
  const uint64_t cb = c0[0], ce = c1[nj - 1];
  const bool by_columns = kUnitStride && ce >= cb && ce - cb <= kSpanColumns;
  // Bins of two columns side by side (halving the width): a loop the compiler vectorizes.
  bool pairs = by_columns;
  for (uint64_t j = 0; pairs && j < nj; ++j) pairs = c0[j] == cb + 2 * j && c1[j] == c0[j] + 2;
  float colmax[kUnitStride ? kSpanColumns : 1];
  for (uint64_t n = 0; n < s[0]; ++n)
    for (uint64_t c = 0; c < s[1]; ++c) {
      const float* plane = x + n * st[0] + c * st[1];
      float* yp = y + (n * s[1] + c) * oh * ow + i0 * ow + j0;
      BinWalker rows(H, oh, i0);
      for (uint64_t i = i0; i < i1; ++i, rows.next(), yp += ow) {
        const uint64_t r0 = rows.start() - first, r1 = rows.end() - first;
        if (!by_columns) {
          pool_row_of_bins<kUnitStride>(plane, yp, rs, cs, r0, r1, nj, c0, c1);
          continue;
        }
        const uint64_t span = ce - cb;
        uint32_t odd = 0;  // any NaN or −0 met
        if (kRectified && r1 > r0) {
          const float* top = plane + r0 * rs + cb;
          for (uint64_t k = 0; k < span; ++k) colmax[k] = top[k];
          for (uint64_t r = r0 + 1; r < r1; ++r) {
            const float* row = plane + r * rs + cb;
            for (uint64_t k = 0; k < span; ++k) colmax[k] = row[k] > colmax[k] ? row[k] : colmax[k];
          }
        } else {
          for (uint64_t k = 0; k < span; ++k) colmax[k] = -std::numeric_limits<float>::infinity();
          for (uint64_t r = r0; r < r1; ++r) {
            const float* row = plane + r * rs + cb;
            for (uint64_t k = 0; k < span; ++k) {
              const float v = row[k];
              uint32_t u;
              std::memcpy(&u, &v, sizeof u);
              odd |= static_cast<uint32_t>(v != v) | static_cast<uint32_t>(u == 0x80000000u);
              colmax[k] = v > colmax[k] ? v : colmax[k];
            }
          }
        }
        if (odd) {
          pool_row_of_bins<kUnitStride>(plane, yp, rs, cs, r0, r1, nj, c0, c1);
          continue;
        }
        if (pairs) {
          // What the scan below gives: no NaN or −0 gets this far.
          for (uint64_t j = 0; j < nj; ++j) yp[j] = colmax[2 * j + 1] > colmax[2 * j] ? colmax[2 * j + 1] : colmax[2 * j];
          continue;
        }
        for (uint64_t j = 0; j < nj; ++j) {
          float m = -std::numeric_limits<float>::infinity();
          for (uint64_t col = c0[j]; col < c1[j]; ++col) m = colmax[col - cb] > m ? colmax[col - cb] : m;
          yp[j] = m;
        }
      }
    }
}

// Every plane of x (shape s, strides st) into the contiguous planes of y.
void pool_planes(const float* x, float* y, const uint64_t* s, const uint64_t* st, uint64_t oh, uint64_t ow,
                 uint64_t i0, uint64_t i1, uint64_t first, bool rectified = false) {
  const uint64_t H = s[2], W = s[3];
  uint64_t c0[kColumnBlock], c1[kColumnBlock];
  for (uint64_t j0 = 0; j0 < ow; j0 += kColumnBlock) {
    const uint64_t nj = std::min(kColumnBlock, ow - j0);
    BinWalker cols(W, ow, j0);
    for (uint64_t j = 0; j < nj; ++j, cols.next()) {
      c0[j] = cols.start();
      c1[j] = cols.end();
    }
    if (st[3] == 1 && rectified) {
      pool_block<true, true>(x, y, s, st, H, oh, ow, j0, nj, c0, c1, i0, i1, first);
    } else if (st[3] == 1) {
      pool_block<true, false>(x, y, s, st, H, oh, ow, j0, nj, c0, c1, i0, i1, first);
    } else {
      pool_block<false, false>(x, y, s, st, H, oh, ow, j0, nj, c0, c1, i0, i1, first);
    }
  }
}

}  // namespace

Result<AdaptiveMaxPool2d> AdaptiveMaxPool2d::create(uint64_t oh, uint64_t ow) {
  if (oh == 0 || ow == 0) {
    return Error::make(ErrorKind::Invalid, "adaptive max pool output size %llux%llu has a zero extent",
                       static_cast<unsigned long long>(oh), static_cast<unsigned long long>(ow));
  }
  AdaptiveMaxPool2d p;
  p.oh_ = oh;
  p.ow_ = ow;
  return p;
}

Result<Tensor> AdaptiveMaxPool2d::forward(Arena& arena, Tensor input) const {
  const uint64_t nd = input.ndim();
  if (nd != 3 && nd != 4) {
    return Error::make(ErrorKind::Internal,
                       "internal error: entered unreachable code: input dimensionality was checked above");
  }
  const uint64_t* s = input.shape4();
  const uint64_t* st = input.strides4();
  const uint64_t H = s[2], W = s[3];
  MUREL_TRY(check_plane(H, W));
  MUREL_TRY(check_span(input, "adaptive max pool input"));
  const uint64_t out_shape[4] = {s[0], s[1], oh_, ow_};
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor(std::span<const uint64_t>(out_shape + 4 - nd, nd)));

  pool_planes(input.data(), out.data(), s, st, oh_, ow_, 0, oh_, 0);
  return out;
}

Status AdaptiveMaxPool2d::check_plane(uint64_t H, uint64_t W) const {
  uint64_t rows_end = 0, cols_end = 0;
  // The bin bounds multiply the output index by the input extent and round up.
  if (!checked_mul(oh_, H, &rows_end) || !checked_add(rows_end, oh_, &rows_end) || !checked_mul(ow_, W, &cols_end) ||
      !checked_add(cols_end, ow_, &cols_end)) {
    return Error::make(ErrorKind::CapacityOverflow, "adaptive max pool bins of a %llux%llu plane overflow",
                       static_cast<unsigned long long>(H), static_cast<unsigned long long>(W));
  }
  return Status::Ok();
}

void AdaptiveMaxPool2d::run(const float* x, float* y, uint64_t planes, uint64_t H, uint64_t W) const noexcept {
  const uint64_t s[4] = {1, planes, H, W};
  const uint64_t st[4] = {planes * H * W, H * W, W, 1};
  pool_planes(x, y, s, st, oh_, ow_, 0, oh_, 0);
}

void AdaptiveMaxPool2d::run_rows(const float* x, uint64_t band_floats, float* y, uint64_t planes, uint64_t H,
                                 uint64_t W, uint64_t i0, uint64_t i1) const noexcept {
  const uint64_t s[4] = {1, planes, H, W};
  const uint64_t st[4] = {planes * band_floats, band_floats, W, 1};
  pool_planes(x, y, s, st, oh_, ow_, i0, i1, first_row(i0, H), true);
}

}  // namespace murel
