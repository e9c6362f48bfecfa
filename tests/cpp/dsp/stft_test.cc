#include "dsp/stft/stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "dsp/stft/window.h"

namespace {

using cf = std::complex<float>;

dsp::StftParams model_320() { return dsp::StftParams{320, 320, 160, false}; }

TEST(BuildWindow, ShapesAndPlacement) {
  struct Case {
    const char* name;
    size_t fft, len;
    dsp::WindowShape shape;
    bool symmetric;
    std::vector<std::pair<size_t, float>> expect;  // index, value
  };
  const std::vector<Case> cases = {
      {"single sample centred", 4, 1, dsp::WindowShape::Hann, false, {{0, 0.f}, {1, 1.f}, {2, 0.f}, {3, 0.f}}},
      {"symmetric hann ends and peak", 9, 9, dsp::WindowShape::Hann, true, {{0, 0.f}, {8, 0.f}, {4, 1.f}}},
      {"periodic hann", 8, 8, dsp::WindowShape::Hann, false, {{0, 0.f}, {4, 1.f}, {7, 0.14644662f}}},
      {"symmetric hamming ends", 7, 7, dsp::WindowShape::Hamming, true, {{0, 0.08f}, {6, 0.08f}}},
      {"periodic hamming", 7, 7, dsp::WindowShape::Hamming, false, {{0, 0.08f}}},
      {"odd padding: one zero before, two after", 8, 5, dsp::WindowShape::Hann, true,
       {{0, 0.f}, {1, 0.f}, {3, 1.f}, {5, 0.f}, {6, 0.f}, {7, 0.f}}},
      {"unknown code is blackman", 5, 5, static_cast<dsp::WindowShape>(9), true, {{0, 0.f}, {2, 1.f}}},
      // sin(pi/2 sin^2(pi (k + 1/2) / N)), N = 8: never exactly 0 or 1, symmetric about the centre.
      {"vorbis", 8, 8, dsp::WindowShape::Vorbis, false,
       {{0, 0.0597493f}, {7, 0.0597493f}, {1, 0.4660662f}, {3, 0.9982134f}, {4, 0.9982134f}}},
  };
  for (const Case& c : cases) {
    auto w = dsp::build_window(c.fft, c.len, c.shape, c.symmetric);
    ASSERT_TRUE(w.ok()) << c.name;
    ASSERT_EQ(w->size(), c.fft) << c.name;
    for (auto [i, v] : c.expect) EXPECT_NEAR((*w)[i], v, 1e-6) << c.name << " at " << i;
  }
  // Vorbis is power-complementary at half overlap, which makes its analysis-synthesis pair exact.
  auto vorbis = dsp::build_window(960, 960, dsp::WindowShape::Vorbis, false);
  ASSERT_TRUE(vorbis.ok());
  for (size_t k = 0; k < 480; ++k) {
    const double a = (*vorbis)[k], b = (*vorbis)[k + 480];
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-6) << k;
  }
  auto periodic_hamming = dsp::build_window(7, 7, dsp::WindowShape::Hamming, false);
  EXPECT_GT((*periodic_hamming)[6], 0.1f);
  for (size_t len : {size_t{0}, size_t{5}}) {
    auto bad = dsp::build_window(4, len, dsp::WindowShape::Hann, false);
    ASSERT_FALSE(bad.ok());
    EXPECT_STREQ(bad.error().message(), "window_size must be in [1, fft_size]");
  }
}

