/*
 * Scales the model's transform sizes to the device rate, then converts between device hops and
 * model spectra. analyze() slides a hop into the history, windows and transforms the whole frame,
 * and fits the bins to the model's count. synthesize() goes the other way and overlap-adds the
 * frame, emitting one hop and keeping the rest in tail_. The two directions share no mutable
 * buffers, but each carries state from hop to hop, so hops must be passed in order and reset()
 * called before an unrelated signal.
 */
#include "dsp/stft/stft.h"

#include <cassert>
#include <cstring>

#include "dsp/stft/window.h"

namespace dsp {

namespace {

using veq::Error;
using veq::ErrorKind;

// floor(size * device / model) exactly: a 64-bit size times a 32-bit rate fits in 128 bits.
unsigned __int128 scale(uint64_t size, uint32_t device_rate, uint32_t model_rate) {
  // A size of 1024 at 44100 against 48000 gives 940.8, so 940. Multiplying before dividing keeps
  // the fraction from being lost early.
  return static_cast<unsigned __int128>(size) * device_rate / model_rate;
}

}  // namespace

veq::Result<Stft> Stft::create(const StftParams& model, uint32_t device_rate, uint32_t model_rate,
                                 const veq::Hardware& hardware) {
  if (device_rate == 0 || model_rate == 0) {
    return Error::make(ErrorKind::Invalid, "sample rates must be > 0");
  }
  const unsigned __int128 s = scale(model.fft_size, device_rate, model_rate);
  if (s == 0 || s > ComplexFft::kMaxLength) {
    return Error::make(ErrorKind::Invalid, "fft_size must be in [1, %zu]", ComplexFft::kMaxLength);
  }
  Stft st;
  st.fft_size_ = static_cast<size_t>(s);
  const unsigned __int128 w = scale(model.window_size, device_rate, model_rate);
  // The window is clamped to [1, fft_size], the range build_window accepts, whereas a hop outside
  // that range is an error.
  st.window_size_ = w == 0 ? 1 : (w > s ? st.fft_size_ : static_cast<size_t>(w));
  const unsigned __int128 h = scale(model.hop_size, device_rate, model_rate);
  if (h == 0 || h > s) {
    return Error::make(ErrorKind::Invalid, "hop_size must be in [1, fft_size]");
  }
  st.hop_size_ = static_cast<size_t>(h);
  st.freq_bins_ = st.fft_size_ / 2 + 1;
  st.spectrum_size_ = static_cast<size_t>(model.fft_size / 2 + 1);
  st.common_bins_ = st.freq_bins_ < st.spectrum_size_ ? st.freq_bins_ : st.spectrum_size_;
  st.images_above_band_ = model.images_above_band;
  // An unnormalised transform sums over its length, so bin values grow with the frame size; these
  // ratios move them between the two scales. With 1024 and 940, to_model_ is about 1.089.
  st.to_model_ = static_cast<float>(model.fft_size) / static_cast<float>(st.fft_size_);
  st.to_device_ = static_cast<float>(st.fft_size_) / static_cast<float>(model.fft_size);

  const size_t n = st.fft_size_, hop = st.hop_size_;
  VEQ_ASSIGN(st.analysis_window_, build_window(n, st.window_size_, model.shape, model.symmetric));
  VEQ_ASSIGN(st.forward_, RealFft::create(n, hardware));
  VEQ_ASSIGN(st.inverse_, RealFft::create(n, hardware));

  VEQ_ASSIGN(Buffer<float> w_syn, build_window(n, st.window_size_, model.shape, model.symmetric));
  VEQ_ASSIGN(Buffer<float> norm, Buffer<float>::zeroed(hop));
  // Samples a hop apart land on the same output position when frames overlap, so norm gathers the
  // squared window per position. With n = 4 and hop = 2, norm[0] is w[0]^2 + w[2]^2. Dividing by
  // it makes the analysis and synthesis windows together sum to one.
  for (size_t i = 0; i < n; ++i) norm[i % hop] += w_syn[i] * w_syn[i];
  const float inv_n = 1.0f / static_cast<float>(n);
  for (size_t i = 0; i < n; ++i) {
    // Where the window is practically zero in every overlapping frame there is nothing to restore,
    // and dividing would blow up, so the weight becomes 0.
    const float d = norm[i % hop];
    const float v = d > 1e-10f ? w_syn[i] / d : 0.0f;
    // The inverse transform is unnormalised; its 1/n lives here.
    w_syn[i] = v * inv_n;
  }
  st.synthesis_window_ = std::move(w_syn);

  VEQ_ASSIGN(st.history_, Buffer<float>::zeroed(n));
  VEQ_ASSIGN(st.windowed_, Buffer<float>::zeroed(n));
  VEQ_ASSIGN(st.forward_out_, Buffer<float>::zeroed(2 * st.freq_bins_));
  VEQ_ASSIGN(st.device_spectrum_, Buffer<float>::zeroed(2 * st.freq_bins_));
  VEQ_ASSIGN(st.frame_, Buffer<float>::zeroed(n));
  VEQ_ASSIGN(st.tail_, Buffer<float>::zeroed(n - hop));
  return st;
}

void Stft::analyze(std::span<const float> hop, std::span<std::complex<float>> spectrum) noexcept {
  assert(hop.size() == hop_size_ && spectrum.size() == spectrum_size_);
  const size_t n = fft_size_, h = hop_size_;
  float* hist = history_.data();
  // Source and destination overlap whenever the hop is less than half the frame, hence memmove
  // rather than memcpy.
  std::memmove(hist, hist + h, (n - h) * sizeof(float));
  std::memcpy(hist + n - h, hop.data(), h * sizeof(float));
  const float* win = analysis_window_.data();
  float* x = windowed_.data();
  for (size_t i = 0; i < n; ++i) x[i] = hist[i] * win[i];
  forward_.forward(x, forward_out_.data());
  const float* X = forward_out_.data();
  float* out = reinterpret_cast<float*>(spectrum.data());
  for (size_t k = 0; k < common_bins_; ++k) {
    out[2 * k] = X[2 * k] * to_model_;
    out[2 * k + 1] = X[2 * k + 1] * to_model_;
  }
  if (!images_above_band_) {
    for (size_t k = common_bins_; k < spectrum_size_; ++k) spectrum[k] = {0.0f, 0.0f};
    return;
  }
  // The spectrum of the device frame zero-stuffed to the model's length repeats with period n,
  // each period mirrored about the device Nyquist (X[n - j] = conj X[j]).
  for (size_t k = common_bins_; k < spectrum_size_; ++k) {
    // With n = 4 there are 3 device bins: k = 3 takes conj X[1], k = 4 wraps to X[0] and k = 5 to
    // X[1].
    const size_t j = k % n;
    spectrum[k] = j < freq_bins_ ? std::complex<float>(X[2 * j], X[2 * j + 1])
                                 : std::complex<float>(X[2 * (n - j)], -X[2 * (n - j) + 1]);
  }
}

void Stft::synthesize(std::span<const std::complex<float>> spectrum, std::span<float> hop) noexcept {
  assert(hop.size() == hop_size_ && spectrum.size() == spectrum_size_);
  const size_t n = fft_size_, h = hop_size_;
  const float* in = reinterpret_cast<const float*>(spectrum.data());
  float* Y = device_spectrum_.data();
  for (size_t k = 0; k < common_bins_; ++k) {
    Y[2 * k] = in[2 * k] * to_device_;
    Y[2 * k + 1] = in[2 * k + 1] * to_device_;
  }
  // When the device frame has more bins than the model's, the extra ones are silent. They must be
  // written each time because the buffer is reused.
  for (size_t k = common_bins_; k < freq_bins_; ++k) {
    Y[2 * k] = 0.0f;
    Y[2 * k + 1] = 0.0f;
  }
  // DC is real; the last bin is the (real) Nyquist bin only for an even size. For an odd size it is
  // an ordinary bin whose imaginary part must be kept.
  Y[1] = 0.0f;
  if (n % 2 == 0) Y[2 * (freq_bins_ - 1) + 1] = 0.0f;
  float* y = frame_.data();
  inverse_.inverse(Y, y);
  const float* syn = synthesis_window_.data();
  for (size_t i = 0; i < n; ++i) y[i] = y[i] * syn[i];
  float* tail = tail_.data();
  for (size_t i = 0; i < n - h; ++i) y[i] = y[i] + tail[i];
  std::memcpy(hop.data(), y, h * sizeof(float));
  // Taken after the old tail was added, so sums from earlier frames carry on when more than two
  // frames overlap.
  std::memcpy(tail, y + h, (n - h) * sizeof(float));
}

void Stft::reset() {
  history_.fill(0.0f);
  tail_.fill(0.0f);
}

}  // namespace dsp
