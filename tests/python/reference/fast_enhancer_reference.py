"""Double-precision NumPy reference of FastEnhancer, built from the writer's records
(python/veqtools), so that a test can stream one seeded model through the C++ network and
through this reference and compare every frame.

Batch one throughout, with the batch axis dropped: feature maps are [C, T, F] (frequency last), the
runner's window is [2, F, K] (real and imaginary planes, frames oldest first), an output frame is
[2, F].
"""

from __future__ import annotations

import math
from typing import Any, List, Optional

import numpy as np

RELU, LEAKY_RELU, GELU, SIGMOID, SILU, TANH, LINEAR = range(7)
BN_EPS = 1e-5


def as_array(t: Any) -> np.ndarray:
    return np.asarray(t, dtype=np.float64)


def sigmoid(x: np.ndarray) -> np.ndarray:
    return 1.0 / (1.0 + np.exp(-x))


def activation(x: np.ndarray, code: Optional[int]) -> np.ndarray:
    if code is None or code == LINEAR:
        return x
    if code == RELU:
        return np.maximum(x, 0.0)
    if code == GELU:
        return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))
    if code == SIGMOID:
        return sigmoid(x)
    if code == SILU:
        return x * sigmoid(x)
    if code == TANH:
        return np.tanh(x)
    raise ValueError(f"activation {code} is not used by FastEnhancer blocks")


def linear(x: np.ndarray, p: Any) -> np.ndarray:
    """Over the last axis; the weight is stored [in, out]."""
    y = x @ as_array(p.weight)
    if p.bias is not None:
        y = y + as_array(p.bias)
    return y


def correlate(x: np.ndarray, conv: Any, kt: int, kf: int, fstride: int) -> np.ndarray:
    """Dense cross-correlation of a padded [C, T, F] map; weight rows are output channels, columns
    run over input channel, kernel row, kernel column."""
    c_in, t_in, f_in = x.shape
    w = as_array(conv.weight)
    w = w.reshape(w.shape[0], c_in, kt, kf)
    t_out = t_in - kt + 1
    f_out = (f_in - kf) // fstride + 1
    y = np.zeros((w.shape[0], t_out, f_out))
    for i in range(kt):
        for j in range(kf):
            patch = x[:, i:i + t_out, j:j + fstride * (f_out - 1) + 1:fstride]
            y += np.einsum("oc,ctf->otf", w[:, :, i, j], patch)
    if conv.bias is not None:
        y += as_array(conv.bias)[:, None, None]
    return y


def conv_norm_act(x: np.ndarray, p: Any, kt: int, kf: int, lookahead: int = 0, fstride: int = 1,
                  act: Optional[int] = None) -> np.ndarray:
    """Zero padding that keeps the width at stride 1 (the larger half on the right) and the time
    extent (kt - 1 - lookahead frames before, lookahead after), dense convolution, batch norm,
    activation."""
    left = (kf - 1) // 2
    x = np.pad(x, ((0, 0), (kt - 1 - lookahead, lookahead), (left, kf - 1 - left)))
    y = correlate(x, p.conv, kt, kf, fstride)
    n = p.norm
    scale = as_array(n.weight) / np.sqrt(as_array(n.running_var) + BN_EPS)
    shift = as_array(n.bias) - as_array(n.running_mean) * scale
    y = y * scale[:, None, None] + shift[:, None, None]
    return activation(y, act)


def pixel_shuffle(x: np.ndarray, conv: Any, kf: int, factor: int, out_channels: int) -> np.ndarray:
    """Width-keeping (1, kf) convolution to factor * out_channels channels; channel group j
    becomes sub-bin j of every bin."""
    left = (kf - 1) // 2
    y = correlate(np.pad(x, ((0, 0), (0, 0), (left, kf - 1 - left))), conv, 1, kf, 1)
    _, t, f = y.shape
    y = y.reshape(factor, out_channels, t, f)  # [j, k, t, f]
    return y.transpose(1, 2, 3, 0).reshape(out_channels, t, f * factor)


def gru_step(x: np.ndarray, h: np.ndarray, layer: Any) -> np.ndarray:
    """One step for a batch of rows; weight columns and biases grouped reset | update | candidate."""
    H = h.shape[-1]
    gx = x @ as_array(layer.weight_ih) + as_array(layer.bias_ih)
    gh = h @ as_array(layer.weight_hh) + as_array(layer.bias_hh)
    r = sigmoid(gx[:, :H] + gh[:, :H])
    z = sigmoid(gx[:, H:2 * H] + gh[:, H:2 * H])
    n = np.tanh(gx[:, 2 * H:] + r * gh[:, 2 * H:])
    return (1.0 - z) * n + z * h


