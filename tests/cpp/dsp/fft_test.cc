#include "dsp/fft/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

using cd = std::complex<double>;

std::vector<dsp::FftLevel> supported_levels() {
  std::vector<dsp::FftLevel> out;
  for (auto l : {dsp::FftLevel::Scalar, dsp::FftLevel::Sse2, dsp::FftLevel::Avx2}) {
    if (dsp::fft_level_runs(veq::Hardware::host(), l)) out.push_back(l);
  }
  return out;
}

// e^(-2 pi i t / n) for t < n, in double.
std::vector<cd> roots(size_t n) {
  std::vector<cd> w(n);
  for (size_t t = 0; t < n; ++t) w[t] = std::polar(1.0, -2.0 * M_PI * static_cast<double>(t) / static_cast<double>(n));
  return w;
}

cd dft_bin(const std::vector<float>& x, const std::vector<cd>& w, size_t k) {
  const size_t n = x.size();
  cd acc = 0;
  size_t t = 0;
  for (size_t j = 0; j < n; ++j) {
    acc += static_cast<double>(x[j]) * w[t];
    t += k;
    if (t >= n) t -= n;
  }
  return acc;
}

// Unnormalised inverse of a half spectrum at sample j; the imaginary parts of DC and (even n) Nyquist are ignored.
double idft_sample(const std::vector<float>& spec, const std::vector<cd>& w, size_t n, size_t j) {
  const size_t bins = n / 2 + 1;
  double acc = spec[0];
  size_t t = 0;
  for (size_t k = 1; k < bins; ++k) {
    t += j;
    if (t >= n) t -= n;
    const cd c(spec[2 * k], spec[2 * k + 1]);
    const double term = (c * std::conj(w[t])).real();
    acc += (n % 2 == 0 && k == bins - 1) ? static_cast<double>(spec[2 * k]) * std::conj(w[t]).real() : 2.0 * term;
  }
  return acc;
}

struct Errors {
  double fwd = 0, inv = 0, round_trip = 0;
};

// Reference values for every bin and sample when full is set, else for a few random positions
// (scaled by the whole-signal energy, known exactly from Parseval).
Errors check_length(size_t n, dsp::FftLevel level, bool full, std::mt19937& rng) {
  auto plan = dsp::RealFft::create(n, level);
  EXPECT_TRUE(plan.ok()) << n;
  dsp::RealFft& fft = plan.value();
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n), spec(2 * fft.bins(), NAN), y(n, NAN), spec_in(2 * fft.bins());
  for (auto& v : x) v = u(rng);
  for (auto& v : spec_in) v = u(rng);
  const auto w = roots(n);

  fft.forward(x.data(), spec.data());
  double energy = 0;  // sum over the half spectrum of |X|^2, via Parseval on the full one
  for (float v : x) energy += static_cast<double>(v) * v;
  energy *= static_cast<double>(n);
  Errors e;
  std::vector<size_t> ks;
  if (full) {
    for (size_t k = 0; k < fft.bins(); ++k) ks.push_back(k);
  } else {
    std::uniform_int_distribution<size_t> pick(0, fft.bins() - 1);
    ks = {0, fft.bins() - 1};
    for (int i = 0; i < 6; ++i) ks.push_back(pick(rng));
  }
  double num = 0;
  for (size_t k : ks) num += std::norm(cd(spec[2 * k], spec[2 * k + 1]) - dft_bin(x, w, k));
  e.fwd = std::sqrt(num / ks.size() / (energy / n));

  fft.inverse(spec_in.data(), y.data());
  std::vector<size_t> js;
  if (full) {
    for (size_t j = 0; j < n; ++j) js.push_back(j);
  } else {
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    for (int i = 0; i < 8; ++i) js.push_back(pick(rng));
  }
  double inum = 0, iden = 0;  // iden: energy of the exact output, from Parseval
  for (size_t k = 0; k < fft.bins(); ++k) {
    const bool single = k == 0 || (n % 2 == 0 && k == fft.bins() - 1);
    const double re = spec_in[2 * k], im = single ? 0.0 : spec_in[2 * k + 1];
    iden += (single ? 1.0 : 2.0) * (re * re + im * im);
  }
  iden *= static_cast<double>(n);  // sum_j y[j]^2 = n * sum_k |Y_k|^2 over the full spectrum
  for (size_t j : js) {
    const double d = y[j] - idft_sample(spec_in, w, n, j);
    inum += d * d;
  }
  e.inv = std::sqrt(inum / js.size() / (iden / n));

  // Round trip and Parseval over every sample.
  std::vector<float> back(n);
  fft.inverse(spec.data(), back.data());
  double rt = 0, xe = 0;
  for (size_t j = 0; j < n; ++j) {
    const double d = back[j] / static_cast<double>(n) - x[j];
    rt += d * d;
    xe += static_cast<double>(x[j]) * x[j];
  }
  e.round_trip = std::sqrt(rt / xe);
  double half = 0;
  for (size_t k = 0; k < fft.bins(); ++k) {
    const bool single = k == 0 || (n % 2 == 0 && k == fft.bins() - 1);
    half += (single ? 1.0 : 2.0) * std::norm(cd(spec[2 * k], spec[2 * k + 1]));
  }
  EXPECT_NEAR(half / energy, 1.0, 1e-5) << "Parseval, n=" << n;
  return e;
}

