"""Seeded random networks of every variant, shaped for their configuration, and example metadata
records of every kind, for tests, benchmarks and fixtures."""

from __future__ import annotations

import dataclasses
from typing import Any, Optional

import numpy as np

from .schema import *  # noqa: F401,F403  (the builders fill every record type)


# ---------------------------------------------------------------------------------------------
# Seeded random networks. Weights are uniform in +-1/sqrt(fan_in); batch norms have scale near 1,
# small shifts and means, and variances in [0.5, 1.5].


class Weights:
    def __init__(self, seed: int):
        self.rng = np.random.default_rng(seed)

    def uniform(self, shape: Tuple[int, ...], fan_in: int) -> np.ndarray:
        bound = 1.0 / np.sqrt(max(fan_in, 1))
        return self.rng.uniform(-bound, bound, size=shape).astype(np.float32)

    def linear(self, n_in: int, n_out: int, bias: bool = True) -> LinearParams:
        return LinearParams(self.uniform((n_in, n_out), n_in), self.uniform((n_out,), n_in) if bias else None)

    def conv2d(self, c_out: int, c_in_per_group: int, kh: int, kw: int, bias: bool = True) -> Conv2dParams:
        fan = c_in_per_group * kh * kw
        return Conv2dParams(self.uniform((c_out, fan), fan), self.uniform((c_out,), fan) if bias else None)

    def conv1d(self, c_out: int, c_in_per_group: int, k: int, bias: bool = True) -> Conv1dParams:
        fan = c_in_per_group * k
        return Conv1dParams(self.uniform((c_out, fan), fan), self.uniform((c_out,), fan) if bias else None)

    def batch_norm(self, c: int) -> BatchNorm2dParams:
        r = self.rng
        return BatchNorm2dParams(
            r.uniform(0.8, 1.2, c).astype(np.float32),
            r.uniform(-0.1, 0.1, c).astype(np.float32),
            r.uniform(-0.1, 0.1, c).astype(np.float32),
            r.uniform(0.5, 1.5, c).astype(np.float32),
        )

    def gru(self, n_in: int, hidden: int, layers: int, bias: bool = True) -> GruParams:
        out = []
        for layer in range(layers):
            w_in = n_in if layer == 0 else hidden
            out.append(GruLayerParams(
                self.uniform((w_in, 3 * hidden), hidden), self.uniform((hidden, 3 * hidden), hidden),
                self.uniform((3 * hidden,), hidden) if bias else None,
                self.uniform((3 * hidden,), hidden) if bias else None))
        return GruParams(layers=out)

    def grouped_linear(self, n_in: int, n_out: int, groups: int) -> GroupedLinearParams:
        return GroupedLinearParams(groups=[self.linear(n_in // groups, n_out // groups, bias=False)
                                           for _ in range(groups)])

    def conv_block(self, c_in: int, c_out: int, kh: int, kw: int, separable: bool = False, norm: bool = True,
                   bias: bool = False) -> Conv2dNormActParams:
        """A Conv2dNormAct block: separable blocks group by gcd(c_in, c_out) and add a 1x1
        pointwise convolution unless the kernel is 1x1."""
        groups = int(np.gcd(c_in, c_out)) if separable else 1
        conv = self.conv2d(c_out, c_in // groups, kh, kw, bias)
        pointwise = self.conv2d(c_out, c_out, 1, 1, bias=False) if groups > 1 and (kh, kw) != (1, 1) else None
        return Conv2dNormActParams(conv, pointwise, self.batch_norm(c_out) if norm else None)

    def pixel_shuffle_block(self, c_in: int, c_out: int, factor: int, kh: int, kw: int, separable: bool,
                            norm: bool = True, bias: bool = False) -> Conv2dNormActParams:
        """A pixel-shuffle upsampling block: depthwise plus pointwise to factor*c_out when
        separable, else one dense convolution to factor*c_out."""
        wide = factor * c_out
        if separable:
            conv = self.conv2d(c_in, 1, kh, kw, bias)
            pointwise = self.conv2d(wide, c_in, 1, 1, bias=False)
        else:
            conv, pointwise = self.conv2d(wide, c_in, kh, kw, bias), None
        return Conv2dNormActParams(conv, pointwise, self.batch_norm(wide) if norm else None)

    def attention_pool(self, n_in: int, n_out: int, cfg: AttentionPoolConfig) -> AttentionPoolParams:
        hidden, width = [], n_in
        for h in cfg.hidden_sizes:
            if h is None:
                break
            hidden.append(self.linear(width, h))
            width = h
        return AttentionPoolParams(
            norm_weight=self.rng.uniform(0.8, 1.2, n_in).astype(np.float32),
            norm_bias=self.rng.uniform(-0.1, 0.1, n_in).astype(np.float32),
            attention=self.linear(n_in, 1), hidden=hidden, output=self.linear(width, n_out))


def _filterbank(n_bins: int, n_bands: int) -> np.ndarray:
    """A [n_bins, n_bands] triangular-ish band matrix with each bin in exactly one band."""
    fb = np.zeros((n_bins, n_bands), np.float32)
    edges = np.linspace(0, n_bins, n_bands + 1).astype(int)
    for b in range(n_bands):
        lo, hi = edges[b], max(edges[b + 1], edges[b] + 1)
        fb[lo:min(hi, n_bins), b] = 1.0 / max(hi - lo, 1)
    return fb


def _dfn_encoder(w: Weights, c: Any) -> DfnEncoderParams:
    ch, sep = c.channels, c.separable
    (ikt, ikf), (kt, kf) = c.input_kernel, c.kernel
    h, g = c.embedding_size, c.linear_groups
    p = c.erb_bands * ch // 4  # ERB embedding width: the band axis is halved twice
    q = c.df_bins * ch // 2  # complex-path width: halved once
    return DfnEncoderParams(
        erb_conv0=w.conv_block(1, ch, ikt, ikf, sep),
        erb_conv1=w.conv_block(ch, ch, kt, kf, sep),
        erb_conv2=w.conv_block(ch, ch, kt, kf, sep),
        erb_conv3=w.conv_block(ch, ch, kt, kf, sep),
        df_conv0=w.conv_block(2, ch, ikt, ikf, sep),
        df_conv1=w.conv_block(ch, ch, kt, kf, sep),
        df_embedding=w.grouped_linear(q, p, g),
        embedding_gru=SqueezedGruParams(input=w.grouped_linear(2 * p, h, g),
                                        gru=w.gru(h, h, c.encoder_gru_layers)),
    )


def _vad_decoder(w: Weights, embedding: int, vc: DfnVadHeadConfig) -> VadDecoderParams:
    kt, kf = vc.kernel
    blocks = [w.conv_block(vc.channels, vc.channels, kt, kf) for _ in range(min(vc.extra_blocks, 4))]
    return VadDecoderParams(
        first_block=w.conv_block(1, vc.channels, kt, kf),
        frequency_linear=w.linear(embedding, 1), channel_linear=w.linear(vc.channels, 1),
        further_blocks=blocks)


def default_dfn_config(**overrides: Any) -> DeepFilterNetConfig:
    cfg = DeepFilterNetConfig(
        fft_size=320, hop_size=160, erb_bands=16, df_bins=32, df_order=3, df_lookahead=1, conv_lookahead=1,
        input_kernel=(2, 3), kernel=(1, 3), channels=8, separable=True, upsample=UpsampleConv.PixelShuffle,
        embedding_size=32, encoder_gru_layers=1, erb_gru_layers=1, df_gru_layers=1, linear_groups=2,
        vad=DfnVadHeadConfig(input_size=32, channels=4, kernel=(1, 3), extra_blocks=1, lookahead=0),
    )
    return dataclasses.replace(cfg, **overrides)


def random_dfn(seed: int = 0, config: Optional[DeepFilterNetConfig] = None) -> Dfn:
    c = config or default_dfn_config()
    w = Weights(seed)
    n_bins = c.fft_size // 2 + 1
    ch, sep, h, g = c.channels, c.separable, c.embedding_size, c.linear_groups
    (kt, kf) = c.kernel
    p = c.erb_bands * ch // 4
    erb_decoder = ErbDecoderParams(
        embedding_gru=SqueezedGruParams(
            input=w.grouped_linear(h, h, g), gru=w.gru(h, h, c.erb_gru_layers), output=w.grouped_linear(h, p, g)),
        skip_conv3=w.conv_block(ch, ch, 1, 1, sep), level_conv3=w.conv_block(ch, ch, kt, kf, sep),
        skip_conv2=w.conv_block(ch, ch, 1, 1, sep), upsample2=w.pixel_shuffle_block(ch, ch, 2, kt, kf, sep),
        skip_conv1=w.conv_block(ch, ch, 1, 1, sep), upsample1=w.pixel_shuffle_block(ch, ch, 2, kt, kf, sep),
        skip_conv0=w.conv_block(ch, ch, 1, 1, sep), mask_conv=w.conv_block(ch, 1, kt, kf, sep),
    )
    df_decoder = DfDecoderParams(
        df_gru=SqueezedGruParams(input=w.grouped_linear(h, h, g), gru=w.gru(h, h, c.df_gru_layers)),
        df_skip_conv=w.conv_block(ch, 2 * c.df_order, 1, 1, sep),
        df_output=w.grouped_linear(h, c.df_bins * 2 * c.df_order, g),
    )
    film = None
    if c.speaker_fusion is not None:
        sf = c.speaker_fusion
        hid = sf.hidden_size if sf.hidden_size is not None else sf.speaker_size
        film = FilmFusionParams(w.linear(sf.speaker_size, hid), w.linear(hid, 2 * sf.feature_size))
    fb = _filterbank(n_bins, c.erb_bands)
    params = DeepFilterNetParams(
        erb_filterbank=fb, encoder=_dfn_encoder(w, c), erb_decoder=erb_decoder, df_decoder=df_decoder,
        vad_decoder=_vad_decoder(w, c.embedding_size, c.vad) if c.vad is not None else None,
        film=film, erb_inverse=np.ascontiguousarray((fb > 0).astype(np.float32).T))
    return Dfn(c, params)


def default_dfn_vad_config(**overrides: Any) -> DfnVadConfig:
    d = default_dfn_config()
    cfg = DfnVadConfig(
        fft_size=d.fft_size, hop_size=d.hop_size, erb_bands=d.erb_bands, df_bins=d.df_bins, df_order=d.df_order,
        df_lookahead=d.df_lookahead, conv_lookahead=d.conv_lookahead, input_kernel=d.input_kernel,
        kernel=d.kernel, channels=d.channels, separable=d.separable, embedding_size=d.embedding_size,
        encoder_gru_layers=d.encoder_gru_layers, linear_groups=d.linear_groups, vad=d.vad)
    return dataclasses.replace(cfg, **overrides)


def random_dfn_vad(seed: int = 0, config: Optional[DfnVadConfig] = None) -> DfnVad:
    c = config or default_dfn_vad_config()
    w = Weights(seed)
    return DfnVad(c, DfnVadParams(
        erb_filterbank=_filterbank(c.fft_size // 2 + 1, c.erb_bands), encoder=_dfn_encoder(w, c),
        vad_decoder=_vad_decoder(w, c.embedding_size, c.vad)))


def default_dfn3_config(**overrides: Any) -> DeepFilterNet3Config:
    cfg = DeepFilterNet3Config(
        fft_size=320, hop_size=160, erb_bands=16, df_bins=32, df_order=5, df_lookahead=2, conv_lookahead=2,
        input_kernel=(3, 3), kernel=(1, 3), channels=8, separable=True, df_pathway_kernel=5, embedding_size=24,
        encoder_gru_layers=1, erb_gru_layers=2, df_gru_layers=2, norm_alpha=0.99, lsnr=LsnrRange(-15.0, 35.0),
        vad=DfnVadHeadConfig(input_size=32, channels=4, kernel=(1, 3), extra_blocks=1, lookahead=0),
    )
    return dataclasses.replace(cfg, **overrides)


def random_dfn3(seed: int = 0, config: Optional[DeepFilterNet3Config] = None) -> Dfn3:
    """Published layout: separable blocks with the norm folded into the last convolution's bias,
    packed grouped linears of several group counts, transposed upsampling taps."""
    c = config or default_dfn3_config()
    w = Weights(seed)
    n_bins = c.fft_size // 2 + 1
    ch, h = c.channels, c.embedding_size
    (ikt, ikf), (kt, kf) = c.input_kernel, c.kernel
    p, q = c.erb_bands * ch // 4, c.df_bins * ch // 2

    def block(c_in, c_out, bkt, bkf):
        b = w.conv_block(c_in, c_out, bkt, bkf, separable=True, norm=False)
        last = b.pointwise if b.pointwise is not None else b.conv
        last.bias = w.uniform((c_out,), c_in)
        return b

    def packed(n_in, n_out, groups):
        return PackedGroupedLinearParams(w.uniform((groups, n_in // groups, n_out // groups), n_in // groups))

    def sgru(n_out, layers, groups):
        return PackedSqueezedGruParams(packed(p, h, groups), w.gru(h, h, layers),
                                       packed(h, n_out, groups) if n_out else None)

    def transposed():
        return Conv2dNormActParams(w.conv2d(ch, 1, 1, kf, bias=False), w.conv2d(ch, ch, 1, 1, bias=True))

    taps = 2 * c.df_order
    encoder = Dfn3EncoderParams(
        erb_conv0=block(1, ch, ikt, ikf), erb_conv1=block(ch, ch, kt, kf), erb_conv2=block(ch, ch, kt, kf),
        erb_conv3=block(ch, ch, kt, kf), df_conv0=block(2, ch, ikt, ikf), df_conv1=block(ch, ch, kt, kf),
        df_embedding=packed(q, p, 4), embedding_gru=sgru(p, c.encoder_gru_layers, 2),
        lsnr=w.linear(p, 1) if c.lsnr is not None else None)
    erb_decoder = Dfn3ErbDecoderParams(
        embedding_gru=sgru(p, c.erb_gru_layers, 2),
        skip_conv3=block(ch, ch, 1, 1), level_conv3=block(ch, ch, kt, kf), skip_conv2=block(ch, ch, 1, 1),
        upsample2=transposed(), skip_conv1=block(ch, ch, 1, 1), upsample1=transposed(),
        skip_conv0=block(ch, ch, 1, 1), mask_conv=block(ch, 1, kt, kf))
    df_decoder = Dfn3DfDecoderParams(
        df_gru=sgru(0, c.df_gru_layers, 4), df_skip=packed(p, h, 2),
        df_pathway=block(ch, taps, c.df_pathway_kernel, 1), df_output=packed(h, c.df_bins * taps, 2))
    fb = _filterbank(n_bins, c.erb_bands)
    params = DeepFilterNet3Params(
        erb_filterbank=fb, erb_inverse=np.ascontiguousarray((fb > 0).astype(np.float32).T),
        erb_norm_start=np.linspace(-60, -90, c.erb_bands).astype(np.float32),
        df_norm_start=np.linspace(1e-3, 1e-4, c.df_bins).astype(np.float32),
        encoder=encoder, erb_decoder=erb_decoder, df_decoder=df_decoder,
        vad_decoder=_vad_decoder(w, p, c.vad) if c.vad is not None else None)
    return Dfn3(c, params)


def default_fast_enhancer_config(**overrides: Any) -> FastEnhancerConfig:
    cfg = FastEnhancerConfig(
        fft_size=256, channels=8, input_kernel=4, input_stride=2, decoder_kernel=3, decoder_layers=2,
        encoder_kernel=3, encoder_lookahead=1, encoder_layers=2, lookahead_layers=1, filter_order=3,
        rnn_former_blocks=2, rnn_former_channels=8, rnn_former_bins=16, freq_hidden_size=16,
        activation=Activation.SiLU)
    return dataclasses.replace(cfg, **overrides)


def random_fast_enhancer(seed: int = 0, config: Optional[FastEnhancerConfig] = None) -> FastEnhancer:
    c = config or default_fast_enhancer_config()
    w = Weights(seed)
    ch, hh = c.channels, c.rnn_former_channels
    width = (c.fft_size // 2) // c.input_stride
    enc_layers = []
    for i in range(min(c.encoder_layers, 8)):
        kt = c.encoder_lookahead + 1 if i < c.lookahead_layers else 1
        enc_layers.append(w.conv_block(ch, ch, kt, c.encoder_kernel))
    blocks = [RnnFormerBlockParams(
        gru=w.gru(hh, hh, 1), gru_linear=w.linear(hh, hh), freq_linear1=w.linear(c.rnn_former_bins, c.freq_hidden_size),
        freq_linear2=w.linear(c.freq_hidden_size, c.rnn_former_bins), channel_linear=w.linear(hh, hh))
        for _ in range(min(c.rnn_former_blocks, 8))]
    dec_layers = [DecoderLayerParams(merge_conv=w.conv_block(2 * ch, ch, 1, 1),
                                     freq_conv=w.conv_block(ch, ch, 1, c.decoder_kernel))
                  for _ in range(min(c.decoder_layers, 8))]
    output_layer = DecoderLayerParams(merge_conv=w.conv_block(2 * ch, ch, 1, 1),
                                      freq_conv=w.conv_block(ch, 2 * c.filter_order * c.input_stride, 1,
                                                             c.input_kernel, norm=False, bias=True))
    params = FastEnhancerParams(
        encoder=FastEnhancerEncoderParams(None, w.conv_block(2, ch, 1, c.input_kernel), enc_layers),
        rnn_former=RnnFormerParams(
            freq_in=w.linear(width, c.rnn_former_bins), freq_out=w.linear(c.rnn_former_bins, width),
            conv_in=w.conv_block(ch, hh, 1, 1), conv_out=w.conv_block(hh, ch, 1, 1), blocks=blocks),
        decoder=FastEnhancerDecoderParams(None, output_layer, dec_layers))
    return FastEnhancer(c, params)


def random_titanet(seed: int = 0, n_mels: int = 80, channels: int = 1024, embedding: int = 192,
                   kernels: Tuple[int, ...] = (3, 7, 11, 15, 1), repeats: Tuple[int, ...] = (1, 3, 3, 3, 1),
                   n_fft: int = 512, attention: int = 128, se_reduction: int = 8) -> TitaNet:
    """The speaker-embedding network. Its layer sizes are fixed by the reader (80 mel bands, 1024
    channels, a last block of 3 x 1024, attention width 128, squeeze-excite reduction 8, a
    192-value embedding); other sizes give a model that the network refuses."""
    w = Weights(seed)
    blocks = []
    c_in = n_mels
    for i, (k, rep) in enumerate(zip(kernels, repeats)):
        c_out = 3 * channels if i == len(kernels) - 1 else channels
        reps, width = [], c_in
        for _ in range(rep):
            reps.append(JasperConvBlockParams(w.conv1d(width, 1, k, bias=False),
                                              w.conv1d(c_out, width, 1, bias=False), w.batch_norm(c_out)))
            width = c_out
        residual = None
        if rep > 1:
            residual = JasperResidualParams(w.conv1d(c_out, c_in, 1, bias=False), w.batch_norm(c_out))
        reduced = c_out // se_reduction or 1
        blocks.append(JasperBlockParams(None, reps, w.linear(c_out, reduced), w.linear(reduced, c_out), residual))
        c_in = c_out
    params = TitaNetParams(
        mel_filterbank=_filterbank(n_fft // 2 + 1, n_mels).T.copy()[None, :, :], block_count=None, blocks=blocks,
        pool_conv=w.conv1d(attention, 3 * c_in, 1), pool_conv_norm=w.batch_norm(attention),
        attention_conv=w.conv1d(c_in, attention, 1), pool_norm=w.batch_norm(2 * c_in),
        projection=w.conv1d(embedding, 2 * c_in, 1))
    return TitaNet(params)


def default_unet_config(**overrides: Any) -> ObservabilityUnetConfig:
    cfg = ObservabilityUnetConfig(
        fft_size=128, hop_size=64, base_channels=4, kernel=(3, 3), stage_count=2, head1_size=3, head2_size=7,
        head1=AttentionPoolConfig([8, None, None], Activation.ReLU, Activation.Sigmoid, 1.0),
        head2=AttentionPoolConfig([8, 8, None], Activation.GELU, Activation.Linear, 2.0))
    return dataclasses.replace(cfg, **overrides)


def random_observability_unet(seed: int = 0, config: Optional[ObservabilityUnetConfig] = None) -> ObservabilityUnet:
    c = config or default_unet_config()
    w = Weights(seed)
    kh, kw = c.kernel

    def stage(c_in: int, c_out: int) -> UnetEncoderStageParams:
        return UnetEncoderStageParams(w.conv2d(c_out, c_in, kh, kw), w.batch_norm(c_out),
                                      w.conv2d(c_out, c_out, kh, kw), w.batch_norm(c_out))

    stages, c_in, c_out, width = [], 1, c.base_channels, c.fft_size // 2 + 1
    for _ in range(min(c.stage_count, 3)):
        stages.append(stage(c_in, c_out))
        c_in, c_out, width = c_out, 2 * c_out, width // 2
    params = ObservabilityUnetParams(
        stage_count=None, stages=stages, bottleneck=stage(c_in, c_out), projection=w.linear(width, 1),
        head1=w.attention_pool(c_out, c.head1_size, c.head1), head2=w.attention_pool(c_out, c.head2_size, c.head2))
    return ObservabilityUnet(c, params)


def default_crnn_config(**overrides: Any) -> AudioInsightCrnnConfig:
    cfg = AudioInsightCrnnConfig(
        segment_frames=16, segment_hop=8, channels1=4, channels2=8, channels3=8, kernel=(3, 3),
        pool1_size=(8, 16), pool2_size=(8, 8), pool3_size=(8, 4), gru_layers=2, gru_hidden_size=8,
        head1_size=3, head2_size=7,
        head1=AttentionPoolConfig([8, None, None], Activation.ReLU, Activation.Sigmoid, 1.0),
        head2=AttentionPoolConfig([None, None, None], Activation.ReLU, Activation.Linear, 1.0))
    return dataclasses.replace(cfg, **overrides)


def random_audio_insight_crnn(seed: int = 0, config: Optional[AudioInsightCrnnConfig] = None) -> AudioInsightCrnn:
    c = config or default_crnn_config()
    w = Weights(seed)
    kh, kw = c.kernel
    c1, c2, c3 = c.channels1, c.channels2, c.channels3
    params = AudioInsightCrnnParams(
        conv1=w.conv2d(c1, 1, kh, kw), bn1=w.batch_norm(c1),
        conv2=w.conv2d(c2, c1, kh, kw), bn2=w.batch_norm(c2),
        conv3=w.conv2d(c3, c2, kh, kw), bn3=w.batch_norm(c3),
        conv4=w.conv2d(c3, c3, kh, kw), bn4=w.batch_norm(c3),
        conv5=w.conv2d(c3, c3, kh, kw), bn5=w.batch_norm(c3),
        conv6=w.conv2d(c3, c3, kh, c.pool3_size[1]), bn6=w.batch_norm(c3),
        gru=w.gru(c3 * c.pool3_size[0], c.gru_hidden_size, c.gru_layers),  # one vector per segment
        head1=w.attention_pool(c.gru_hidden_size, c.head1_size, c.head1),
        head2=w.attention_pool(c.gru_hidden_size, c.head2_size, c.head2))
    return AudioInsightCrnn(c, params)


_RANDOM_BUILDERS = {
    "audio_insight_crnn": random_audio_insight_crnn,
    "passthrough": lambda seed=0: Passthrough(),
    "dfn": random_dfn,
    "dfn_vad": random_dfn_vad,
    "fast_enhancer": random_fast_enhancer,
    "observability_unet": random_observability_unet,
    "titanet": random_titanet,
    "dfn3": random_dfn3,
}


def random_network(variant: str, seed: int = 0) -> Any:
    """A network of the named variant (a key of NETWORK_VARIANTS) with its default test
    configuration and seeded random weights."""
    return _RANDOM_BUILDERS[variant](seed=seed)


def scale_weights(node: Any, factor: float) -> None:
    """Multiplies, in place, the float32 weight and bias of every layer record under node (not those
    of batch norms) by factor: a network whose activations grow with it, until they overflow."""
    if isinstance(node, list):
        for v in node:
            scale_weights(v, factor)
    elif dataclasses.is_dataclass(node) and not isinstance(node, type):
        for f in dataclasses.fields(node):
            v = getattr(node, f.name)
            if isinstance(v, np.ndarray) and f.name in ("weight", "bias") and not isinstance(node, BatchNorm2dParams):
                setattr(node, f.name, (v * np.float32(factor)).astype(np.float32))
            else:
                scale_weights(v, factor)


def example_stft(sample_rate: int = 16000, fft_size: int = 320, hop_size: int = 160,
                 symmetry: WindowSymmetry = WindowSymmetry.Periodic) -> StftConfig:
    return StftConfig(sample_rate, fft_size, fft_size, WindowType.Hann, symmetry, hop_size)


def example_metadata(kind: str, stft: Optional[StftConfig] = None) -> Any:
    """A metadata record of the named kind (a key of METADATA_KINDS) with every optional field present."""
    stft = stft or example_stft()
    vad = VadConfig(0.6, Duration(0, 50_000_000), Duration(0, 30_000_000))
    mixer = DynamicOaConfig(Duration(0, 200_000_000), Duration(0, 40_000_000), Duration(1, 0), 0.3, 0.8, 0.25, 0.65,
                            Duration(0, 100_000_000))
    return {
        "enhancement": lambda: Enhancement(stft, 1, 0.9, 1.0, vad, mixer),
        "tse_enhancement": lambda: TseEnhancement(stft, 2, 0xDEADBEEF12, 0.5, 0.75, vad, mixer),
        "vad": lambda: Vad(stft, 0, vad),
        "analysis": lambda: Analysis(stft, 500, 100, [0.5, 0.3, 0.2], StreamingConfig(7, 1 << 40)),
        "fixed_rate_enhancement": lambda: FixedRateEnhancement(),
        "enrollment": lambda: Enrollment(stft, 300, 4, 5, 6),
    }[kind]()
