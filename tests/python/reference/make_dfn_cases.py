"""Writes the streaming cases of the DeepFilterNet-family tests: per case a seeded model file, the
input frames, an optional speaker embedding and the double-precision reference outputs.

    cd tests/python && python3 -m reference.make_dfn_cases OUT_DIR

OUT_DIR/cases.txt lists one case per line:
    name kind hops bins window_frames reset_at has_vad speaker_size
kind is "dfn" or "dfn_vad". Each case has NAME.veqmodel, NAME.in (hops x [2, bins] f32 frames),
NAME.speaker (speaker_size f32 when non-zero), NAME.out (hops x [2, bins] f32 enhanced frames,
"dfn" only) and NAME.vad (hops f32 probabilities when has_vad). The frames after reset_at repeat
the first ones, so the output there must equal the output of a fresh network.
"""

from __future__ import annotations

import dataclasses
import os
import sys

import numpy as np

from reference import dfn_reference as ref
from veqtools import veqmodel as w

HOPS = 120
RESET_AT = 80
VAD = w.DfnVadHeadConfig(input_size=32, channels=4, kernel=(1, 3), extra_blocks=1, lookahead=0)

# name -> configuration overrides of the writer's default DeepFilterNet (F 161, E 16, 32 DF bins,
# 8 channels, H 32, separable, 2 groups, order 3, DF lookahead 1, conv lookahead 1, VAD head).
DFN_CASES = {
    "separable_g2_vad": {},
    "dense_g1_novad": dict(separable=False, linear_groups=1, vad=None),
    "separable_g8_lookahead2": dict(linear_groups=8, df_order=5, df_lookahead=2, conv_lookahead=2,
                                    input_kernel=(3, 3), encoder_gru_layers=2, erb_gru_layers=2, df_gru_layers=2,
                                    vad=None),
    "lookahead0_even_kernels": dict(df_order=2, df_lookahead=0, conv_lookahead=0, input_kernel=(1, 4),
                                    kernel=(2, 4), separable=False, df_activation=w.Activation.Linear,
                                    vad=dataclasses.replace(VAD, kernel=(1, 4), extra_blocks=4)),
    "film_vad": dict(speaker_fusion=w.SpeakerFusionConfig(feature_size=32, speaker_size=16)),
    "film_hidden_dense": dict(separable=False, linear_groups=4, vad=None,
                              speaker_fusion=w.SpeakerFusionConfig(feature_size=32, speaker_size=12, hidden_size=20),
                              erb_activation=w.Activation.Sigmoid),
}

DFN_VAD_CASES = {
    "vad_separable_g2": {},
    "vad_dense_g8_lookahead0": dict(separable=False, linear_groups=8, df_order=2, df_lookahead=0, conv_lookahead=0,
                                    input_kernel=(1, 3), encoder_gru_layers=3,
                                    vad=dataclasses.replace(VAD, extra_blocks=0)),
}


def frames_for(seed: int, bins: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    frames = rng.standard_normal((HOPS, 2, bins)).astype(np.float32)
    frames[RESET_AT:] = frames[:HOPS - RESET_AT]
    return frames


def main(out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    metadata = {"dfn": w.example_metadata("enhancement"), "dfn_vad": w.example_metadata("vad")}
    seed = 10
    for kind, cases in (("dfn", DFN_CASES), ("dfn_vad", DFN_VAD_CASES)):
        for name, overrides in cases.items():
            seed += 1
            if kind == "dfn":
                cfg = w.default_dfn_config(**overrides)
                model = w.random_dfn(seed, cfg)
                net = ref.DeepFilterNet(model.config, model.params)
                if name == "film_hidden_dense":
                    # A transposed (strided) view of the band-spreading matrix.
                    fb = np.ascontiguousarray(model.params.erb_inverse.T)
                    model.params.erb_inverse = w.Strided(fb.reshape(-1), shape=(fb.shape[1], fb.shape[0]),
                                                         strides=(1, fb.shape[1]))
            else:
                cfg = w.default_dfn_vad_config(**overrides)
                model = w.random_dfn_vad(seed, cfg)
                net = ref.DfnVad(model.config, model.params)
            bins = cfg.fft_size // 2 + 1
            frames = frames_for(seed, bins)
            speaker_size = 0
            speakers = None
            base = os.path.join(out_dir, name)
            fusion = getattr(cfg, "speaker_fusion", None)
            if fusion is not None:
                speaker_size = fusion.speaker_size
                spk = np.random.default_rng(seed + 1000).standard_normal(speaker_size).astype(np.float32)
                spk.tofile(base + ".speaker")
                speakers = [spk] * HOPS
            w.write_model(base + ".veqmodel", w.ModelSection(f"test-{name}", model, metadata[kind]))
            frames.tofile(base + ".in")
            outs = ref.stream(net, frames, cfg.df_order, speakers, reset_at=RESET_AT)
            has_vad = cfg.vad is not None
            if kind == "dfn":
                np.stack([o[0] for o in outs]).astype(np.float32).tofile(base + ".out")
                if has_vad:
                    np.array([o[1][0] for o in outs], np.float32).tofile(base + ".vad")
            else:
                np.array([o[0] for o in outs], np.float32).tofile(base + ".vad")
            lines.append(f"{name} {kind} {HOPS} {bins} {cfg.df_order} {RESET_AT} {int(has_vad)} {speaker_size}")
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