bool full_reference(size_t n) {
  if (n <= 320) return true;
  for (size_t s : {441u, 480u, 512u, 882u, 960u, 1021u, 1031u, 1323u, 1764u, 1920u, 2048u, 2311u, 2646u, 3583u, 3840u,
                   3989u, 4000u}) {
    if (n == s) return true;
  }
  return false;
}

TEST(RealFft, EveryLengthUpTo4000AgainstDoubleDft) {
  std::mt19937 rng(1234);
  for (dsp::FftLevel level : supported_levels()) {
    double worst = 0;
    size_t worst_n = 0;
    for (size_t n = 1; n <= 4000; ++n) {
      // Every length on the widest level; the narrower levels on a stride plus the full-reference set.
      if (level != dsp::fft_level(veq::Hardware::host()) && n % 7 != 0 && !full_reference(n)) continue;
      const Errors e = check_length(n, level, full_reference(n), rng);
      const double m = std::max({e.fwd, e.inv, e.round_trip});
      if (m > worst) worst = m, worst_n = n;
      ASSERT_LE(e.fwd, 1e-5) << "forward n=" << n << " level " << dsp::fft_level_name(level);
      ASSERT_LE(e.inv, 1e-5) << "inverse n=" << n << " level " << dsp::fft_level_name(level);
      ASSERT_LE(e.round_trip, 1e-5) << "round trip n=" << n << " level " << dsp::fft_level_name(level);
    }
    std::printf("level %s: worst relative error %.3g at n=%zu\n", dsp::fft_level_name(level), worst, worst_n);
  }
}

TEST(RealFft, InverseIgnoresImaginaryPartsOfRealBinsOnly) {
  for (size_t n : {8u, 9u, 441u, 882u}) {
    auto plan = dsp::RealFft::create(n);
    ASSERT_TRUE(plan.ok());
    std::vector<float> spec(2 * plan->bins(), 0.0f), y(n), y2(n);
    spec[2 * (plan->bins() - 1)] = 1.0f;
    plan->inverse(spec.data(), y.data());
    spec[1] = 5.0f;                            // DC imaginary: always ignored
    spec[2 * (plan->bins() - 1) + 1] = 3.0f;   // last bin imaginary: ignored only when it is Nyquist
    plan->inverse(spec.data(), y2.data());
    double diff = 0;
    for (size_t j = 0; j < n; ++j) diff += std::fabs(y[j] - y2[j]);
    if (n % 2 == 0) EXPECT_LT(diff, 1e-4) << n;
    else EXPECT_GT(diff, 1.0) << n;
  }
}

TEST(RealFft, RefusesLengthsOutOfRange) {
  for (size_t n : {size_t{0}, dsp::ComplexFft::kMaxLength + 1}) {
    auto plan = dsp::RealFft::create(n);
    ASSERT_FALSE(plan.ok());
    EXPECT_NE(std::string(plan.error().message()).find("fft length must be in [1,"), std::string::npos);
  }
}

TEST(RealFft, CheckedFormsRefuseWrongLengths) {
  auto plan = dsp::RealFft::create(10);
  ASSERT_TRUE(plan.ok());
  std::vector<float> x(10), spec(12), bad(11);
  EXPECT_TRUE(plan->forward(x, spec).ok());
  EXPECT_STREQ(plan->forward(x, bad).error().message(), "output must be exactly freq_bins (6)");
  EXPECT_FALSE(plan->inverse(bad, x).ok());
  EXPECT_FALSE(plan->forward(bad, spec).ok());
}

// The plan follows the description it is handed, not the machine the test runs on: a portable
// description picks the 128-bit unit and refuses the AVX2 one even where this processor has AVX2.
TEST(FftLevel, PlansFollowTheDescriptionTheyAreHanded) {
  using L = veq::SimdLevel;
  const veq::Hardware portable;
  EXPECT_EQ(dsp::fft_level(portable), dsp::FftLevel::Sse2);
  EXPECT_FALSE(dsp::fft_level_runs(portable, dsp::FftLevel::Avx2));
  auto refused = dsp::ComplexFft::create(16, dsp::FftLevel::Avx2, portable);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), veq::ErrorKind::Unsupported);
  EXPECT_TRUE(dsp::RealFft::create(320, portable).ok());

  const veq::Hardware& host = veq::Hardware::host();
  for (L level : {L::Scalar, L::Sse42, L::Avx2Fma, L::Avx512}) {
    const auto held = host.at_level(level);
    if (!held) continue;
    SCOPED_TRACE(static_cast<int>(level));
    const bool wide = level == L::Avx2Fma || level == L::Avx512;
    EXPECT_EQ(dsp::fft_level(*held), wide ? dsp::FftLevel::Avx2 : dsp::FftLevel::Sse2);
    EXPECT_EQ(dsp::fft_level_runs(*held, dsp::FftLevel::Avx2), held->runs(L::Avx2Fma));
    EXPECT_TRUE(dsp::fft_level_runs(*held, dsp::fft_level(*held)));
  }
}

}  // namespace
