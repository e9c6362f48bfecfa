"""The DeepFilterNet of our engine, written in PyTorch layer for layer, for training.

The forward pass runs over whole sequences of STFT frames but computes, frame by frame, what the
engine computes from its window of the `df_order` most recent frames: the encoder's first
convolutions see the frames the engine's window slice gives them, every later convolution has a
time kernel of 1, and only the GRUs carry state. `export_dfn` and `export_dfn_vad` lay the weights
out as the container stores them (python/veqtools records).

Shapes: spectra are [B, T, F, 2] (real, imaginary) in the scale of the engine's STFT (an
unnormalised FFT of the windowed frame); feature maps are [B, C, T, F].
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Optional

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from veqtools import veqmodel as w


@dataclass
class NetConfig:
    sample_rate: int = 16000
    fft_size: int = 320
    hop_size: int = 160
    erb_bands: int = 32
    df_bins: int = 64
    df_order: int = 3
    df_lookahead: int = 1
    conv_lookahead: int = 1
    input_kernel: tuple = (2, 3)
    kernel: tuple = (1, 3)
    channels: int = 32
    separable: bool = True
    embedding_size: int = 192
    encoder_gru_layers: int = 1
    erb_gru_layers: int = 2
    df_gru_layers: int = 2
    linear_groups: int = 4
    vad_channels: int = 8
    vad_kernel: tuple = (1, 3)
    vad_extra_blocks: int = 1
    min_band_bins: int = 2

    @classmethod
    def from_json(cls, values: dict) -> "NetConfig":
        """The config from a JSON object (a checkpoint's config, a file of overrides): lists back to tuples."""
        return cls(**{k: tuple(v) if isinstance(v, list) else v for k, v in values.items()})

    @property
    def bins(self) -> int:
        return self.fft_size // 2 + 1

    @property
    def time_end(self) -> int:
        return self.df_order - self.df_lookahead + self.conv_lookahead

    @property
    def time_start(self) -> int:
        return self.time_end - self.input_kernel[0]

    @property
    def current(self) -> int:
        return self.df_order - self.df_lookahead - 1

    @property
    def spectrum_scale(self) -> float:
        hop, fft = np.float32(self.hop_size), np.float32(self.fft_size)
        return float(np.float32(np.float32(2.0) * hop) / np.float32(fft * fft))


def erb_filterbank(cfg: NetConfig) -> tuple[np.ndarray, np.ndarray]:
    """[F, E] band-mean matrix and [E, F] spreading matrix of contiguous ERB-scale bands, each at
    least `min_band_bins` wide."""
    n_bins, n_bands = cfg.bins, cfg.erb_bands
    nyq = cfg.sample_rate / 2

    def hz_to_erb(f: float) -> float:
        return 9.265 * math.log1p(f / (24.7 * 9.265))

    def erb_to_hz(e: float) -> float:
        return 24.7 * 9.265 * (math.exp(e / 9.265) - 1.0)

    top = hz_to_erb(nyq)
    widths, prev = [], 0
    for b in range(1, n_bands + 1):
        edge = round(erb_to_hz(top * b / n_bands) / nyq * (n_bins - 1))
        edge = max(edge, prev + cfg.min_band_bins)
        widths.append(edge - prev)
        prev = edge
    # Take any overshoot from the widest bands so the bands cover exactly n_bins.
    widths[-1] += 1
    excess = sum(widths) - n_bins
    while excess > 0:
        i = int(np.argmax(widths))
        widths[i] -= 1
        excess -= 1
    widths[-1] += -excess if excess < 0 else 0
    assert sum(widths) == n_bins and min(widths) >= 1, widths
    fb = np.zeros((n_bins, n_bands), np.float32)
    inv = np.zeros((n_bands, n_bins), np.float32)
    start = 0
    for b, wd in enumerate(widths):
        fb[start:start + wd, b] = 1.0 / wd
        inv[b, start:start + wd] = 1.0
        start += wd
    return fb, inv


class ConvBlock(nn.Module):
    """What the two convolution blocks share: a convolution (with `kernel`), an optional 1x1
    pointwise convolution and a batch norm, stored as one Conv2dNormActParams record."""

    kernel: tuple
    conv: nn.Conv2d
    pointwise: Optional[nn.Conv2d]
    norm: nn.BatchNorm2d

    def convolve(self, x: torch.Tensor) -> torch.Tensor:
        kf = self.kernel[1]
        x = self.conv(F.pad(x, ((kf - 1) // 2, (kf - 1) - (kf - 1) // 2)))
        return self.pointwise(x) if self.pointwise is not None else x

    def export(self) -> w.Conv2dNormActParams:
        return w.Conv2dNormActParams(conv=w.Conv2dParams(conv_weight(self.conv)),
                                     pointwise=(w.Conv2dParams(conv_weight(self.pointwise))
                                                if self.pointwise is not None else None),
                                     norm=bn_params(self.norm))


class ConvNormAct(ConvBlock):
    """Convolution (grouped by gcd(c_in, c_out) when separable, plus a 1x1 pointwise convolution
    unless the kernel is 1x1), batch norm, activation. Frequency is zero-padded to keep its size
    (before striding); time is never padded: callers give it exactly the frames it needs."""

    def __init__(self, c_in: int, c_out: int, kernel: tuple, fstride: int = 1, separable: bool = False,
                 act: Optional[str] = "relu"):
        super().__init__()
        self.kernel, self.fstride, self.act = tuple(kernel), fstride, act
        groups = math.gcd(c_in, c_out) if separable else 1
        self.conv = nn.Conv2d(c_in, c_out, self.kernel, stride=(1, fstride), groups=groups, bias=False)
        self.pointwise = (nn.Conv2d(c_out, c_out, 1, bias=False)
                          if groups > 1 and self.kernel != (1, 1) else None)
        self.norm = nn.BatchNorm2d(c_out)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.convolve(x)
        x = self.norm(x)
        return activate(x, self.act)



class PixelShuffleBlock(ConvBlock):
    """Upsampling block: (depthwise + pointwise when separable, else dense) convolution to
    factor * c_out channels, batch norm, ReLU, then channel group j fills frequency bins j::factor."""

    def __init__(self, c_in: int, c_out: int, factor: int, kernel: tuple, separable: bool):
        super().__init__()
        self.kernel, self.factor, self.c_out = tuple(kernel), factor, c_out
        wide = factor * c_out
        if separable:
            self.conv = nn.Conv2d(c_in, c_in, self.kernel, groups=c_in, bias=False)
            self.pointwise = nn.Conv2d(c_in, wide, 1, bias=False)
        else:
            self.conv = nn.Conv2d(c_in, wide, self.kernel, bias=False)
            self.pointwise = None
        self.norm = nn.BatchNorm2d(wide)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.convolve(x)
        x = torch.relu(self.norm(x))
        b, _, t, f = x.shape
        # [B, factor, C, T, F] -> [B, C, T, F, factor] -> [B, C, T, F * factor]
        return x.view(b, self.factor, self.c_out, t, f).permute(0, 2, 3, 4, 1).reshape(b, self.c_out, t,
                                                                                         f * self.factor)



class GroupedLinear(nn.Module):
    def __init__(self, n_in: int, n_out: int, groups: int):
        super().__init__()
        self.groups = groups
        self.weight = nn.Parameter(torch.empty(groups, n_in // groups, n_out // groups))
        nn.init.uniform_(self.weight, -1 / math.sqrt(n_in // groups), 1 / math.sqrt(n_in // groups))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        shape = x.shape[:-1]
        x = x.reshape(*shape, self.groups, -1)
        y = torch.einsum("...gi,gio->...go", x, self.weight)
        return y.reshape(*shape, -1)

    def export(self) -> w.GroupedLinearParams:
        return w.GroupedLinearParams(groups=[w.LinearParams(f32(self.weight[g])) for g in range(self.groups)])


class SqueezedGru(nn.Module):
    """ReLU(grouped linear) -> GRU -> optional ReLU(grouped linear); the state is passed in and out."""

    def __init__(self, n_in: int, hidden: int, layers: int, groups: int, n_out: Optional[int] = None):
        super().__init__()
        self.input = GroupedLinear(n_in, hidden, groups)
        self.gru = nn.GRU(hidden, hidden, layers, batch_first=True)
        self.output = GroupedLinear(hidden, n_out, groups) if n_out is not None else None

    def forward(self, x: torch.Tensor, h: Optional[torch.Tensor] = None) -> tuple[torch.Tensor, torch.Tensor]:
        y, h = self.gru(torch.relu(self.input(x)), h)
        if self.output is not None:
            y = torch.relu(self.output(y))
        return y, h

    def export(self) -> w.SqueezedGruParams:
        layers = []
        for k in range(self.gru.num_layers):
            layers.append(w.GruLayerParams(
                weight_ih=f32(getattr(self.gru, f"weight_ih_l{k}").T), weight_hh=f32(getattr(self.gru, f"weight_hh_l{k}").T),
                bias_ih=f32(getattr(self.gru, f"bias_ih_l{k}")), bias_hh=f32(getattr(self.gru, f"bias_hh_l{k}"))))
        return w.SqueezedGruParams(input=self.input.export(), gru=w.GruParams(layers=layers),
                                   output=self.output.export() if self.output is not None else None)


def activate(x: torch.Tensor, act: Optional[str]) -> torch.Tensor:
    if act is None:
        return x
    return {"relu": torch.relu, "sigmoid": torch.sigmoid, "tanh": torch.tanh}[act](x)


def f32(t: torch.Tensor) -> np.ndarray:
    return np.ascontiguousarray(t.detach().cpu().numpy().astype(np.float32))


def conv_weight(conv: nn.Conv2d) -> np.ndarray:
    return f32(conv.weight.reshape(conv.weight.shape[0], -1))


def bn_params(bn: nn.BatchNorm2d) -> w.BatchNorm2dParams:
    return w.BatchNorm2dParams(f32(bn.weight), f32(bn.bias), f32(bn.running_mean), f32(bn.running_var))


class Encoder(nn.Module):
    def __init__(self, c: NetConfig):
        super().__init__()
        ch, sep, ik, k = c.channels, c.separable, c.input_kernel, c.kernel
        self.c = c
        self.P = c.erb_bands * ch // 4
        self.Q = c.df_bins * ch // 2
        self.erb_conv0 = ConvNormAct(1, ch, ik, separable=sep)
        self.erb_conv1 = ConvNormAct(ch, ch, k, fstride=2, separable=sep)
        self.erb_conv2 = ConvNormAct(ch, ch, k, fstride=2, separable=sep)
        self.erb_conv3 = ConvNormAct(ch, ch, k, separable=sep)
        self.df_conv0 = ConvNormAct(2, ch, ik, separable=sep)
        self.df_conv1 = ConvNormAct(ch, ch, k, fstride=2, separable=sep)
        self.df_embedding = GroupedLinear(self.Q, self.P, c.linear_groups)
        self.embedding_gru = SqueezedGru(2 * self.P, c.embedding_size, c.encoder_gru_layers, c.linear_groups)

    def forward(self, erb: torch.Tensor, spec: torch.Tensor, n_frames: int, h: Optional[torch.Tensor] = None):
        """erb [B, 1, T + O - 1, E] and spec [B, 2, T + O - 1, F_df] over the zero-padded frame
        sequence; output frame n sees padded frames n + time_start .. n + time_end - 1."""
        c = self.c
        e0 = self.erb_conv0(erb)[:, :, c.time_start:c.time_start + n_frames]
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        d0 = self.df_conv0(spec)[:, :, c.time_start:c.time_start + n_frames]
        d1 = self.df_conv1(d0)
        u = torch.relu(self.df_embedding(d1.permute(0, 2, 3, 1).flatten(2)))  # channel fastest
        e = e3.permute(0, 2, 3, 1).flatten(2)
        emb, h = self.embedding_gru(torch.cat([e, u], dim=-1), h)
        return e0, e1, e2, e3, emb, d0, h

    def export(self) -> w.DfnEncoderParams:
        return w.DfnEncoderParams(
            erb_conv0=self.erb_conv0.export(), erb_conv1=self.erb_conv1.export(), erb_conv2=self.erb_conv2.export(),
            erb_conv3=self.erb_conv3.export(), df_conv0=self.df_conv0.export(), df_conv1=self.df_conv1.export(),
            df_embedding=self.df_embedding.export(), embedding_gru=self.embedding_gru.export())


class VadDecoder(nn.Module):
    """The embedding as a one-channel [T, H] map: convolution blocks, a linear over H, a linear
    over the channels, sigmoid."""

    def __init__(self, c: NetConfig):
        super().__init__()
        self.first_block = ConvNormAct(1, c.vad_channels, c.vad_kernel)
        self.further_blocks = nn.ModuleList(ConvNormAct(c.vad_channels, c.vad_channels, c.vad_kernel)
                                            for _ in range(c.vad_extra_blocks))
        self.frequency_linear = nn.Linear(c.embedding_size, 1)
        self.channel_linear = nn.Linear(c.vad_channels, 1)

    def forward(self, emb: torch.Tensor) -> torch.Tensor:
        """emb [B, T, H] -> logits [B, T]."""
        x = self.first_block(emb[:, None])
        for blk in self.further_blocks:
            x = blk(x)
        y = self.frequency_linear(x)[..., 0]  # [B, Cv, T]
        return self.channel_linear(y.transpose(1, 2))[..., 0]

    def export(self) -> w.VadDecoderParams:
        lin = lambda m: w.LinearParams(f32(m.weight.T), f32(m.bias))  # noqa: E731
        return w.VadDecoderParams(first_block=self.first_block.export(),
                                  frequency_linear=lin(self.frequency_linear),
                                  channel_linear=lin(self.channel_linear),
                                  further_blocks=[b.export() for b in self.further_blocks])


class DeepFilterNet(nn.Module):
    def __init__(self, c: NetConfig):
        super().__init__()
        self.c = c
        ch, sep, k, h, g = c.channels, c.separable, c.kernel, c.embedding_size, c.linear_groups
        fb, inv = erb_filterbank(c)
        self.register_buffer("erb_fb", torch.from_numpy(fb))
        self.register_buffer("erb_inv", torch.from_numpy(inv))
        self.encoder = Encoder(c)
        P = self.encoder.P
        self.erb_gru = SqueezedGru(h, h, c.erb_gru_layers, g, n_out=P)
        self.skip_conv3 = ConvNormAct(ch, ch, (1, 1), separable=sep)
        self.level_conv3 = ConvNormAct(ch, ch, k, separable=sep)
        self.skip_conv2 = ConvNormAct(ch, ch, (1, 1), separable=sep)
        self.upsample2 = PixelShuffleBlock(ch, ch, 2, k, sep)
        self.skip_conv1 = ConvNormAct(ch, ch, (1, 1), separable=sep)
        self.upsample1 = PixelShuffleBlock(ch, ch, 2, k, sep)
        self.skip_conv0 = ConvNormAct(ch, ch, (1, 1), separable=sep)
        self.mask_conv = ConvNormAct(ch, 1, k, separable=sep, act="sigmoid")
        self.df_gru = SqueezedGru(h, h, c.df_gru_layers, g)
        self.df_skip_conv = ConvNormAct(ch, 2 * c.df_order, (1, 1), separable=sep)
        self.df_output = GroupedLinear(h, c.df_bins * 2 * c.df_order, g)
        self.vad = VadDecoder(c)

    def features(self, spec: torch.Tensor):
        """spec [B, T, F, 2] -> zero-padded scaled sequence, ERB features, DF-path spectrum."""
        c = self.c
        s = F.pad(spec, (0, 0, 0, 0, c.df_order - 1, 0)) * c.spectrum_scale  # [B, T+O-1, F, 2]
        power = s.pow(2).sum(-1)
        erb = torch.log10(power @ self.erb_fb + 1e-10) * (10.0 / 40.0)
        df_spec = s[:, :, :c.df_bins].permute(0, 3, 1, 2)  # [B, 2, T+O-1, F_df]
        return s, erb[:, None], df_spec

    def forward(self, spec: torch.Tensor, state: Optional[dict] = None):
        """spec [B, T, F, 2] -> (enhanced [B, T, F, 2] estimating input frame n - df_lookahead,
        band gains [B, T, E], VAD logits [B, T], state)."""
        c = self.c
        state = state or {}
        B, T = spec.shape[0], spec.shape[1]
        s, erb, df_spec = self.features(spec)
        e0, e1, e2, e3, emb, d0, h_enc = self.encoder(erb, df_spec, T, state.get("enc"))
        vad_logit = self.vad(emb)
        # ERB decoder
        y, h_erb = self.erb_gru(emb, state.get("erb"))
        f3 = e3.shape[-1]
        y = y.view(B, T, f3, c.channels).permute(0, 3, 1, 2)
        x = self.level_conv3(self.skip_conv3(e3) + y)
        x = self.upsample2(self.skip_conv2(e2) + x)
        x = self.upsample1(self.skip_conv1(e1) + x)
        m = self.mask_conv(self.skip_conv0(e0) + x)[:, 0]  # [B, T, E]
        # DF decoder
        z, h_df = self.df_gru(emb, state.get("df"))
        skip = self.df_skip_conv(d0)  # [B, 2O, T, F_df]
        z = torch.tanh(self.df_output(z)).view(B, T, c.df_bins, 2 * c.df_order) + skip.permute(0, 2, 3, 1)
        kr, ki = z[..., 0::2], z[..., 1::2]  # [B, T, F_df, O]
        x_raw = F.pad(spec, (0, 0, 0, 0, c.df_order - 1, 0))
        win = x_raw[:, :, :c.df_bins].unfold(1, c.df_order, 1)  # [B, T, F_df, 2, O], oldest first
        re, im = win[..., 0, :], win[..., 1, :]
        low = torch.stack([(kr * re - ki * im).sum(-1), (ki * re + kr * im).sum(-1)], dim=-1)
        high = x_raw[:, c.current:c.current + T, c.df_bins:]
        full = torch.cat([low, high], dim=2)
        gains = torch.clamp(m, min=1e-4) @ self.erb_inv  # [B, T, F]
        out = full * gains[..., None]
        return out, m, vad_logit, {"enc": h_enc, "erb": h_erb, "df": h_df}

    # -- export ---------------------------------------------------------------------------------

    def encoder_config(self) -> dict:
        """The settings the enhancement and the VAD model share: STFT, features, encoder, VAD head."""
        c = self.c
        return dict(fft_size=c.fft_size, hop_size=c.hop_size, erb_bands=c.erb_bands, df_bins=c.df_bins,
                    df_order=c.df_order, df_lookahead=c.df_lookahead, conv_lookahead=c.conv_lookahead,
                    input_kernel=tuple(c.input_kernel), kernel=tuple(c.kernel), channels=c.channels,
                    separable=c.separable, embedding_size=c.embedding_size,
                    encoder_gru_layers=c.encoder_gru_layers, linear_groups=c.linear_groups,
                    vad=self.vad_head_config())

    def dfn_config(self) -> w.DeepFilterNetConfig:
        c = self.c
        return w.DeepFilterNetConfig(**self.encoder_config(), upsample=w.UpsampleConv.PixelShuffle,
                                     erb_gru_layers=c.erb_gru_layers, df_gru_layers=c.df_gru_layers)

    def vad_head_config(self) -> w.DfnVadHeadConfig:
        c = self.c
        return w.DfnVadHeadConfig(input_size=c.embedding_size, channels=c.vad_channels,
                                  kernel=tuple(c.vad_kernel), extra_blocks=c.vad_extra_blocks, lookahead=0)

    def export_dfn(self) -> w.Dfn:
        params = w.DeepFilterNetParams(
            erb_filterbank=f32(self.erb_fb), encoder=self.encoder.export(),
            erb_decoder=w.ErbDecoderParams(
                embedding_gru=self.erb_gru.export(), skip_conv3=self.skip_conv3.export(),
                level_conv3=self.level_conv3.export(), skip_conv2=self.skip_conv2.export(),
                upsample2=self.upsample2.export(), skip_conv1=self.skip_conv1.export(),
                upsample1=self.upsample1.export(), skip_conv0=self.skip_conv0.export(),
                mask_conv=self.mask_conv.export()),
            df_decoder=w.DfDecoderParams(df_gru=self.df_gru.export(), df_skip_conv=self.df_skip_conv.export(),
                                         df_output=self.df_output.export()),
            vad_decoder=self.vad.export(), film=None, erb_inverse=f32(self.erb_inv))
        return w.Dfn(self.dfn_config(), params)

    def export_dfn_vad(self) -> w.DfnVad:
        return w.DfnVad(w.DfnVadConfig(**self.encoder_config()), w.DfnVadParams(erb_filterbank=f32(self.erb_fb), encoder=self.encoder.export(),
                                            vad_decoder=self.vad.export()))


# -- the engine's STFT at the model rate ------------------------------------------------------------


_WINDOWS: dict = {}


def hann(c: NetConfig) -> torch.Tensor:
    n = c.fft_size
    k = torch.arange(n, dtype=torch.float32)
    return 0.5 - 0.5 * torch.cos(k * np.float32(2 * math.pi) / n)  # periodic


def synthesis_window(c: NetConfig) -> torch.Tensor:
    key = (c.fft_size, c.hop_size)
    if key not in _WINDOWS:
        _WINDOWS[key] = _synthesis_window(c)
    return _WINDOWS[key]


def _synthesis_window(c: NetConfig) -> torch.Tensor:
    win = hann(c)
    s, hop = c.fft_size, c.hop_size
    norm = torch.zeros(hop)
    for i in range(s):
        norm[i % hop] += win[i] ** 2
    syn = torch.where(norm[torch.arange(s) % hop] > 1e-10, win / norm[torch.arange(s) % hop], torch.zeros(s))
    return syn * (1.0 / s)


def stft(x: torch.Tensor, c: NetConfig) -> torch.Tensor:
    """[B, N] -> [B, N // hop, F, 2]: frame n holds samples (n + 1) * hop - fft .. (n + 1) * hop,
    zeros before the start, as the engine's streaming analysis gives them."""
    s, hop = c.fft_size, c.hop_size
    n = x.shape[-1] // hop
    x = F.pad(x[..., :n * hop], (s - hop, 0))
    frames = x.unfold(-1, s, hop) * hann(c).to(x)
    return torch.view_as_real(torch.fft.rfft(frames, dim=-1))


def istft(spec: torch.Tensor, c: NetConfig) -> torch.Tensor:
    """[B, T, F, 2] -> [B, T * hop]: weighted overlap-add; output sample i of hop n is the engine's,
    so the result is the input delayed by fft - hop samples when nothing changed the spectrum."""
    s, hop = c.fft_size, c.hop_size
    B, T = spec.shape[:2]
    z = torch.view_as_complex(spec.contiguous())
    z = torch.cat([z[..., :1].real.to(z.dtype), z[..., 1:-1], z[..., -1:].real.to(z.dtype)], dim=-1)
    frames = torch.fft.irfft(z, n=s, dim=-1) * s * synthesis_window(c).to(spec)
    total = (T - 1) * hop + s
    y = F.fold(frames.transpose(1, 2), output_size=(1, total), kernel_size=(1, s), stride=(1, hop))
    return y.view(B, total)[:, :T * hop]
