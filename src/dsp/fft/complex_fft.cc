#include "dsp/fft/complex_fft.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace dsp {

namespace {

using veq::Error;
using veq::ErrorKind;

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Odd radices from 7 up take their cosines and sines from a table.
bool uses_table(uint32_t p) { return p % 2 == 1 && p > 5; }

using fft_detail::kMatStride;

// Radices in pass order; false when a prime factor is too large for the generic radix. Powers of
// two go first in the widest radix (8), so later passes have rows of at least 8 points.
bool factorise(size_t n, uint32_t* radices, size_t* count) {
  size_t c = 0;
  int twos = 0;
  while (n % 2 == 0) {
    ++twos;
    n /= 2;
  }
  const int fours = twos == 1 ? 0 : (twos % 3 == 1 ? 2 : twos % 3 == 2 ? 1 : 0);
  for (int e = twos - 2 * fours - (twos == 1); e >= 3; e -= 3) radices[c++] = 8;
  for (int i = 0; i < fours; ++i) radices[c++] = 4;
  // Odd primes largest first, then a lone 2: a pass vectorises over its row (ns points), so the
  // early rows should grow fast; the first pass costs the same per point whatever its radix.
  const size_t odd_begin = c;
  for (size_t p = 3; p * p <= n; p += 2) {
    while (n % p == 0) {
      if (p > fft_detail::kMaxGenericRadix) return false;
      radices[c++] = static_cast<uint32_t>(p);
      n /= p;
    }
  }
  if (n > 1) {
    if (n > fft_detail::kMaxGenericRadix) return false;
    radices[c++] = static_cast<uint32_t>(n);
  }
  for (size_t i = odd_begin, j = c; i + 1 < j; ++i, --j) std::swap(radices[i], radices[j - 1]);
  // Only threes left: start with a radix 9 so the next rows are 9 points, not 3.
  if (c - odd_begin >= 2 && radices[odd_begin] == 3) {
    radices[odd_begin] = 9;
    for (size_t i = odd_begin + 1; i + 1 < c; ++i) radices[i] = radices[i + 1];
    --c;
  }
  if (twos == 1) radices[c++] = 2;
  *count = c;
  return true;
}

// Rough cost of one point through a pass of radix p, relative to a power-of-two pass; measured on
// the stage kernels (radix 9 stands for two passes of 3).
double pass_cost(uint32_t p) {
  switch (p) {
    case 2: case 3: case 4: case 8: return 1.0;
    case 5: return 1.2;
    case 7: return 1.6;
    case 9: return 2.0;
    default: return 4.0;
  }
}

// Inner length for Bluestein: the cheapest 2/3/5/7-smooth multiple of 16 (so every pass keeps full
// vector rows) from 2n - 1 up to the next power of two, which is always a candidate. A smooth length
// is often close to 2n - 1 where the power of two can be nearly twice as long.
size_t bluestein_length(size_t n) {
  const size_t lo = 2 * n - 1;
  size_t pow2 = 1;
  while (pow2 < lo) pow2 <<= 1;
  size_t best = pow2;
  double best_cost = 0.0;
  for (size_t m = (lo + 15) / 16 * 16; m <= pow2; m += 16) {
    size_t r = m;
    for (size_t p : {2, 3, 5, 7}) {
      while (r % p == 0) r /= p;
    }
    if (r != 1) continue;
    uint32_t radices[64];
    size_t count = 0;
    if (!factorise(m, radices, &count)) continue;
    double cost = 0.0;
    for (size_t i = 0; i < count; ++i) cost += pass_cost(radices[i]);
    cost *= static_cast<double>(m);
    if (best_cost == 0.0 || cost < best_cost) {
      best = m;
      best_cost = cost;
    }
  }
  return best;
}

}  // namespace

namespace fft_detail {

const Kernels& kernels_for(FftLevel level) {
  switch (level) {
    case FftLevel::Scalar: return kKernelsScalar;
    case FftLevel::Sse2: return kKernelsSse2;
    case FftLevel::Avx2: return kKernelsAvx2;
  }
  return kKernelsScalar;
}

}  // namespace fft_detail

