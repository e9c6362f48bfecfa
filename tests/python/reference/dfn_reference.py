"""Double-precision NumPy reference of the DeepFilterNet family (DeepFilterNet, DfnVad).

Built from the writer's records (python/veqtools), so a test can stream the same
seeded model through the C++ networks and through this reference and compare every frame.
Activations are [C, T, F] (batch 1, batch axis dropped); complex spectra are [2, F, T] windows
with the real part at index 0 and the frames oldest first.
"""

from __future__ import annotations

import math
from typing import Any, List, Optional, Tuple

import numpy as np

RELU, LEAKY_RELU, GELU, SIGMOID, SILU, TANH, LINEAR = range(7)


def arr(t: Any) -> np.ndarray:
    """A record tensor as a float64 array (writer `Strided` views are materialised)."""
    if hasattr(t, "strides") and hasattr(t, "data") and not isinstance(t, np.ndarray):
        flat = np.asarray(t.data, dtype=np.float64).reshape(-1)
        return np.lib.stride_tricks.as_strided(flat, shape=tuple(t.shape),
                                               strides=tuple(8 * s for s in t.strides)).copy()
    return np.asarray(t, dtype=np.float64)


def sigmoid(x: np.ndarray) -> np.ndarray:
    return 1.0 / (1.0 + np.exp(-x))


def activate(x: np.ndarray, act: Optional[int]) -> np.ndarray:
    if act is None or act == LINEAR:
        return x
    if act == RELU:
        return np.maximum(x, 0.0)
    if act == SIGMOID:
        return sigmoid(x)
    if act == SILU:
        return x * sigmoid(x)
    if act == TANH:
        return np.tanh(x)
    if act == GELU:
        erf = np.vectorize(math.erf)
        return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))
    raise ValueError(f"activation {act} not supported here")


# ---------------------------------------------------------------------------------------------
# Layers


def conv2d(x: np.ndarray, weight: Any, bias: Any, groups: int, kernel: Tuple[int, int],
           fstride: int = 1, fdilation: int = 1) -> np.ndarray:
    """Cross-correlation of an already padded [C, T, F] map; weight [O, (C/groups)*kt*kf], the
    columns running over input channel, kernel row, kernel column."""
    w = arr(weight)
    c_in, t_in, f_in = x.shape
    kt, kf = kernel
    o = w.shape[0]
    cg, og = c_in // groups, o // groups
    w = w.reshape(groups, og, cg, kt, kf)
    xg = x.reshape(groups, cg, t_in, f_in)
    t_out = t_in - kt + 1
    f_out = (f_in - fdilation * (kf - 1) - 1) // fstride + 1
    y = np.zeros((groups, og, t_out, f_out))
    for i in range(kt):
        for j in range(kf):
            cols = xg[:, :, i:i + t_out, j * fdilation: j * fdilation + fstride * (f_out - 1) + 1: fstride]
            y += np.einsum("goc,gctf->gotf", w[:, :, :, i, j], cols)
    y = y.reshape(o, t_out, f_out)
    if bias is not None:
        y += arr(bias).reshape(-1)[:, None, None]
    return y


def batch_norm(x: np.ndarray, p: Any, eps: float = 1e-5) -> np.ndarray:
    g, b = arr(p.weight).reshape(-1), arr(p.bias).reshape(-1)
    mu, var = arr(p.running_mean).reshape(-1), arr(p.running_var).reshape(-1)
    return (x - mu[:, None, None]) / np.sqrt(var[:, None, None] + eps) * g[:, None, None] + b[:, None, None]


def conv_norm_act(x: np.ndarray, p: Any, c_in: int, c_out: int, kernel: Tuple[int, int], *, lookahead: int = 0,
                  fstride: int = 1, activation: Optional[int] = RELU, fpad: bool = True, tpad: bool = True,
                  separable: bool = False, norm: bool = True) -> np.ndarray:
    kt, kf = kernel
    left = right = top = bottom = 0
    if fpad:
        total = kf - 1
        left, right = total // 2, total - total // 2
    if tpad:
        top, bottom = kt - 1 - lookahead, lookahead
    x = np.pad(x, ((0, 0), (top, bottom), (left, right)))
    groups = math.gcd(c_in, c_out) if separable else 1
    y = conv2d(x, p.conv.weight, p.conv.bias, groups, kernel, fstride)
    if separable and groups > 1 and (kt, kf) != (1, 1):
        y = conv2d(y, p.pointwise.weight, p.pointwise.bias, 1, (1, 1))
    if norm:
        y = batch_norm(y, p.norm)
    return activate(y, activation)


