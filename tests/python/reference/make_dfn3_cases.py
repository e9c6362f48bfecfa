"""Writes the streaming cases of the DeepFilterNet3 engine tests: per case a model converted by
tools/import_dfn3.py from seeded random weights in the published layout, the input frames and the
double-precision outputs of python/veqtools/dfn3_reference.py.

    cd tests/python && python3 -m reference.make_dfn3_cases OUT_DIR

OUT_DIR/cases.txt lists one case per line:
    name hops bins window_frames reset_at has_vad
Each case has NAME.veqmodel, NAME.in (hops x [2, bins] f32 spectrum frames as the runner hands them
over, unscaled) and NAME.out (hops x [2, bins] f32 enhanced frames). The frames after reset_at
repeat the first ones, so the output there must equal the output of a fresh network.
"""

from __future__ import annotations

import copy
import os
import sys

import numpy as np

from veqtools import dfn3_onnx
from veqtools import import_dfn3
from veqtools import veqmodel as w
from veqtools.dfn3_reference import Dfn3Reference

HOPS = 40
RESET_AT = 28

SMALL = {
    "df": {"sr": 16000, "fft_size": 320, "hop_size": 160, "nb_erb": 16, "nb_df": 32, "norm_tau": 1, "lsnr_max": 35,
           "lsnr_min": -15, "min_nb_erb_freqs": 2, "df_order": 5, "df_lookahead": 2},
    "deepfilternet": {"conv_lookahead": 2, "conv_ch": 8, "emb_hidden_dim": 32, "emb_num_layers": 3,
                      "enc_linear_groups": 8, "linear_groups": 4, "conv_dec_mode": "transposed", "df_hidden_dim": 32,
                      "df_num_layers": 2, "conv_kernel": (1, 3), "df_gru_skip": "groupedlinear",
                      "df_pathway_kernel_size_t": 5, "enc_concat": False, "conv_kernel_inp": (3, 3)},
}


def small_config(**changes: dict) -> dict:
    c = copy.deepcopy(SMALL)
    for section, values in changes.items():
        c[section].update(values)
    return c


CASES = {
    "small": (small_config(), False),
    "small_vad": (small_config(), True),
    "one_erb_layer": (small_config(deepfilternet={"emb_num_layers": 2, "df_num_layers": 1}), False),
}


def stream(ref: Dfn3Reference, frames: np.ndarray) -> np.ndarray:
    """The reference's enhanced spectra for the given (scaled) spectra, one hop each."""
    it = iter(frames)
    out = []
    ref.analysis = lambda hop: next(it)
    ref.synthesis = lambda spec: out.append(spec) or np.zeros(ref.hop)
    for _ in range(len(frames)):
        ref.process_hop(np.zeros(ref.hop))
    return np.array(out)


def main(out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for seed, (name, (config, with_vad)) in enumerate(CASES.items(), start=20):
        weights = dfn3_onnx.random_weights(config, seed=seed)
        vad = vad_params = None
        if with_vad:
            width = config["deepfilternet"]["conv_ch"] * config["df"]["nb_erb"] // 4
            vad = w.DfnVadHeadConfig(input_size=width, channels=4, kernel=(1, 3), extra_blocks=1, lookahead=0)
            vad_params = w._vad_decoder(w.Weights(seed), width, vad)
        section = import_dfn3.section(config, weights, model_id=f"test-{name}", vad=vad, vad_params=vad_params)
        base = os.path.join(out_dir, name)
        w.write_model(base + ".veqmodel", section)
        fft = config["df"]["fft_size"]
        bins = fft // 2 + 1
        rng = np.random.default_rng(seed)
        # Unscaled frames as the runner's STFT gives them, with a level that moves over the run.
        level = np.exp(rng.uniform(-2.0, 2.0, (HOPS, 1)))
        spec = (rng.standard_normal((HOPS, bins)) + 1j * rng.standard_normal((HOPS, bins))) * level
        spec[:, 0] = spec[:, 0].real
        spec[:, -1] = spec[:, -1].real
        spec[RESET_AT:] = spec[:HOPS - RESET_AT]
        frames = np.stack([spec.real, spec.imag], axis=1).astype(np.float32)
        frames.tofile(base + ".in")
        scaled = frames[:, 0].astype(np.float64) + 1j * frames[:, 1].astype(np.float64)
        ref = Dfn3Reference(config, weights)
        out = np.concatenate([stream(ref, scaled[:RESET_AT] / fft), stream(Dfn3Reference(config, weights),
                                                                          scaled[RESET_AT:] / fft)]) * fft
        np.stack([out.real, out.imag], axis=1).astype(np.float32).tofile(base + ".out")
        lines.append(f"{name} {HOPS} {bins} {config['df']['df_order']} {RESET_AT} {int(with_vad)}")
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