veq::Result<ComplexFft> ComplexFft::create(size_t n, FftLevel level, const veq::Hardware& hardware) {
  if (n == 0 || n > kMaxLength) {
    return Error::make(ErrorKind::Invalid, "fft length must be in [1, %zu], got %zu", kMaxLength, n);
  }
  if (!fft_level_runs(hardware, level)) {
    return Error::make(ErrorKind::Unsupported, "fft level %s is not supported by this cpu", fft_level_name(level));
  }
  ComplexFft plan;
  plan.n_ = n;
  plan.kernels_ = &fft_detail::kernels_for(level);
  uint32_t radices[64];
  size_t count = 0;
  if (factorise(n, radices, &count)) {
    VEQ_TRY(plan.plan_mixed_radix(radices, count));
  } else {
    VEQ_ASSIGN(ComplexFft inner, create(bluestein_length(n), level, hardware));
    plan.inner_.reset(new (std::nothrow) ComplexFft(std::move(inner)));
    if (!plan.inner_) return Error::make(ErrorKind::OutOfMemory, "cannot allocate the bluestein plan");
    VEQ_TRY(plan.plan_bluestein());
  }
  return plan;
}

veq::Status<> ComplexFft::plan_mixed_radix(const uint32_t* radices, size_t count) {
  size_t tw_total = 0, gen_total = 0, ns = 1;
  for (size_t s = 0; s < count; ++s) {
    tw_total += (radices[s] - 1) * ns;
    if (uses_table(radices[s])) gen_total += 2 * radices[s] + 2 * ((radices[s] - 1) / 2) * kMatStride;
    ns *= radices[s];
  }
  VEQ_ASSIGN(stages_, Buffer<Stage>::zeroed(count));
  VEQ_ASSIGN(tw_re_, Buffer<float>::zeroed(tw_total));
  VEQ_ASSIGN(tw_im_, Buffer<float>::zeroed(tw_total));
  VEQ_ASSIGN(gen_, Buffer<float>::zeroed(gen_total));
  VEQ_ASSIGN(tmp_re_, Buffer<float>::zeroed(n_));
  VEQ_ASSIGN(tmp_im_, Buffer<float>::zeroed(n_));
  size_t tw = 0, gen = 0;
  ns = 1;
  for (size_t s = 0; s < count; ++s) {
    const uint32_t p = radices[s];
    const size_t len = ns * p;
    stages_[s] = Stage{p, ns, tw, gen};
    for (uint32_t r = 1; r < p; ++r) {
      for (size_t k = 0; k < ns; ++k) {
        // Reduce the exponent first so large lengths keep full double accuracy.
        const double phase = -kTwoPi * static_cast<double>((r * k) % len) / static_cast<double>(len);
        tw_re_[tw] = static_cast<float>(std::cos(phase));
        tw_im_[tw] = static_cast<float>(std::sin(phase));
        ++tw;
      }
    }
    if (uses_table(p)) {
      for (uint32_t t = 0; t < p; ++t) {
        gen_[gen + t] = static_cast<float>(std::cos(kTwoPi * t / p));
        gen_[gen + p + t] = static_cast<float>(std::sin(kTwoPi * t / p));
      }
      gen += 2 * p;
      // Rows r = 1..h of cos and sin(2 pi r u / p) for u = 1..h, zero padded to the stride.
      const uint32_t h = (p - 1) / 2;
      for (uint32_t r = 1; r <= h; ++r) {
        for (uint32_t u = 1; u <= h; ++u) {
          const double phase = kTwoPi * static_cast<double>((r * u) % p) / p;
          gen_[gen + (r - 1) * kMatStride + (u - 1)] = static_cast<float>(std::cos(phase));
          gen_[gen + (h + r - 1) * kMatStride + (u - 1)] = static_cast<float>(std::sin(phase));
        }
      }
      gen += 2 * h * kMatStride;
    }
    ns = len;
  }
  return veq::Status<>::Ok();
}