def pixel_shuffle_block(x: np.ndarray, p: Any, c_in: int, c_out: int, factor: int, kernel: Tuple[int, int],
                        separable: bool) -> np.ndarray:
    kt, kf = kernel
    x = np.pad(x, ((0, 0), (kt - 1, 0), ((kf - 1) // 2, (kf - 1) - (kf - 1) // 2)))
    if separable:
        y = conv2d(x, p.conv.weight, p.conv.bias, c_in, kernel)
        y = conv2d(y, p.pointwise.weight, p.pointwise.bias, 1, (1, 1))
    else:
        y = conv2d(x, p.conv.weight, p.conv.bias, 1, kernel)
    y = np.maximum(batch_norm(y, p.norm), 0.0)
    wide, t, f = y.shape
    out = np.zeros((c_out, t, f * factor))
    for j in range(factor):
        for k in range(c_out):
            out[k, :, j::factor] = y[j * c_out + k]
    return out


def linear(x: np.ndarray, p: Any) -> np.ndarray:
    y = x @ arr(p.weight)
    if p.bias is not None:
        y = y + arr(p.bias).reshape(-1)
    return y


def grouped_linear(x: np.ndarray, p: Any, in_features: int, out_features: int, groups: int) -> np.ndarray:
    i, o = in_features // groups, out_features // groups
    return np.concatenate([linear(x[..., k * i:(k + 1) * i], p.groups[k]) for k in range(groups)], axis=-1)


class Gru:
    """Stacked GRU over [T, H_in] rows, gates ordered reset, update, candidate."""

    def __init__(self, p: Any, hidden: int, layers: int):
        self.layers = [(arr(l.weight_ih), arr(l.weight_hh), arr(l.bias_ih).reshape(-1), arr(l.bias_hh).reshape(-1))
                       for l in p.layers[:layers]]
        self.hidden = hidden
        self.state = np.zeros((layers, hidden))

    def reset(self) -> None:
        self.state[:] = 0.0

    def __call__(self, x: np.ndarray) -> np.ndarray:
        H = self.hidden
        for l, (wi, wh, bi, bh) in enumerate(self.layers):
            h = self.state[l]
            out = np.zeros((x.shape[0], H))
            for t in range(x.shape[0]):
                gx, gh = x[t] @ wi + bi, h @ wh + bh
                r = sigmoid(gx[:H] + gh[:H])
                z = sigmoid(gx[H:2 * H] + gh[H:2 * H])
                n = np.tanh(gx[2 * H:] + r * gh[2 * H:])
                h = (1.0 - z) * n + z * h
                out[t] = h
            self.state[l] = h
            x = out
        return x


class SqueezedGru:
    def __init__(self, p: Any, input_size: int, hidden: int, layers: int, groups: int,
                 output_size: Optional[int] = None):
        self.p, self.input_size, self.hidden, self.groups, self.output_size = p, input_size, hidden, groups, output_size
        self.gru = Gru(p.gru, hidden, layers)

    def reset(self) -> None:
        self.gru.reset()

    def __call__(self, x: np.ndarray) -> np.ndarray:
        y = np.maximum(grouped_linear(x, self.p.input, self.input_size, self.hidden, self.groups), 0.0)
        y = self.gru(y)
        if self.output_size is not None:
            y = np.maximum(grouped_linear(y, self.p.output, self.hidden, self.output_size, self.groups), 0.0)
        return y


# ---------------------------------------------------------------------------------------------
# Blocks


def erb_features(window: np.ndarray, filterbank: Any) -> np.ndarray:
    """[2, F, T] complex frames -> [T, E] log band energies, (log10(x + 1e-10) * 10) / 40."""
    power = (window[0] ** 2 + window[1] ** 2).T
    return np.log10(power @ arr(filterbank) + 1e-10) * 10.0 / 40.0


class Encoder:
    def __init__(self, c: Any, p: Any):
        self.c, self.p = c, p
        ch, groups = c.channels, c.linear_groups
        self.P = c.erb_bands * ch // 4
        self.Q = c.df_bins * ch // 2
        self.gru = SqueezedGru(p.embedding_gru, 2 * self.P, c.embedding_size, c.encoder_gru_layers, groups)

    def reset(self) -> None:
        self.gru.reset()

    def __call__(self, erb: np.ndarray, spec: np.ndarray):
        """erb [T_in, E], spec [2, T_in, F_df] -> (erb0..erb3, embedding [T, H], df0)."""
        c, p, ch, sep = self.c, self.p, self.c.channels, self.c.separable
        ik, k = tuple(c.input_kernel), tuple(c.kernel)
        e0 = conv_norm_act(erb[None], p.erb_conv0, 1, ch, ik, lookahead=c.conv_lookahead, tpad=False, separable=sep)
        e1 = conv_norm_act(e0, p.erb_conv1, ch, ch, k, fstride=2, separable=sep)
        e2 = conv_norm_act(e1, p.erb_conv2, ch, ch, k, fstride=2, separable=sep)
        e3 = conv_norm_act(e2, p.erb_conv3, ch, ch, k, separable=sep)
        d0 = conv_norm_act(spec, p.df_conv0, 2, ch, ik, lookahead=c.conv_lookahead, tpad=False, separable=sep)
        d1 = conv_norm_act(d0, p.df_conv1, ch, ch, k, fstride=2, separable=sep)
        # [C, T, F] -> [T, F*C] with the channel index running fastest.
        u = d1.transpose(1, 2, 0).reshape(d1.shape[1], -1)
        u = np.maximum(grouped_linear(u, p.df_embedding, self.Q, self.P, c.linear_groups), 0.0)
        e = e3.transpose(1, 2, 0).reshape(e3.shape[1], -1)
        emb = self.gru(np.concatenate([e, u], axis=-1))
        return e0, e1, e2, e3, emb, d0


class VadDecoder:
    def __init__(self, vc: Any, p: Any, in_features: int):
        self.vc, self.p, self.in_features = vc, p, in_features

    def __call__(self, x: np.ndarray) -> np.ndarray:
        """x [1, T, H] -> probabilities [T']."""
        vc, p = self.vc, self.p
        k = tuple(vc.kernel)
        x = conv_norm_act(x, p.first_block, 1, vc.channels, k, lookahead=vc.lookahead, tpad=False)
        for i in range(min(vc.extra_blocks, 4)):
            x = conv_norm_act(x, p.further_blocks[i], vc.channels, vc.channels, k, lookahead=vc.lookahead, tpad=False)
        y = linear(x, p.frequency_linear)[..., 0]  # [Cv, T']
        return sigmoid(linear(y.T, p.channel_linear)[:, 0])


def f32_scale(fft_size: int, hop_size: int) -> float:
    hop, fft = np.float32(hop_size), np.float32(fft_size)
    return float(np.float32(np.float32(2.0) * hop) / np.float32(fft * fft))


class DeepFilterNet:
    def __init__(self, c: Any, p: Any):
        self.c, self.p = c, p
        ch, h, g = c.channels, c.embedding_size, c.linear_groups
        self.P = c.erb_bands * ch // 4
        self.encoder = Encoder(c, p.encoder)
        self.erb_gru = SqueezedGru(p.erb_decoder.embedding_gru, h, h, c.erb_gru_layers, g, output_size=self.P)
        self.df_gru = SqueezedGru(p.df_decoder.df_gru, h, h, c.df_gru_layers, g)
        self.vad = VadDecoder(c.vad, p.vad_decoder, h) if c.vad is not None else None
        self.scale = f32_scale(c.fft_size, c.hop_size)
        self.time_end = c.df_order - c.df_lookahead + c.conv_lookahead
        self.time_start = self.time_end - c.input_kernel[0]
        self.current = c.df_order - c.df_lookahead - 1

    def reset(self) -> None:
        for m in (self.encoder, self.erb_gru, self.df_gru):
            m.reset()

    def film(self, emb: np.ndarray, speaker: np.ndarray) -> np.ndarray:
        sf, p = self.c.speaker_fusion, self.p.film
        d = sf.feature_size
        g = linear(activate(linear(speaker.reshape(1, -1), p.linear1), SILU), p.linear2)[0]
        return (g[:d] + 1.0) * emb + g[d:2 * d]

    def erb_decoder(self, emb, e0, e1, e2, e3) -> np.ndarray:
        c, p, ch, sep = self.c, self.p.erb_decoder, self.c.channels, self.c.separable
        k = tuple(c.kernel)
        y = self.erb_gru(emb)  # [T, P]
        t, f3 = e3.shape[1], e3.shape[2]
        y = y.reshape(t, f3, ch).transpose(2, 0, 1)
        x = conv_norm_act(e3, p.skip_conv3, ch, ch, (1, 1), separable=sep) + y
        x = conv_norm_act(x, p.level_conv3, ch, ch, k, separable=sep)
        x = conv_norm_act(e2, p.skip_conv2, ch, ch, (1, 1), separable=sep) + x
        x = pixel_shuffle_block(x, p.upsample2, ch, ch, 2, k, sep)
        x = conv_norm_act(e1, p.skip_conv1, ch, ch, (1, 1), separable=sep) + x
        x = pixel_shuffle_block(x, p.upsample1, ch, ch, 2, k, sep)
        x = conv_norm_act(e0, p.skip_conv0, ch, ch, (1, 1), separable=sep) + x
        act = SIGMOID if c.erb_activation is None else int(c.erb_activation)
        return conv_norm_act(x, p.mask_conv, ch, 1, k, activation=act, separable=sep)[0]  # [T, E]

    def df_decoder(self, emb, d0) -> np.ndarray:
        c, p = self.c, self.p.df_decoder
        o2 = 2 * c.df_order
        y = self.df_gru(emb)
        skip = conv_norm_act(d0, p.df_skip_conv, c.channels, o2, (1, 1), separable=c.separable)  # [2O, T, F_df]
        z = grouped_linear(y, p.df_output, c.embedding_size, c.df_bins * o2, c.linear_groups)
        act = TANH if c.df_activation is None else int(c.df_activation)
        z = activate(z, act).reshape(z.shape[0], c.df_bins, o2)
        return z + skip.transpose(1, 2, 0)  # [T, F_df, 2O]

    def __call__(self, window: np.ndarray, speaker: Optional[np.ndarray] = None):
        """window [2, F, W] -> (enhanced frame [2, F], VAD probabilities or None)."""
        c = self.c
        s = window.astype(np.float64) * self.scale
        s1 = s[:, :, self.time_start:self.time_end]
        erb = erb_features(s1, self.p.erb_filterbank)
        spec = s1.transpose(0, 2, 1)[:, :, :c.df_bins]
        e0, e1, e2, e3, emb, d0 = self.encoder(erb, spec)
        vad = self.vad(emb[None]) if self.vad is not None else None
        if c.speaker_fusion is not None and speaker is not None:
            emb = self.film(emb, speaker)
        m = self.erb_decoder(emb, e0, e1, e2, e3)
        z = self.df_decoder(emb, d0)[0]  # [F_df, 2O]
        kr, ki = z[:, 0::2], z[:, 1::2]  # [F_df, O]
        re, im = s[0, :c.df_bins], s[1, :c.df_bins]
        low = np.stack([(kr * re - ki * im).sum(1), (ki * re + kr * im).sum(1)])
        high = s[:, c.df_bins:, self.current]
        full = np.concatenate([low, high], axis=1)  # [2, F]
        m = np.where(np.isnan(m), m, np.maximum(m, 1e-4))
        gains = (m @ arr(self.p.erb_inverse))[0]
        return full * gains[None] / self.scale, vad


class DfnVad:
    def __init__(self, c: Any, p: Any):
        self.c, self.p = c, p
        self.encoder = Encoder(c, p.encoder)
        self.vad = VadDecoder(c.vad, p.vad_decoder, c.embedding_size)
        self.scale = f32_scale(c.fft_size, c.hop_size)
        self.time_end = c.df_order - c.df_lookahead + c.conv_lookahead
        self.time_start = self.time_end - c.input_kernel[0]

    def reset(self) -> None:
        self.encoder.reset()

    def __call__(self, window: np.ndarray) -> np.ndarray:
        s = window.astype(np.float64) * self.scale
        s1 = s[:, :, self.time_start:self.time_end]
        erb = erb_features(s1, self.p.erb_filterbank)
        spec = s1.transpose(0, 2, 1)[:, :, :self.c.df_bins]
        emb = self.encoder(erb, spec)[4]
        return self.vad(emb[None])


def stream(net: Any, frames: np.ndarray, window_frames: int, speakers: Optional[List[np.ndarray]] = None,
           reset_at: Optional[int] = None) -> List[Any]:
    """Feeds frames [N, 2, F] one hop at a time through a shifting [2, F, W] window, as the
    runners do; at hop reset_at the network is reset and the window cleared first."""
    window = np.zeros((2, frames.shape[2], window_frames))
    out = []
    for n, frame in enumerate(frames):
        if reset_at is not None and n == reset_at:
            net.reset()
            window[:] = 0.0
        window[:, :, :-1] = window[:, :, 1:]
        window[:, :, -1] = frame
        out.append(net(window, speakers[n]) if speakers is not None else net(window))
    return out
