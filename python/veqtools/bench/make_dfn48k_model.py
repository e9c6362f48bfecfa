"""Writes a DeepFilterNet model shaped like the published 48 kHz one (481 bins, 32 ERB bands,
96 DF bins, order 5, 64 channels, hidden 256, GRU layers 1/2/2, 8 groups) with seeded random
weights, for the per-hop benchmark.

    python3 bench/make_dfn48k_model.py OUT.veqmodel
"""

import sys

from veqtools import veqmodel as w


def config() -> w.DeepFilterNetConfig:
    return w.default_dfn_config(
        fft_size=960, hop_size=480, erb_bands=32, df_bins=96, df_order=5, df_lookahead=2, conv_lookahead=2,
        input_kernel=(3, 3), kernel=(1, 3), channels=64, separable=True, embedding_size=256,
        encoder_gru_layers=1, erb_gru_layers=2, df_gru_layers=2, linear_groups=8, vad=None)


def write(out: str, net: w.Dfn) -> None:
    section = w.ModelSection("bench-dfn-48k", net,
                             w.example_metadata("enhancement", w.example_stft(48000, 960, 480)),
                             bump_arena_size=1 << 16, stack_arena_size=4 << 20, heap_arena_size=4 << 20)
    w.write_model(out, section)


def main(out: str) -> None:
    write(out, w.random_dfn(48, config()))


if __name__ == "__main__":
    main(sys.argv[1])
