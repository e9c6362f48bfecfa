"""PyTorch mirror of the engine's convolutional-recurrent analysis network (AudioInsightCrnn) and of
the analyzer's input: what `AudioInsightCrnn.forward` computes on the spectral magnitudes the
collector publishes, batched, plus the export to the writer's records.

    net = Crnn(CrnnConfig())
    head1, head2 = net(magnitudes(audio))   # audio [B, 80000] at 16 kHz
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
from dataclasses import dataclass

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from veqtools import reader
from veqtools.modes import evaluating
from veqtools import veqmodel as w  # noqa: E402

A = w.Activation


@dataclass
class CrnnConfig:
    sample_rate: int = 16000
    fft_size: int = 512
    hop_size: int = 160
    max_frames: int = 500  # five seconds
    min_frames: int = 1
    segment_frames: int = 100
    segment_hop: int = 100
    channels1: int = 12  # the shipped model's widths (12, 32, 64 and 4, 16, 32 before it was widened)
    channels2: int = 32
    channels3: int = 80
    kernel: tuple = (3, 3)
    pool1_size: tuple = (64, 50)
    pool2_size: tuple = (16, 25)
    pool3_size: tuple = (8, 5)
    gru_layers: int = 2
    gru_hidden_size: int = 64
    head_hidden: int = 64
    risk_weights: tuple = (0.5, 0.3, 0.2)

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self))

    @staticmethod
    def from_json(text: str) -> "CrnnConfig":
        d = json.loads(text)
        for k in ("kernel", "pool1_size", "pool2_size", "pool3_size", "risk_weights"):
            d[k] = tuple(d[k])
        return CrnnConfig(**d)

    @property
    def bins(self) -> int:
        return self.fft_size // 2 + 1


def hann(n: int) -> torch.Tensor:
    """The engine's periodic Hann window, in its f32 arithmetic (dsp/stft/window.cc)."""
    k = torch.arange(n, dtype=torch.float32)
    theta = (k * torch.tensor(6.2831855, dtype=torch.float32)) / torch.tensor(float(n), dtype=torch.float32)
    return 0.5 - 0.5 * torch.cos(theta)


def magnitudes(audio: torch.Tensor, c: CrnnConfig = CrnnConfig(), rate: int | None = None) -> torch.Tensor:
    """[B, N] samples at `rate` (the model's when None) -> [B, N // hop, bins]: the collector's frames
    after a reset (frame t ends at sample (t + 1)·hop, zeros before the first sample), as magnitudes.
    At another rate the transform is the engine's (dsp/stft): FFT and hop scaled by rate / model rate,
    magnitudes by the FFT ratio, the model's bins above the input's Nyquist zero."""
    rate = rate or c.sample_rate
    n, h = c.fft_size * rate // c.sample_rate, c.hop_size * rate // c.sample_rate
    frames = audio.shape[-1] // h
    x = F.pad(audio[..., :frames * h], (n - h, 0))
    x = x.unfold(-1, n, h) * hann(n).to(audio.dtype)
    mags = torch.fft.rfft(x, dim=-1).abs()
    if n == c.fft_size:
        return mags
    bins = c.fft_size // 2 + 1
    mags = mags[..., :bins] * torch.tensor(c.fft_size / n, dtype=torch.float32).to(audio.dtype)
    return F.pad(mags, (0, bins - mags.shape[-1]))


class AttentionPool(nn.Module):
    def __init__(self, d: int, hidden: int, out: int):
        super().__init__()
        self.norm = nn.LayerNorm(d, eps=1e-5)
        self.attention = nn.Linear(d, 1)
        self.hidden = nn.Linear(d, hidden)
        self.output = nn.Linear(hidden, out)

    def forward(self, seq: torch.Tensor) -> torch.Tensor:
        """[B, T, d] -> [B, out] logits (the engine applies the sigmoid)."""
        normed = self.norm(seq)
        weights = torch.softmax(self.attention(normed)[..., 0], dim=-1)
        pooled = torch.einsum("bt,btd->bd", weights, normed)
        return self.output(F.relu(self.hidden(pooled)))

    def export(self) -> w.AttentionPoolParams:
        return w.AttentionPoolParams(norm_weight=_np(self.norm.weight), norm_bias=_np(self.norm.bias),
                                     attention=_linear(self.attention), hidden=[_linear(self.hidden)],
                                     output=_linear(self.output))