TEST(Stft, SizesScaleWithTheDeviceRate) {
  struct Case {
    dsp::StftParams model;
    uint32_t model_rate, device_rate;
    size_t fft, window, hop, device_bins, model_bins, common;
  };
  const std::vector<Case> cases = {
      {model_320(), 16000, 44100, 882, 882, 441, 442, 161, 161},
      {model_320(), 16000, 22050, 441, 441, 220, 221, 161, 161},
      {model_320(), 16000, 8000, 160, 160, 80, 81, 161, 81},
      {model_320(), 16000, 8650, 173, 173, 86, 87, 161, 87},
      {model_320(), 16000, 16000, 320, 320, 160, 161, 161, 161},
      {{960, 960, 480, false}, 48000, 44100, 882, 882, 441, 442, 481, 442},
      {{512, 400, 128, true}, 16000, 48000, 1536, 1200, 384, 769, 257, 257},
      {{320, 1, 160, false}, 16000, 8000, 160, 1, 80, 81, 161, 81},  // window scaled to 0 becomes 1
  };
  for (const Case& c : cases) {
    auto st = dsp::Stft::create(c.model, c.device_rate, c.model_rate);
    ASSERT_TRUE(st.ok()) << c.device_rate << ": " << st.error().message();
    EXPECT_EQ(st->fft_size(), c.fft);
    EXPECT_EQ(st->window_size(), c.window);
    EXPECT_EQ(st->hop_size(), c.hop);
    EXPECT_EQ(st->freq_bins(), c.device_bins);
    EXPECT_EQ(st->spectrum_size(), c.model_bins);
    EXPECT_EQ(st->common_bins(), c.common);
    EXPECT_EQ(st->to_model(), static_cast<float>(c.model.fft_size) / static_cast<float>(c.fft));
  }
}

TEST(Stft, RefusesZeroAndOutOfRangeSizes) {
  struct Case {
    dsp::StftParams model;
    uint32_t model_rate, device_rate;
    const char* message;
  };
  const std::vector<Case> cases = {
      {model_320(), 0, 16000, "sample rates must be > 0"},
      {model_320(), 16000, 0, "sample rates must be > 0"},
      {{0, 0, 0, false}, 16000, 16000, "fft_size must be in [1, 16777216]"},
      {{1, 1, 1, false}, 48000, 8000, "fft_size must be in [1, 16777216]"},
      {{~uint64_t{0}, 4, 2, false}, 8000, 192000, "fft_size must be in [1, 16777216]"},  // no wrap-around
      {{320, 320, 0, false}, 16000, 16000, "hop_size must be in [1, fft_size]"},
      {{320, 320, 1, false}, 16000, 8000, "hop_size must be in [1, fft_size]"},
      {{320, 320, 321, false}, 16000, 16000, "hop_size must be in [1, fft_size]"},
      {{320, 320, ~uint64_t{0}, false}, 16000, 192000, "hop_size must be in [1, fft_size]"},
  };
  for (const Case& c : cases) {
    auto st = dsp::Stft::create(c.model, c.device_rate, c.model_rate);
    ASSERT_FALSE(st.ok());
    EXPECT_STREQ(st.error().message(), c.message);
  }
}

std::vector<float> tone_mix(size_t n, uint32_t rate, uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Tones below 2 kHz stay inside every band tested, plus a little noise.
    x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t) + 0.3 * std::sin(2 * M_PI * 1230 * t)) + u(rng);
  }
  return x;
}

// Analysis then synthesis with no change reproduces the input delayed by fft_size - hop_size.
double round_trip_error(dsp::Stft& st, const std::vector<float>& x) {
  const size_t h = st.hop_size(), delay = st.fft_size() - h;
  std::vector<cf> spec(st.spectrum_size());
  std::vector<float> y;
  for (size_t off = 0; off + h <= x.size(); off += h) {
    std::vector<float> out(h);
    st.analyze(std::span<const float>(x.data() + off, h), spec);
    st.synthesize(spec, out);
    y.insert(y.end(), out.begin(), out.end());
  }
  double num = 0, den = 0;
  for (size_t i = delay + st.fft_size(); i < y.size(); ++i) {
    const double d = y[i] - x[i - delay];
    num += d * d;
    den += static_cast<double>(x[i - delay]) * x[i - delay];
  }
  return std::sqrt(num / den);
}

