"""Writes the models of bench_analysis: two analysis networks sized for a 16 kHz spectrogram
(512-point FFT, 257 bins, 10 ms hop) and the speaker-embedding network.

    python3 make_analysis_models.py OUT_DIR

Writes OUT_DIR/unet.veqmodel, OUT_DIR/crnn.veqmodel and OUT_DIR/titanet.veqmodel.
"""

from __future__ import annotations

import os
import sys

from veqtools import veqmodel as w

A = w.Activation
HEAD = w.AttentionPoolConfig([64, None, None], A.ReLU, A.Sigmoid, 1.0)
ARENA = 256 << 20


def section(name: str, network: object, kind: str) -> w.ModelSection:
    return w.ModelSection(id=name, network=network, metadata=w.example_metadata(kind), bump_arena_size=1 << 16,
                          stack_arena_size=ARENA, heap_arena_size=ARENA)


def main() -> int:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    unet = w.default_unet_config(fft_size=512, hop_size=160, base_channels=16, kernel=(3, 3), stage_count=3,
                                 head1=HEAD, head2=HEAD)
    crnn = w.default_crnn_config(segment_frames=100, segment_hop=50, channels1=16, channels2=32, channels3=64,
                                 kernel=(3, 3), pool1_size=(64, 50), pool2_size=(32, 25), pool3_size=(16, 8),
                                 gru_layers=2, gru_hidden_size=64, head1=HEAD, head2=HEAD)
    w.write_model(os.path.join(out, "unet.veqmodel"),
                  section("bench-unet", w.random_observability_unet(1, unet), "analysis"))
    w.write_model(os.path.join(out, "crnn.veqmodel"),
                  section("bench-crnn", w.random_audio_insight_crnn(2, crnn), "analysis"))
    w.write_model(os.path.join(out, "titanet.veqmodel"),
                  section("bench-titanet", w.random_titanet(3), "enrollment"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
