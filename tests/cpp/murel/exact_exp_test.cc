// The vector exponential and the activations built on it against the C library and the scalar
// forms, bit for bit. bench/check_exact_exp covers all 2^32 inputs; this covers every path on a
// sample small enough for every run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "level_builds.h"
#include "murel/activation.h"
#include "murel/kernels/exact_exp.h"
#include "murel/ops.h"

namespace murel {
namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Bit for bit, except that any NaN matches any NaN: which operand's payload a product of two NaNs
// keeps depends on the order the compiler gives the scalar form's commutative multiply.
bool same_value(float got, float want) { return std::isnan(want) ? std::isnan(got) : bits(got) == bits(want); }

float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Every 4099th bit pattern (both signs, all binades, NaN payloads), the overflow and underflow
// edges and their neighbours, subnormal results and the special values.
std::vector<float> sample_inputs() {
  std::vector<float> x;
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 4099) x.push_back(from_bits(static_cast<uint32_t>(u)));
  const float edges[] = {0x1.62e42ep6f, -0x1.9fe368p6f, 88.0f, -88.0f, -87.33654f, -103.2789f, 0x1p-149f,
                         -0x1p-149f, 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, INFINITY, -INFINITY, NAN,
                         from_bits(0x7fa00001u), from_bits(0xffc00123u)};
  for (float e : edges) {
    for (int d = -3; d <= 3; ++d) x.push_back(from_bits(bits(e) + static_cast<uint32_t>(d)));
  }
  return x;
}

std::vector<testing::LevelBuild> vector_builds() {
  std::vector<testing::LevelBuild> out;
  for (const auto& b : testing::runnable_builds()) {
    if (b.level == SimdLevel::Avx2Fma || b.level == SimdLevel::Avx512) out.push_back(b);
  }
  return out;
}

TEST(ExactExp, EveryVectorBuildReturnsTheLibraryExpf) {
  const std::vector<float> x = sample_inputs();
  for (const auto& b : vector_builds()) {
    std::vector<float> y(x.size());
    kernels::exact_exp_at_level(b.level, x.data(), y.data(), x.size());
    int reported = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const float want = std::exp(x[i]);
      if (bits(y[i]) != bits(want) && reported++ < 10) {
        ADD_FAILURE() << b.name << " exp(" << std::hexfloat << x[i] << ") = " << y[i] << ", expf gives " << want;
      }
    }
  }
}

TEST(ExactExp, ActivationsMatchTheScalarFormsAndLeaveTheTailAlone) {
  struct Fn {
    const char* name;
    void (*avx2)(float*, uint64_t);
    void (*avx512)(float*, uint64_t);
    float (*scalar)(float);
  };
  const Fn fns[] = {
      {"silu", kernels::silu_avx2, kernels::silu_avx512, [](float v) { return sigmoid_scalar(v) * v; }},
      {"sigmoid", kernels::sigmoid_avx2, kernels::sigmoid_avx512, sigmoid_scalar},
      {"tanh", kernels::tanh_avx2, kernels::tanh_avx512, tanh_scalar},
  };
  const std::vector<float> x = sample_inputs();
  for (const auto& b : vector_builds()) {
    for (const Fn& f : fns) {
      // Every count up to three vectors, so the masked tail takes each width.
      for (uint64_t n = 0; n <= 48; ++n) {
        std::vector<float> d(x.begin() + 1000, x.begin() + 1000 + 64);
        const std::vector<float> orig = d;
        (b.level == SimdLevel::Avx512 ? f.avx512 : f.avx2)(d.data(), n);
        for (uint64_t i = 0; i < d.size(); ++i) {
          const float want = i < n ? f.scalar(orig[i]) : orig[i];
          ASSERT_TRUE(same_value(d[i], want)) << b.name << " " << f.name << " n=" << n << " i=" << i;
        }
      }
      std::vector<float> d = x;
      (b.level == SimdLevel::Avx512 ? f.avx512 : f.avx2)(d.data(), d.size());
      int reported = 0;
      for (size_t i = 0; i < x.size(); ++i) {
        const float want = f.scalar(x[i]);
        if (!same_value(d[i], want) && reported++ < 10) {
          ADD_FAILURE() << b.name << " " << f.name << "(" << std::hexfloat << x[i] << ") = " << d[i] << ", want "
                        << want;
        }
      }
    }
  }
}

// The level follows the description handed in, not the process's: a portable description never
// gets a vector build, and a description held to a vector level gets that level's build.
TEST(ExactExp, TheLevelFollowsTheDescriptionHandedIn) {
  EXPECT_EQ(kernels::exact_exp_level(Hardware{}), SimdLevel::Scalar);
  for (const testing::LevelBuild& b : testing::runnable_builds()) {
    SCOPED_TRACE(b.name);
    const Hardware held = *Hardware::host().at_level(b.level);
    const bool vector = b.level == SimdLevel::Avx2Fma || b.level == SimdLevel::Avx512;
    if (!vector) {
      EXPECT_EQ(kernels::exact_exp_level(held), SimdLevel::Scalar);
      continue;
    }
#if defined(__GLIBC__) && defined(__x86_64__)
    EXPECT_EQ(kernels::exact_exp_level(held), b.level);
#endif
  }
}

TEST(ExactExp, TheProcessUsesTheVectorBuildWhereItAgreesAndTensorsGetTheScalarValues) {
#if defined(__GLIBC__) && defined(__x86_64__)
  // The builds reproduce this C library, so the probe must accept them; a rejected build would
  // silently cost the speed.
  const Hardware& host = Hardware::host();
  const SimdLevel level = host.layers();
  if (level == SimdLevel::Avx2Fma || level == SimdLevel::Avx512) {
    EXPECT_EQ(kernels::exact_exp_level(host), level);
  }
#endif
  std::vector<float> x = sample_inputs();
  std::vector<float> s = x, g = x, h = x;
  Tensor ts = Tensor::borrowed(s.data(), {s.size()});
  Tensor tg = Tensor::borrowed(g.data(), {g.size()});
  Tensor th = Tensor::borrowed(h.data(), {h.size()});
  silu_inplace(ts, Hardware::host());
  sigmoid_inplace(tg, Hardware::host());
  tanh_inplace(th, Hardware::host());
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(same_value(s[i], sigmoid_scalar(x[i]) * x[i])) << std::hexfloat << x[i];
    ASSERT_TRUE(same_value(g[i], sigmoid_scalar(x[i]))) << std::hexfloat << x[i];
    ASSERT_TRUE(same_value(h[i], tanh_scalar(x[i]))) << std::hexfloat << x[i];
  }
}

}  // namespace
}  // namespace murel
