// Double-precision GRU written from the layer's equations (gate order r, z, n; weights [in, 3H];
// the reset gate scales the hidden projection including its bias), for the GRU-based tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace murel::testing {

struct RefGruLayer {
  std::vector<float> wih;  // [in, 3H] row-major
  std::vector<float> whh;  // [H, 3H] row-major
  std::vector<float> bih;  // 3H, empty: none
  std::vector<float> bhh;  // 3H, empty: none
  uint64_t in = 0;
};

class RefGru {
 public:
  RefGru(uint64_t hidden, std::vector<RefGruLayer> layers, bool use_bias, uint64_t batch)
      : H_(hidden), layers_(std::move(layers)), bias_(use_bias), batch_(batch) {
    reset();
  }

  void reset() { h_.assign(layers_.size(), std::vector<double>(batch_ * H_, 0.0)); }

  // One time step for every batch row: x holds batch rows of the first layer's input width.
  // Returns the top layer's new hidden rows.
  std::vector<double> step(const std::vector<double>& x) {
    std::vector<double> in = x;
    for (size_t l = 0; l < layers_.size(); ++l) {
      const RefGruLayer& L = layers_[l];
      std::vector<double>& h = h_[l];
      std::vector<double> next(batch_ * H_);
      for (uint64_t b = 0; b < batch_; ++b) {
        const uint64_t G = 3 * H_;
        std::vector<double> gx(G, 0.0), gh(G, 0.0);
        for (uint64_t j = 0; j < G; ++j) {
          for (uint64_t k = 0; k < L.in; ++k) gx[j] += in[b * L.in + k] * L.wih[k * G + j];
          for (uint64_t k = 0; k < H_; ++k) gh[j] += h[b * H_ + k] * L.whh[k * G + j];
          if (bias_) {
            gx[j] += L.bih[j];
            gh[j] += L.bhh[j];
          }
        }
        for (uint64_t u = 0; u < H_; ++u) {
          const double r = sigmoid(gx[u] + gh[u]);
          const double z = sigmoid(gx[H_ + u] + gh[H_ + u]);
          const double n = std::tanh(r * gh[2 * H_ + u] + gx[2 * H_ + u]);
          next[b * H_ + u] = (1.0 - z) * n + z * h[b * H_ + u];
        }
      }
      h = next;
      in = next;
    }
    return in;
  }

  const std::vector<double>& state(size_t layer) const { return h_[layer]; }

 private:
  static double sigmoid(double a) { return 1.0 / (1.0 + std::exp(-a)); }

  uint64_t H_;
  std::vector<RefGruLayer> layers_;
  bool bias_;
  uint64_t batch_;
  std::vector<std::vector<double>> h_;
};

}  // namespace murel::testing