TEST(Stft, RoundTripAtAndBelowTheModelRate) {
  struct Case {
    dsp::StftParams model;
    uint32_t model_rate, device_rate;
  };
  const std::vector<Case> cases = {
      {model_320(), 16000, 16000},
      {model_320(), 16000, 8000},
      {model_320(), 16000, 8650},                 // prime fft size 173
      {model_320(), 16000, 11025},                // odd 220 / hop 110
      {{321, 321, 107, true}, 16000, 16000},     // odd model size at its own rate
      {{321, 321, 107, false}, 16000, 12000},    // odd model size below its rate: 240
      {{320, 256, 128, false}, 16000, 16000},    // window shorter than the frame
      {{960, 960, 480, false}, 48000, 44100},
      {{960, 960, 480, false, dsp::WindowShape::Vorbis}, 48000, 48000},
      {{960, 960, 480, false, dsp::WindowShape::Vorbis}, 48000, 44100},
  };
  for (const Case& c : cases) {
    auto st = dsp::Stft::create(c.model, c.device_rate, c.model_rate);
    ASSERT_TRUE(st.ok());
    const double err = round_trip_error(*st, tone_mix(20 * st->fft_size(), c.device_rate, c.device_rate));
    EXPECT_LT(err, 1e-5) << "model " << c.model.fft_size << " at " << c.device_rate << " (s=" << st->fft_size() << ")";
  }
}

TEST(Stft, OddSizeKeepsTheImaginaryPartOfTheLastBin) {
  // At 8650 Hz the device frame is 173 samples: bin 86 is an ordinary bin, not Nyquist. A spectrum
  // with only that bin set to a purely imaginary value must synthesise to a non-zero signal.
  auto st = dsp::Stft::create(model_320(), 8650, 16000);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->fft_size(), 173u);
  std::vector<cf> spec(st->spectrum_size());
  spec[86] = {0.0f, 100.0f};
  std::vector<float> out(st->hop_size());
  double energy = 0;
  for (int i = 0; i < 3; ++i) {
    st->synthesize(spec, out);
    for (float v : out) energy += static_cast<double>(v) * v;
  }
  EXPECT_GT(energy, 1e-3);

  // For an even frame the Nyquist bin's imaginary part is dropped.
  auto even = dsp::Stft::create(model_320(), 8000, 16000);
  ASSERT_TRUE(even.ok());
  std::vector<cf> espec(even->spectrum_size());
  espec[80] = {0.0f, 100.0f};
  std::vector<float> eout(even->hop_size());
  for (int i = 0; i < 3; ++i) {
    even->synthesize(espec, eout);
    for (float v : eout) EXPECT_EQ(v, 0.0f);
  }
}

TEST(Stft, BandLimitsAboveTheModelRate) {
  auto st = dsp::Stft::create(model_320(), 44100, 16000);
  ASSERT_TRUE(st.ok());
  std::vector<float> x(st->hop_size(), 0.0f);
  x[7] = 1.0f;
  std::vector<cf> spec(st->spectrum_size(), cf(NAN, NAN));
  st->analyze(x, spec);
  for (const cf& v : spec) EXPECT_FALSE(std::isnan(v.real()) || std::isnan(v.imag()));
  // Below the model rate the bins above the device Nyquist are zero.
  auto low = dsp::Stft::create(model_320(), 8000, 16000);
  std::vector<float> lx(low->hop_size(), 0.5f);
  std::vector<cf> lspec(low->spectrum_size(), cf(NAN, NAN));
  low->analyze(lx, lspec);
  for (size_t k = 81; k < 161; ++k) EXPECT_EQ(lspec[k], cf(0.0f, 0.0f)) << k;
}

