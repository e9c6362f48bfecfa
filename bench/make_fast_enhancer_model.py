"""Writes a FastEnhancer model of about 3.3 M multiply-adds per hop (512-point FFT, input stride 4,
32 channels, two encoder and two decoder layers, two RNNFormer blocks of width 32 over 32 bins,
order 3, one frame of look-ahead) with seeded random weights, for the per-hop benchmark.

    python3 make_fast_enhancer_model.py OUT.veqmodel
"""

import sys

from veqtools import veqmodel as w


def main(out: str) -> None:
    cfg = w.default_fast_enhancer_config(
        fft_size=512, channels=32, input_kernel=8, input_stride=4, decoder_kernel=3, decoder_layers=2,
        encoder_kernel=3, encoder_lookahead=1, encoder_layers=2, lookahead_layers=1, filter_order=3,
        rnn_former_blocks=2, rnn_former_channels=32, rnn_former_bins=32, freq_hidden_size=32,
        activation=w.Activation.SiLU)
    section = w.ModelSection("bench-fast-enhancer", w.random_fast_enhancer(512, cfg),
                             w.example_metadata("enhancement", w.example_stft(16000, 512, 256)),
                             bump_arena_size=1 << 16, stack_arena_size=4 << 20, heap_arena_size=4 << 20)
    w.write_model(out, section)


if __name__ == "__main__":
    main(sys.argv[1])
