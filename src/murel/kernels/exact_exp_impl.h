// The C library's single-precision exponential (the table-driven double-precision evaluation of
// the FMA build, 32 table entries and a cubic), written once over a vector type and compiled per
// level. Every fused step below is fused there too; changing one changes results in the last bit.
// Include only after defining the ops type; internal linkage keeps the builds apart at link time.
#pragma once

#include <cstdint>

namespace murel::kernels {
namespace {

// 2^(i/32) with i << 47 taken out of the bit pattern, so adding k << 47 rebuilds 2^(k/32).
alignas(64) constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr double kInvLn2x32 = 0x1.71547652b82fep+5;
constexpr double kShift = 0x1.8p+52;  // rounds to an integer in the low mantissa bits
constexpr double kC0 = 0x1.c6af84b912394p-20, kC1 = 0x1.ebfce50fac4f3p-13, kC2 = 0x1.62e42ff0c52d6p-6;
constexpr float kOverflowAbove = 0x1.62e42ep6f;    // log(2^128)
constexpr float kUnderflowBelow = -0x1.9fe368p6f;  // log(2^-150)

// O provides: F (float vector), D (double vector of half the lanes), kLanes, loadu/storeu and the
// masked forms for a tail, to_double_lo/hi, to_float(lo, hi), the double arithmetic, table(k) and
// the selections used by exp().
template <class O>
struct ExactExp {
  using F = typename O::F;
  using D = typename O::D;

  static D half(D xd) {
    const D shifted = O::fmadd(O::dset1(kInvLn2x32), xd, O::dset1(kShift));
    const D kd = O::dsub(shifted, O::dset1(kShift));
    const D r = O::fmsub(O::dset1(kInvLn2x32), xd, kd);
    const D s = O::scale(shifted);  // table entry plus k << 47
    const D z = O::fmadd(O::dset1(kC0), r, O::dset1(kC1));
    const D r2 = O::dmul(r, r);
    D y = O::fmadd(O::dset1(kC2), r, O::dset1(1.0));
    y = O::fmadd(z, r2, y);
    return O::dmul(y, s);
  }

  static F exp(F x) {
    F y = O::to_float(half(O::to_double_lo(x)), half(O::to_double_hi(x)));
    // Beyond the range the C library answers without the polynomial: +inf, +0, or x + x for NaN.
    y = O::select(O::greater(x, O::set1(kOverflowAbove)), O::set1(__builtin_inff()), y);
    y = O::select(O::less(x, O::set1(kUnderflowBelow)), O::set1(0.0f), y);
    return O::select(O::unordered(x), O::add(x, x), y);
  }

  // 1 / (exp(-x) + 1), each step rounded as the scalar form.
  static F sigmoid(F x) {
    const F one = O::set1(1.0f);
    return O::div(one, O::add(exp(O::neg(x)), one));
  }

  // (e^x - e^-x) / (e^x + e^-x), saturated to +1 or -1 where an exponential overflows, as the scalar form.
  static F tanh(F x) {
    const F ep = exp(x), en = exp(O::neg(x));
    F y = O::div(O::sub(ep, en), O::add(ep, en));
    y = O::select(O::is_inf(en), O::set1(-1.0f), y);
    return O::select(O::is_inf(ep), O::set1(1.0f), y);
  }

  template <class Fn>
  static void map(const float* x, float* y, uint64_t n, Fn f) {
    uint64_t i = 0;
    for (; i + O::kLanes <= n; i += O::kLanes) O::storeu(y + i, f(O::loadu(x + i)));
    if (i < n) {
      const uint64_t rest = n - i;
      O::store_n(y + i, f(O::load_n(x + i, rest)), rest);
    }
  }

  static void exp_array(const float* x, float* y, uint64_t n) { map(x, y, n, [](F v) { return exp(v); }); }
  static void sigmoid_array(float* d, uint64_t n) { map(d, d, n, [](F v) { return sigmoid(v); }); }
  static void tanh_array(float* d, uint64_t n) { map(d, d, n, [](F v) { return tanh(v); }); }
  static void silu_array(float* d, uint64_t n) {
    map(d, d, n, [](F v) { return O::mul(sigmoid(v), v); });
  }
};

}  // namespace
}  // namespace murel::kernels
