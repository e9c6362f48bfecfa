"""Writes the streaming cases of the FastEnhancer test: per case a seeded model file, the input
frames and the double-precision reference outputs.

    cd tests/python && python3 -m reference.make_fast_enhancer_cases OUT_DIR

OUT_DIR/cases.txt lists one case per line: name hops bins filter_order reset_at. Each case has
NAME.veqmodel, NAME.in (hops x [2, bins] f32 frames) and NAME.out (hops x [2, bins] f32 enhanced
frames). The frames from reset_at on repeat the first ones and the network and window are reset
there, so those outputs must equal the first ones.
"""

from __future__ import annotations

import os
import sys

import numpy as np

from reference import fast_enhancer_reference as ref
from veqtools import veqmodel as w

HOPS = 150
RESET_AT = 100

# name -> overrides of the writer's default FastEnhancer (fft 256, C 8, input kernel 4 stride 2,
# L = D = R = 2, K 3, Z 1 on the first encoder layer, H 8, Q 16, M 16, SiLU).
CASES = {
    "default": {},
    "k1_z0_fewer_decoder_layers": dict(fft_size=128, filter_order=1, encoder_lookahead=0, lookahead_layers=0,
                                       encoder_layers=3, decoder_layers=1, rnn_former_blocks=1,
                                       activation=w.Activation.ReLU),
    "k4_z2_all_lookahead": dict(fft_size=96, channels=6, input_kernel=3, input_stride=1, decoder_kernel=4,
                                encoder_kernel=5, encoder_lookahead=2, encoder_layers=3, lookahead_layers=5,
                                decoder_layers=2, filter_order=4, rnn_former_blocks=3, rnn_former_channels=12,
                                rnn_former_bins=10, freq_hidden_size=7, activation=w.Activation.GELU),
    "no_blocks_input_conv_only": dict(fft_size=128, input_kernel=8, input_stride=4, encoder_layers=0,
                                      lookahead_layers=0, decoder_layers=0, rnn_former_blocks=0, filter_order=2,
                                      encoder_lookahead=1, activation=w.Activation.Tanh),
}


def main(out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    metadata = w.example_metadata("enhancement")
    for seed, (name, overrides) in enumerate(CASES.items(), start=30):
        cfg = w.default_fast_enhancer_config(**overrides)
        model = w.random_fast_enhancer(seed, cfg)
        bins = cfg.fft_size // 2 + 1
        rng = np.random.default_rng(seed)
        frames = rng.standard_normal((HOPS, 2, bins)).astype(np.float32)
        frames[RESET_AT:] = frames[:HOPS - RESET_AT]
        out = ref.stream(ref.FastEnhancer(model.config, model.params), frames.astype(np.float64), RESET_AT)
        base = os.path.join(out_dir, name)
        w.write_model(base + ".veqmodel", w.ModelSection(f"test-{name}", model, metadata))
        frames.tofile(base + ".in")
        out.astype(np.float32).tofile(base + ".out")
        lines.append(f"{name} {HOPS} {bins} {cfg.filter_order} {RESET_AT}")
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