def _np(t: torch.Tensor) -> np.ndarray:
    return t.detach().cpu().numpy().astype(np.float32).copy()


def _linear(m: nn.Linear) -> w.LinearParams:
    return w.LinearParams(_np(m.weight.T), _np(m.bias) if m.bias is not None else None)


def _conv(m: nn.Conv2d) -> w.Conv2dParams:
    return w.Conv2dParams(_np(m.weight.reshape(m.weight.shape[0], -1)), _np(m.bias) if m.bias is not None else None)


def _bn(m: nn.BatchNorm2d) -> w.BatchNorm2dParams:
    return w.BatchNorm2dParams(_np(m.weight), _np(m.bias), _np(m.running_mean), _np(m.running_var))


class Crnn(nn.Module):
    def __init__(self, c: CrnnConfig):
        super().__init__()
        self.c = c
        kh, kw = c.kernel
        ins = [1, c.channels1, c.channels2, c.channels3, c.channels3, c.channels3]
        outs = [c.channels1, c.channels2, c.channels3, c.channels3, c.channels3, c.channels3]
        convs = []
        for i in range(6):
            if i == 5:  # spans the pooled width: one column out
                convs.append(nn.Conv2d(ins[i], outs[i], (kh, c.pool3_size[1]), padding=(kh // 2, 0)))
            else:
                convs.append(nn.Conv2d(ins[i], outs[i], (kh, kw), padding=(kh // 2, kw // 2)))
        self.convs = nn.ModuleList(convs)
        self.norms = nn.ModuleList(nn.BatchNorm2d(o, eps=1e-5) for o in outs)
        self.pools = {0: c.pool1_size, 1: c.pool2_size, 3: c.pool3_size}
        e = c.channels3 * c.pool3_size[0]
        self.gru = nn.GRU(e, c.gru_hidden_size, c.gru_layers, batch_first=True)
        self.head1 = AttentionPool(c.gru_hidden_size, c.head_hidden, 3)
        self.head2 = AttentionPool(c.gru_hidden_size, c.head_hidden, 7)

    def segments(self, mags: torch.Tensor) -> torch.Tensor:
        """[B, T, F] -> [B, S, 1, F, C]: frequency along the height, zeros past the last frame."""
        c = self.c
        t = mags.shape[1]
        s = 1 if t <= c.segment_frames else -(-(t - c.segment_frames) // c.segment_hop) + 1
        need = (s - 1) * c.segment_hop + c.segment_frames
        x = F.pad(mags, (0, 0, 0, need - t))
        x = x.unfold(1, c.segment_frames, c.segment_hop)  # [B, S, F, C]
        return x[:, :, None]

    def forward(self, mags: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """[B, T, F] magnitudes -> logits of head 1 [B, 3] and head 2 [B, 7]."""
        seg = self.segments(mags)
        b, s = seg.shape[:2]
        x = seg.reshape(b * s, *seg.shape[2:])
        for i in range(6):
            x = F.relu(self.norms[i](self.convs[i](x)))
            if i in self.pools:
                x = F.adaptive_max_pool2d(x, self.pools[i])
        x = x.reshape(b, s, -1)  # channel, then row
        out, _ = self.gru(x)
        return self.head1(out), self.head2(out)

    def scores(self, mags: torch.Tensor) -> torch.Tensor:
        """[B, 10] raw outputs as the engine gives them (both heads through their sigmoid)."""
        h1, h2 = self(mags)
        return torch.sigmoid(torch.cat([h1, h2], dim=1))

    def export(self) -> w.AudioInsightCrnn:
        c = self.c
        head = w.AttentionPoolConfig([c.head_hidden, None, None], A.ReLU, A.Sigmoid, 1.0)
        config = w.AudioInsightCrnnConfig(
            segment_frames=c.segment_frames, segment_hop=c.segment_hop, channels1=c.channels1,
            channels2=c.channels2, channels3=c.channels3, kernel=tuple(c.kernel), pool1_size=tuple(c.pool1_size),
            pool2_size=tuple(c.pool2_size), pool3_size=tuple(c.pool3_size), gru_layers=c.gru_layers,
            gru_hidden_size=c.gru_hidden_size, head1_size=3, head2_size=7, head1=head, head2=dataclasses.replace(head))
        layers = []
        for k in range(c.gru_layers):
            g = self.gru
            layers.append(w.GruLayerParams(_np(getattr(g, f"weight_ih_l{k}").T), _np(getattr(g, f"weight_hh_l{k}").T),
                                           _np(getattr(g, f"bias_ih_l{k}")), _np(getattr(g, f"bias_hh_l{k}"))))
        cv, bn = [_conv(m) for m in self.convs], [_bn(m) for m in self.norms]
        params = w.AudioInsightCrnnParams(
            conv1=cv[0], bn1=bn[0], conv2=cv[1], bn2=bn[1], conv3=cv[2], bn3=bn[2], conv4=cv[3], bn4=bn[3],
            conv5=cv[4], bn5=bn[4], conv6=cv[5], bn6=bn[5], gru=w.GruParams(layers=layers),
            head1=self.head1.export(), head2=self.head2.export())
        return w.AudioInsightCrnn(config, params)


def risk(raw: torch.Tensor, weights=CrnnConfig.risk_weights) -> torch.Tensor:
    """The analyzer's risk score from the [B, 10] raw outputs (processor/collector.cc)."""
    return raw[:, 2] * weights[0] + raw[:, 0] * weights[1] + raw[:, 1] * weights[2]


def seven_scores(raw: torch.Tensor, weights=CrnnConfig.risk_weights) -> torch.Tensor:
    """[B, 10] raw outputs -> [B, 7] in AnalysisResult's order, as the analyzer combines them."""
    return torch.stack([risk(raw, weights), raw[:, 3], raw[:, 4], torch.maximum(raw[:, 6], raw[:, 7]), raw[:, 5],
                        raw[:, 8], raw[:, 9]], dim=1)


# Peak use of a five-second window is a few MiB; the arenas are reserved once per analyzer.
ARENAS = dict(bump_arena_size=1 << 16, stack_arena_size=8 << 20, heap_arena_size=8 << 20)


def section(net: Crnn, model_id: str | None = None) -> w.ModelSection:
    c = net.c
    model_id = model_id or f"veq-analysis-{c.sample_rate // 1000}k"
    stft = w.StftConfig(c.sample_rate, c.fft_size, c.fft_size, w.WindowType.Hann, w.WindowSymmetry.Periodic,
                        c.hop_size)
    meta = w.Analysis(stft, c.max_frames, c.min_frames, list(c.risk_weights), None)
    with evaluating(net):
        network = net.export()
    return w.ModelSection(model_id, network, meta, **ARENAS)


def load(checkpoint: str) -> Crnn:
    ck = torch.load(checkpoint, weights_only=False)
    net = Crnn(CrnnConfig.from_json(ck["config"]))
    net.load_state_dict(ck["model"])
    return net.eval()


# The GRU's width is not among them: the heads' layer norm spans its units, so a new unit would move
# every old one's normalised value.
WIDTHS = ("channels1", "channels2", "channels3")


def widened(net: Crnn, mags: torch.Tensor, **widths: int) -> Crnn:
    """net with more channels in its convolutions (widths: any of WIDTHS) that computes the same
    scores: every new channel starts with random weights of its own, batch norms measured on mags
    ([B, T, F] magnitudes), and zero weights wherever it feeds an old channel or the GRU, so training
    grows the new ones from the trained function rather than from scratch."""
    c = net.c
    for k, v in widths.items():
        if k not in WIDTHS:
            raise ValueError(f"{k} is not a width ({', '.join(WIDTHS)})")
        if v < getattr(c, k):
            raise ValueError(f"cannot narrow {k} from {getattr(c, k)} to {v}")
    wide = Crnn(dataclasses.replace(c, **widths))
    old, new = net.state_dict(), wide.state_dict()
    with torch.no_grad():
        for k, v in old.items():
            dst = new[k]
            if v.ndim == 0 or v.shape == dst.shape:
                dst.copy_(v)
            elif k.startswith("norms.") or k.startswith("convs.") and v.ndim == 1:
                dst[:v.shape[0]] = v  # an old channel's own values; the new ones keep theirs
            else:  # weights: the old block in place, zero from new inputs into old outputs
                block = tuple(slice(0, n) for n in v.shape)
                dst[block[:1]][:, v.shape[1]:] = 0
                dst[block] = v
        wide.load_state_dict(new)
        # The new channels' statistics, layer by layer through the network as it now stands.
        x = wide.segments(mags).flatten(0, 1)
        for i in range(6):
            y = wide.convs[i](x)
            outs = net.convs[i].out_channels
            if y.shape[1] > outs:
                norm = wide.norms[i]
                norm.running_mean[outs:] = y[:, outs:].mean(dim=(0, 2, 3))
                norm.running_var[outs:] = y[:, outs:].var(dim=(0, 2, 3))
                norm.weight[outs:] = 1.0
                norm.bias[outs:] = 0.0
            x = F.relu(wide.norms[i].eval()(y))
            if i in wide.pools:
                x = F.adaptive_max_pool2d(x, wide.pools[i])
    return wide.eval()


# Spectrogram layouts by model rate: the same 31.25 Hz bins and 10 ms hop, up to half the rate, and
# first pools whose cells stay about four bins wide, so a 16 kHz network's weights keep their meaning.
BANDS = {16000: dict(sample_rate=16000, fft_size=512, hop_size=160, pool1_size=(64, 50), pool2_size=(16, 25),
                     pool3_size=(8, 5)),
         24000: dict(sample_rate=24000, fft_size=768, hop_size=240, pool1_size=(96, 50), pool2_size=(24, 25),
                     pool3_size=(12, 5))}


def extended(net: Crnn, rate: int) -> Crnn:
    """net carried to the spectrogram of BANDS[rate]: the same convolutions, the first scaled for the
    longer transform (the magnitudes of speech's resolved harmonics grow with its length), and zero
    GRU weights from the new frequency cells, so it starts close to net's scores on the band net saw
    and learns the band above from there."""
    c = net.c
    wide = Crnn(dataclasses.replace(c, **BANDS[rate]))
    rows, cells = c.pool3_size[0], wide.c.pool3_size[0]
    if cells < rows:
        raise ValueError(f"cannot narrow the band from {c.sample_rate} to {rate} Hz")
    new = wide.state_dict()
    with torch.no_grad():
        for k, v in net.state_dict().items():
            if k == "gru.weight_ih_l0":
                out = new[k].zero_().view(v.shape[0], c.channels3, cells)  # channel, then row
                out[:, :, :rows] = v.view(v.shape[0], c.channels3, rows)
            else:
                new[k].copy_(v)
        new["convs.0.weight"] *= c.fft_size / wide.c.fft_size
    wide.load_state_dict(new)
    return wide.eval()


def init_output_bias(net: Crnn, prior: float = 0.2) -> None:
    with torch.no_grad():
        for h in (net.head1, net.head2):
            h.output.bias.fill_(math.log(prior / (1 - prior)))


def config_of_file(path: str) -> CrnnConfig:
    """The configuration of the analysis network stored in a model file (any rate, width or pooling)."""
    section, _ = reader.read_model(path)
    n, meta = section.network, section.metadata
    if not isinstance(n, w.AudioInsightCrnn) or not isinstance(meta, w.Analysis):
        raise ValueError(f"{path} does not hold an analysis network")
    k, st = n.config, meta.stft

    def f32(v: float) -> float:  # the shortest decimal of the stored float32, as the config was written
        return float(np.format_float_positional(np.float32(v)))

    return CrnnConfig(
        sample_rate=st.sample_rate, fft_size=st.fft_size, hop_size=st.hop_size, max_frames=meta.max_frames,
        min_frames=meta.min_frames, segment_frames=k.segment_frames, segment_hop=k.segment_hop,
        channels1=k.channels1, channels2=k.channels2, channels3=k.channels3, kernel=tuple(k.kernel),
        pool1_size=tuple(k.pool1_size), pool2_size=tuple(k.pool2_size), pool3_size=tuple(k.pool3_size),
        gru_layers=k.gru_layers, gru_hidden_size=k.gru_hidden_size, head_hidden=k.head1.hidden_sizes[0],
        risk_weights=tuple(f32(v) for v in meta.risk_weights))


def from_model_file(path: str) -> Crnn:
    """The network of a model file written by `section`, in the configuration the file stores."""
    return from_veqmodel(path, config_of_file(path))


def refined(net: Crnn, rows: int) -> Crnn:
    """net with a first pool of `rows` frequency rows (cells of fewer bins, where two voices'
    harmonics stay apart) and its weights unchanged: the pools are adaptive, so every later layer
    takes the taller map as it is, and the network starts near net's scores."""
    c = net.c
    if not c.pool2_size[0] <= rows <= c.fft_size // 2 + 1:
        raise ValueError(f"a first pool of {rows} rows: between the second pool's {c.pool2_size[0]} and "
                         f"the {c.fft_size // 2 + 1} bins")
    fine = Crnn(dataclasses.replace(c, pool1_size=(rows, c.pool1_size[1])))
    fine.load_state_dict(net.state_dict())
    return fine.eval()


def from_veqmodel(path: str, c: CrnnConfig = CrnnConfig()) -> Crnn:
    """The network of a model file written by `section` with configuration c, to train further.

    The writer has no reader; instead the file's layout is learnt from exports of c itself: in one,
    every parameter holds its own flat indices, in another the same plus one half (the positions that
    differ by exactly that are the parameters'), in a third its tensor's number; so each position of
    the file names the parameter element stored there, whatever transpose the export did.
    """
    net = Crnn(c)
    tensors = list(net.state_dict().items())
    tensors = [(k, v) for k, v in tensors if v.dtype == torch.float32]
    if max(v.numel() for _, v in tensors) >= 1 << 22:  # index + 0.5 must stay exact in float32
        raise ValueError("configuration too large to map by index")

    def encode(value) -> np.ndarray:
        with torch.no_grad():
            for i, (_, v) in enumerate(tensors):
                v.copy_(value(i, torch.arange(v.numel(), dtype=torch.float32)).reshape(v.shape))
        raw = w.encode_model(section(net))
        return np.frombuffer(raw[:len(raw) // 4 * 4], "<f4")

    a = encode(lambda i, idx: idx)
    b = encode(lambda i, idx: idx + 0.5)
    t = encode(lambda i, idx: torch.full_like(idx, float(i + 1)))
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) // 4 != a.size:
        raise ValueError(f"{path} does not hold a network of this configuration")
    shipped = np.frombuffer(raw[:len(raw) // 4 * 4], "<f4")
    where = np.flatnonzero(b - a == 0.5)
    which, index = t[where].astype(np.int64) - 1, a[where].astype(np.int64)
    state = {}
    for i, (k, v) in enumerate(tensors):
        sel = which == i
        flat = np.zeros(v.numel(), np.float32)
        if np.sum(sel) != v.numel() or set(index[sel].tolist()) != set(range(v.numel())):
            raise ValueError(f"{k}: not found once per element in the export")
        flat[index[sel]] = shipped[where[sel]]
        state[k] = torch.from_numpy(flat.reshape(v.shape))
    net.load_state_dict(state, strict=False)  # the batch-norms' step counters are not exported
    return net.eval()