class FastEnhancer:
    def __init__(self, config: Any, params: Any):
        self.c = config
        self.p = params
        c = config
        self.L, self.D, self.R = c.encoder_layers, c.decoder_layers, c.rnn_former_blocks
        self.K, self.Z, self.s = c.filter_order, c.encoder_lookahead, c.input_stride
        self.states: List[Optional[np.ndarray]] = [None] * self.R

    def reset(self) -> None:
        self.states = [None] * self.R

    def encoder(self, x: np.ndarray) -> List[np.ndarray]:
        c, enc = self.c, self.p.encoder
        outs = [conv_norm_act(x, enc.first_layer, 1, c.input_kernel, 0, self.s, c.activation)]
        for i in range(self.L):
            z = self.Z if i < c.lookahead_layers else 0
            outs.append(conv_norm_act(outs[-1], enc.layers[i], z + 1, c.encoder_kernel, z, 1, c.activation))
        # Only the frame being enhanced (the oldest of the Z + 1) goes on.
        return [e[:, :1, :] for e in outs]

    def block(self, i: int, x: np.ndarray) -> np.ndarray:
        """x [Q, H] (one frame): GRU per bin, linear and residual; then frequency network and
        channel linear with a residual."""
        b = self.p.rnn_former.blocks[i]
        h = self.states[i] if self.states[i] is not None else np.zeros_like(x)
        h = gru_step(x, h, b.gru.layers[0])
        self.states[i] = h
        z = linear(h, b.gru_linear) + x
        q = linear(np.maximum(linear(z.T, b.freq_linear1), 0.0), b.freq_linear2)  # [H, Q]
        return linear(q.T, b.channel_linear) + z

    def rnn_former(self, h: np.ndarray) -> np.ndarray:
        rf = self.p.rnn_former
        x = linear(h, rf.freq_in)  # [C, 1, Q]
        x = conv_norm_act(x, rf.conv_in, 1, 1)  # [H, 1, Q]
        y = x[:, 0, :].T  # [Q, H]
        for i in range(self.R):
            y = self.block(i, y)
        x = conv_norm_act(y.T[:, None, :], rf.conv_out, 1, 1)  # [C, 1, Q]
        return linear(x, rf.freq_out) + h

    def decoder(self, x: np.ndarray, skips: List[np.ndarray]) -> np.ndarray:
        c, dec = self.c, self.p.decoder
        newest_first = skips[::-1]
        for j in range(self.D):
            layer = dec.layers[j]
            x = conv_norm_act(np.concatenate([x, newest_first[j]]), layer.merge_conv, 1, 1, act=c.activation)
            x = conv_norm_act(x, layer.freq_conv, 1, c.decoder_kernel, act=c.activation)
        x = np.concatenate([x, newest_first[self.D]])
        x = conv_norm_act(x, dec.output_layer.merge_conv, 1, 1, act=c.activation)
        taps = pixel_shuffle(x, dec.output_layer.freq_conv.conv, c.input_kernel, self.s, 2 * self.K)
        # Channel k: real part of tap k for k < K, imaginary part of tap k - K otherwise.
        return taps[:, 0, :].reshape(2, self.K, -1).transpose(0, 2, 1)  # [2, F - 1, K]

    def forward(self, window: np.ndarray) -> np.ndarray:
        window = np.asarray(window, np.float64)
        F = window.shape[1]
        S = window[:, :F - 1, :]
        X = S.transpose(0, 2, 1)[:, self.K - 1 - self.Z:, :]  # newest Z + 1 frames, [2, Z + 1, F - 1]
        skips = self.encoder(X)
        coeff = self.decoder(self.rnn_former(skips[-1]), skips)
        spec = S[0] + 1j * S[1]
        w = coeff[0] + 1j * coeff[1]
        y = (w * spec).sum(axis=1)
        out = np.zeros((2, F))
        out[0, :F - 1] = y.real
        out[1, :F - 1] = y.imag
        return out


def stream(net: FastEnhancer, frames: np.ndarray, reset_at: Optional[int] = None) -> np.ndarray:
    """Runs [hops, 2, F] frames through the runner's window of K frames; returns [hops, 2, F]."""
    hops, _, F = frames.shape
    window = np.zeros((2, F, net.K))
    out = np.zeros((hops, 2, F))
    for t in range(hops):
        if t == reset_at:
            net.reset()
            window[:] = 0.0
        window = np.concatenate([window[:, :, 1:], frames[t][:, :, None]], axis=2)
        out[t] = net.forward(window)
    return out