// With images_above_band the bins above the device band hold the device spectrum's images (what
// zero-stuffing to the model rate gives: period n, mirrored about the device Nyquist, at the device
// spectrum's own scale); the band itself, and everything at or above the model rate, is as without.
TEST(Stft, ImagesAboveTheBandBelowTheModelRate) {
  struct Case {
    dsp::StftParams model;
    uint32_t model_rate, device_rate;
  };
  const std::vector<Case> cases = {
      {model_320(), 16000, 8000},                // even frame of 160: one mirrored period
      {model_320(), 16000, 8650},                // odd frame of 173
      {model_320(), 16000, 11025},               // 220: the images stop part-way
      {{960, 960, 480, false}, 48000, 8000},     // several periods, mirrored and not
      {model_320(), 16000, 16000},               // at and above the model rate: nothing to fill
      {model_320(), 16000, 44100},
  };
  for (const Case& c : cases) {
    dsp::StftParams with = c.model;
    with.images_above_band = true;
    auto plain = dsp::Stft::create(c.model, c.device_rate, c.model_rate);
    auto filled = dsp::Stft::create(with, c.device_rate, c.model_rate);
    ASSERT_TRUE(plain.ok() && filled.ok());
    const size_t n = plain->fft_size(), h = plain->hop_size(), bins = plain->freq_bins();
    const auto x = tone_mix(3 * h, c.device_rate, 5);
    std::vector<cf> a(plain->spectrum_size()), b(plain->spectrum_size());
    for (size_t i = 0; i < 3; ++i) {
      plain->analyze(std::span<const float>(x.data() + i * h, h), a);
      filled->analyze(std::span<const float>(x.data() + i * h, h), b);
    }
    const size_t common = plain->common_bins();
    for (size_t k = 0; k < common; ++k) EXPECT_EQ(a[k], b[k]) << c.device_rate << " bin " << k;
    for (size_t k = common; k < a.size(); ++k) {
      const size_t j = k % n;
      const cf device = j < bins ? a[j] / plain->to_model() : std::conj(a[n - j]) / plain->to_model();
      EXPECT_NEAR(b[k].real(), device.real(), 1e-5f * (1.0f + std::abs(device))) << c.device_rate << " bin " << k;
      EXPECT_NEAR(b[k].imag(), device.imag(), 1e-5f * (1.0f + std::abs(device))) << c.device_rate << " bin " << k;
    }
    double image_energy = 0.0;
    for (size_t k = common; k < b.size(); ++k) image_energy += std::norm(b[k]);
    if (common < b.size()) EXPECT_GT(image_energy, 1.0) << c.device_rate;
    // The synthesis reads only the device band: the round trip stays exact (above the model rate
    // the transform cuts the band, with or without images).
    if (c.device_rate <= c.model_rate) {
      EXPECT_LT(round_trip_error(*filled, tone_mix(20 * n, c.device_rate, c.device_rate)), 1e-5) << c.device_rate;
    }
  }
}

TEST(Stft, ResetEqualsFresh) {
  auto a = dsp::Stft::create(model_320(), 22050, 16000);
  auto b = dsp::Stft::create(model_320(), 22050, 16000);
  const auto x = tone_mix(a->hop_size() * 6, 22050, 3);
  std::vector<cf> spec(a->spectrum_size()), spec_b(a->spectrum_size());
  std::vector<float> out(a->hop_size()), out_b(a->hop_size());
  for (size_t i = 0; i < 4; ++i) {
    a->analyze(std::span<const float>(x.data() + i * a->hop_size(), a->hop_size()), spec);
    a->synthesize(spec, out);
  }
  a->reset();
  for (size_t i = 4; i < 6; ++i) {
    std::span<const float> hop(x.data() + i * a->hop_size(), a->hop_size());
    a->analyze(hop, spec);
    b->analyze(hop, spec_b);
    EXPECT_EQ(spec, spec_b);
    a->synthesize(spec, out);
    b->synthesize(spec_b, out_b);
    EXPECT_EQ(out, out_b);
  }
}

// The hop takes the sizes the transform was configured with; a debug build stops at any other.
#ifndef NDEBUG
TEST(StftDeathTest, WrongBufferLengthsAssert) {
  auto st = dsp::Stft::create(model_320(), 44100, 16000);
  ASSERT_TRUE(st.ok());
  std::vector<float> hop(441), short_hop(440);
  std::vector<cf> spec(161), short_spec(160);
  EXPECT_DEATH(st->analyze(short_hop, spec), "hop_size");
  EXPECT_DEATH(st->analyze(hop, short_spec), "spectrum_size");
  EXPECT_DEATH(st->synthesize(short_spec, hop), "spectrum_size");
  EXPECT_DEATH(st->synthesize(spec, short_hop), "hop_size");
}
#endif

}  // namespace