veq::Status<> ComplexFft::plan_bluestein() {
  const size_t m = inner_->size();
  VEQ_ASSIGN(chirp_re_, Buffer<float>::zeroed(n_));
  VEQ_ASSIGN(chirp_im_, Buffer<float>::zeroed(n_));
  VEQ_ASSIGN(kern_re_, Buffer<float>::zeroed(m));
  VEQ_ASSIGN(kern_im_, Buffer<float>::zeroed(m));
  VEQ_ASSIGN(wa_re_, Buffer<float>::zeroed(m));
  VEQ_ASSIGN(wa_im_, Buffer<float>::zeroed(m));
  VEQ_ASSIGN(wb_re_, Buffer<float>::zeroed(m));
  VEQ_ASSIGN(wb_im_, Buffer<float>::zeroed(m));
  const uint64_t two_n = 2 * static_cast<uint64_t>(n_);
  const double scale = 1.0 / static_cast<double>(m);
  for (size_t k = 0; k < n_; ++k) {
    // exp(-i pi k^2 / n), with k^2 reduced mod 2n in integers.
    const uint64_t kk = (static_cast<uint64_t>(k) * k) % two_n;
    const double phase = -kTwoPi * 0.5 * static_cast<double>(kk) / static_cast<double>(n_);
    const double c = std::cos(phase), s = std::sin(phase);
    chirp_re_[k] = static_cast<float>(c);
    chirp_im_[k] = static_cast<float>(s);
    wa_re_[k] = static_cast<float>(c * scale);
    wa_im_[k] = static_cast<float>(-s * scale);
    if (k > 0) {
      wa_re_[m - k] = wa_re_[k];
      wa_im_[m - k] = wa_im_[k];
    }
  }
  inner_->forward(wa_re_.data(), wa_im_.data(), kern_re_.data(), kern_im_.data());
  return veq::Status<>::Ok();
}

void ComplexFft::forward(const float* in_re, const float* in_im, float* out_re, float* out_im) {
  if (inner_) {
    run_bluestein(in_re, in_im, out_re, out_im);
  } else {
    run_stages(in_re, in_im, out_re, out_im);
  }
}

void ComplexFft::run_stages(const float* in_re, const float* in_im, float* out_re, float* out_im) {
  const size_t count = stages_.size();
  if (count == 0) {
    out_re[0] = in_re[0];
    out_im[0] = in_im[0];
    return;
  }
  fft_detail::StageArgs a{};
  const float* src_re = in_re;
  const float* src_im = in_im;
  for (size_t s = 0; s < count; ++s) {
    const Stage& st = stages_[s];
    // Ping-pong so that the last pass lands in the output.
    const bool to_out = ((count - 1 - s) % 2) == 0;
    float* dst_re = to_out ? out_re : tmp_re_.data();
    float* dst_im = to_out ? out_im : tmp_im_.data();
    a.in_re = src_re;
    a.in_im = src_im;
    a.out_re = dst_re;
    a.out_im = dst_im;
    a.tw_re = tw_re_.data() + st.tw_offset;
    a.tw_im = tw_im_.data() + st.tw_offset;
    a.gen_cos = uses_table(st.p) ? gen_.data() + st.gen_offset : nullptr;
    a.gen_sin = uses_table(st.p) ? gen_.data() + st.gen_offset + st.p : nullptr;
    a.gen_mat = uses_table(st.p) ? gen_.data() + st.gen_offset + 2 * st.p : nullptr;
    a.q = n_ / st.p;
    a.ns = st.ns;
    a.p = st.p;
    kernels_->stage(a);
    src_re = dst_re;
    src_im = dst_im;
  }
}

void ComplexFft::run_bluestein(const float* in_re, const float* in_im, float* out_re, float* out_im) {
  const size_t m = inner_->size();
  float* ar = wa_re_.data();
  float* ai = wa_im_.data();
  float* br = wb_re_.data();
  float* bi = wb_im_.data();
  const float* cr = chirp_re_.data();
  const float* ci = chirp_im_.data();
  kernels_->cmul(in_re, in_im, cr, ci, ar, ai, n_);
  std::memset(ar + n_, 0, (m - n_) * sizeof(float));
  std::memset(ai + n_, 0, (m - n_) * sizeof(float));
  inner_->forward(ar, ai, br, bi);
  const float* kr = kern_re_.data();
  const float* ki = kern_im_.data();
  kernels_->cmul(br, bi, kr, ki, br, bi, m);
  inner_->inverse(br, bi, ar, ai);
  kernels_->cmul(ar, ai, cr, ci, out_re, out_im, n_);
}

}  // namespace dsp
