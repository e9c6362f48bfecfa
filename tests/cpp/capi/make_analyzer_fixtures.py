"""Writes the model files of the collector/analyzer tests: both analysis networks, models of other
kinds, and analysis models that cannot be analysed."""
import os
import sys

from veqtools.veqmodel import (ModelSection, Passthrough, example_metadata, example_stft,
                             random_network, write_model)

MiB = 1 << 20
# The analysis networks of the writer are built for this transform.
FFT, HOP = 128, 64
WINDOW_FRAMES, MIN_FRAMES = 64, 8


def analysis(max_frames: int = WINDOW_FRAMES, min_frames: int = MIN_FRAMES):
    m = example_metadata("analysis", example_stft(16000, FFT, HOP))
    m.max_frames, m.min_frames = max_frames, min_frames
    m.risk_weights = [0.5, 0.3, 0.2]
    return m


def main(out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    p = lambda name: os.path.join(out_dir, name + ".veqmodel")  # noqa: E731
    arenas = dict(bump_arena_size=1 << 16, stack_arena_size=8 * MiB, heap_arena_size=8 * MiB)
    write_model(p("unet"), ModelSection(id="analysis-unet", network=random_network("observability_unet", 21),
                                        metadata=analysis(), **arenas))
    write_model(p("crnn"), ModelSection(id="analysis-crnn", network=random_network("audio_insight_crnn", 22),
                                        metadata=analysis(), **arenas))
    # The window can never hold the minimum number of frames.
    write_model(p("min_above_max"), ModelSection(id="min-above-max", network=random_network("observability_unet", 23),
                                                 metadata=analysis(WINDOW_FRAMES, WINDOW_FRAMES + 1), **arenas))

    stft = example_stft(16000, 320, 160)
    write_model(p("enhancement"), ModelSection(id="enh", network=Passthrough(),
                                               metadata=example_metadata("enhancement", stft)))
    write_model(p("vad"), ModelSection(id="vad", network=random_network("dfn_vad", 24),
                                       metadata=example_metadata("vad", stft), **arenas))
    # Its network does not build as an analyzer: the kind must be refused before building is tried.
    write_model(p("enrollment"), ModelSection(id="enrollment", network=random_network("titanet", 26),
                                              metadata=example_metadata("enrollment"), **arenas))
    write_model(p("analysis_passthrough"), ModelSection(id="analysis-pass", network=Passthrough(),
                                                        metadata=analysis()))
    write_model(p("analysis_no_frames"),
                ModelSection(id="analysis-empty", network=random_network("observability_unet", 25),
                             metadata=analysis(0, 0), **arenas))


if __name__ == "__main__":
    main(sys.argv[1])
