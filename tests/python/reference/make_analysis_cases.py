"""Writes the cases of the analysis and speaker-network tests: per case a seeded model file, the
input and the double-precision reference outputs.

    cd tests/python && python3 -m reference.make_analysis_cases OUT_DIR \\
        {observability_unet,audio_insight_crnn,titanet}

OUT_DIR/cases.txt lists one case per line: name frames bins head1_size head2_size.
UNet and CRNN cases have NAME.veqmodel, NAME.in (frames x bins f32 magnitudes, frame-major),
NAME.head1 and NAME.head2 (f64). TitaNet cases have NAME.re and NAME.im (bins x frames f32,
bin-major) and NAME.emb (192 f64); their head sizes are 0.
"""

from __future__ import annotations

import dataclasses
import os
import sys

import numpy as np

from reference import crnn_reference
from reference import titanet_reference
from reference import unet_reference
from veqtools import veqmodel as w

A = w.Activation
HEAD_A = w.AttentionPoolConfig([8, None, None], A.ReLU, A.Sigmoid, 1.0)
HEAD_B = w.AttentionPoolConfig([8, 8, None], A.GELU, A.Linear, 2.0)
HEAD_C = w.AttentionPoolConfig([6, 5, 4], A.Tanh, A.SiLU, 0.5)
HEAD_PLAIN = w.AttentionPoolConfig([None, None, None], A.ReLU, A.Linear, 1.0)

# name -> (configuration overrides, frames)
UNET_CASES = {
    "unet_default_odd_frames": ({}, 37),
    "unet_no_stage": (dict(stage_count=0, kernel=(3, 5), head2=HEAD_C), 10),
    "unet_one_stage_512": (dict(stage_count=1, fft_size=512, hop_size=12345, head1=HEAD_PLAIN), 20),
    "unet_three_stages": (dict(stage_count=3, fft_size=512, kernel=(5, 3), head1=HEAD_C, head2=HEAD_A), 50),
}

CRNN_CASES = {
    "crnn_default": ({}, 45),
    "crnn_short": (dict(gru_layers=1, head2=HEAD_B), 10),
    "crnn_empty": ({}, 0),
    "crnn_151_frames": (dict(segment_frames=100, segment_hop=50, channels3=12, kernel=(5, 3), pool1_size=(16, 50),
                             pool2_size=(12, 10), pool3_size=(10, 4), gru_layers=3, gru_hidden_size=12,
                             head1=HEAD_C, head2=HEAD_PLAIN), 151),
    # The shipped network's layout, narrower: the first convolution pooled band by band, the fourth
    # reading its shifted rows through a table, the last two over all segments at once.
    "crnn_shipped_layout": (dict(segment_frames=100, segment_hop=100, channels1=12, channels2=8, channels3=32,
                                 pool1_size=(32, 50), pool2_size=(16, 25), pool3_size=(8, 5), gru_hidden_size=16,
                                 head1=HEAD_C), 230),
}
CRNN_BINS = 65

TITANET_CASES = {"titanet_25_frames": (25, "random"), "titanet_one_frame": (1, "random"),
                 "titanet_silence": (2, "zeros")}
TITANET_BINS = 257


def section(name: str, network: object, kind: str) -> w.ModelSection:
    # The speaker network keeps every frame of the recording alive at 3 x 3072 channels.
    big = 64 << 20
    return w.ModelSection(id=name, network=network, metadata=w.example_metadata(kind),
                          bump_arena_size=1 << 16, stack_arena_size=big, heap_arena_size=big)


def write_f32(path: str, a: np.ndarray) -> None:
    np.ascontiguousarray(a, dtype="<f4").tofile(path)


def write_f64(path: str, a: np.ndarray) -> None:
    np.ascontiguousarray(a, dtype="<f8").tofile(path)


def analysis_cases(out: str, variant: str) -> list:
    lines = []
    table = UNET_CASES if variant == "observability_unet" else CRNN_CASES
    for seed, (name, (overrides, frames)) in enumerate(table.items(), start=1):
        if variant == "observability_unet":
            cfg = w.default_unet_config(**overrides)
            net = w.random_observability_unet(seed, cfg)
            bins, ref = cfg.fft_size // 2 + 1, unet_reference
        else:
            cfg = w.default_crnn_config(**overrides)
            net = w.random_audio_insight_crnn(seed, cfg)
            bins, ref = CRNN_BINS, crnn_reference
        w.write_model(os.path.join(out, name + ".veqmodel"), section(name, net, "analysis"))
        mags = np.abs(np.random.default_rng(100 + seed).standard_normal((frames, bins))).astype(np.float32)
        h1, h2 = ref.forward(net, mags)
        write_f32(os.path.join(out, name + ".in"), mags)
        write_f64(os.path.join(out, name + ".head1"), h1)
        write_f64(os.path.join(out, name + ".head2"), h2)
        lines.append(f"{name} {frames} {bins} {cfg.head1_size} {cfg.head2_size}")
    return lines


def titanet_cases(out: str) -> list:
    lines = []
    net = w.random_titanet(seed=7)
    w.write_model(os.path.join(out, "titanet.veqmodel"), section("titanet", net, "enrollment"))
    for seed, (name, (frames, kind)) in enumerate(TITANET_CASES.items(), start=1):
        rng = np.random.default_rng(200 + seed)
        shape = (TITANET_BINS, frames)
        re = rng.standard_normal(shape).astype(np.float32) if kind == "random" else np.zeros(shape, np.float32)
        im = rng.standard_normal(shape).astype(np.float32) if kind == "random" else np.zeros(shape, np.float32)
        write_f32(os.path.join(out, name + ".re"), re)
        write_f32(os.path.join(out, name + ".im"), im)
        write_f64(os.path.join(out, name + ".emb"), titanet_reference.forward(net, re, im))
        lines.append(f"{name} {frames} {TITANET_BINS} 0 0")
    return lines


def main() -> int:
    out, variant = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    lines = titanet_cases(out) if variant == "titanet" else analysis_cases(out, variant)
    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
