"""Writes the model files of the runner tests: every model kind with every network variant, and
models built to be refused (spectrum sizes that do not match, arena sizes that overflow)."""
import os
import sys

import numpy as np

from veqtools import veqmodel as w

KINDS = ["enhancement", "tse_enhancement", "vad", "analysis", "fixed_rate_enhancement", "enrollment"]
# Every network variant the writer knows: a new one needs its STFT below (and a row in the C++ table).
VARIANTS = list(w.NETWORK_VARIANTS)

# FFT size and hop each network is built for; the model's STFT must match it.
STFT = {"audio_insight_crnn": (128, 64), "passthrough": (320, 160), "dfn": (320, 160), "dfn_vad": (320, 160),
        "fast_enhancer": (256, 128), "observability_unet": (128, 64), "titanet": (512, 256), "dfn3": (320, 160)}
ANALYSIS_FRAMES = 64
ENROLLMENT_FRAMES = 30
MiB = 1 << 20


def network(variant: str, kind: str, seed: int):
    fixed = kind == "fixed_rate_enhancement"
    if variant == "dfn" and fixed:
        return w.random_dfn(seed, w.default_dfn_config(fft_size=960, hop_size=480))
    if variant == "dfn3" and fixed:
        return w.random_dfn3(seed, w.default_dfn3_config(fft_size=960, hop_size=480))
    if variant == "fast_enhancer" and fixed:
        return w.random_fast_enhancer(seed, w.default_fast_enhancer_config(fft_size=960))
    if variant == "titanet" and kind != "enrollment":
        # Refused for its kind before it is built, so a small one does.
        return w.random_titanet(seed, channels=8, embedding=8, attention=8)
    return w.random_network(variant, seed)


def metadata(kind: str, fft: int, hop: int):
    m = w.example_metadata(kind, w.example_stft(16000, fft, hop))
    if kind == "analysis":
        m.max_frames, m.min_frames = ANALYSIS_FRAMES, 8
    if kind == "enrollment":
        m.window_frames = ENROLLMENT_FRAMES
    return m


def section(name: str, net, meta, big: bool = False, **sizes) -> w.ModelSection:
    arena = 96 * MiB if big else 8 * MiB
    args = dict(bump_arena_size=1 << 16, stack_arena_size=arena, heap_arena_size=arena)
    args.update(sizes)
    return w.ModelSection(id=name, network=net, metadata=meta, **args)


def main(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    path = lambda name: os.path.join(out, name + ".veqmodel")  # noqa: E731
    for seed, kind in enumerate(KINDS):
        for variant in VARIANTS:
            name = f"{kind}-{variant}"
            fft, hop = STFT[variant]
            big = kind == "enrollment" and variant == "titanet"
            w.write_model(path(name), section(name, network(variant, kind, seed), metadata(kind, fft, hop), big))

    stft = w.example_stft(16000, 320, 160)
    w.write_model(path("dfn-no-vad"), section("dfn-no-vad", w.random_dfn(11, w.default_dfn_config(vad=None)),
                                              w.example_metadata("enhancement", stft)))
    film = w.default_dfn_config(speaker_fusion=w.SpeakerFusionConfig(feature_size=32, speaker_size=16))
    w.write_model(path("tse-film"), section("tse-film", w.random_dfn(12, film), w.example_metadata("tse_enhancement", stft)))
    # A network built for another spectrum than the model's STFT gives.
    w.write_model(path("fixed-rate-dfn-320"), section("fixed-rate-dfn-320", w.random_dfn(13),
                                                      w.example_metadata("fixed_rate_enhancement")))
    w.write_model(path("vad-dfn-vad-at-256"), section("vad-dfn-vad-at-256", w.random_dfn_vad(14),
                                                      w.example_metadata("vad", w.example_stft(16000, 256, 128))))

    # DeepFilterNet3: enhancement with its VAD head, and the VAD kind that runs the encoder and head.
    vorbis = w.StftConfig(16000, 320, 320, w.WindowType.Vorbis, w.WindowSymmetry.Periodic, 160)
    w.write_model(path("enhancement-dfn3"), section("enhancement-dfn3", w.random_dfn3(15),
                                                    w.example_metadata("enhancement", vorbis)))
    w.write_model(path("vad-dfn3"), section("vad-dfn3", w.random_dfn3(16), w.example_metadata("vad", vorbis)))
    # The same enhancement network with bf16 and 8-bit block weight matrices (8-bit: its pointwise
    # convolutions too, as the converter writes them).
    from veqtools.quantize import narrow_section
    for etype, tag in ((w.ElementType.BF16, "bf16"), (w.ElementType.Q8, "q8")):
        name = f"enhancement-dfn3-{tag}"
        narrow, _ = narrow_section(section(name, w.random_dfn3(15), w.example_metadata("enhancement", vorbis)), etype,
                                   min_elements=1, convs=True)
        w.write_model(path(name), narrow)
    no_head = w.random_dfn3(17, w.default_dfn3_config(vad=None))
    w.write_model(path("vad-dfn3-no-head"), section("vad-dfn3-no-head", no_head, w.example_metadata("vad", vorbis)))

    # Arenas far beyond what the networks use, and ones far too small for them.
    gib = dict(bump_arena_size=1 << 30, stack_arena_size=1 << 30, heap_arena_size=1 << 30)
    w.write_model(path("dfn-arenas-1g"), section("dfn-arenas-1g", w.random_dfn(15), w.example_metadata("enhancement", stft),
                                                 **gib))
    w.write_model(path("dfn-vad-arenas-1g"), section("dfn-vad-arenas-1g", w.random_dfn_vad(16),
                                                     w.example_metadata("vad", stft), **gib))
    w.write_model(path("pass-arenas-1g"), section("pass-arenas-1g", w.Passthrough(),
                                                  w.example_metadata("enhancement", stft), **gib))
    for size in (0, 1, 64, 4096):
        each = dict(bump_arena_size=size, stack_arena_size=size, heap_arena_size=size)
        w.write_model(path(f"dfn-arenas-{size}"), section(f"dfn-arenas-{size}", w.random_dfn(17),
                                                          w.example_metadata("enhancement", stft), **each))
        w.write_model(path(f"dfn-vad-arenas-{size}"), section(f"dfn-vad-arenas-{size}", w.random_dfn_vad(18),
                                                              w.example_metadata("vad", stft), **each))
    # A network without a planned pass (measured by a trial step) in arenas far too small for it.
    fft, hop = STFT["titanet"]
    w.write_model(path("titanet-arenas-4096"), section("titanet-arenas-4096", network("titanet", "enrollment", 0),
                                                       metadata("enrollment", fft, hop), bump_arena_size=4096,
                                                       stack_arena_size=4096, heap_arena_size=4096))
    # Only the stack too small: the other two generous.
    w.write_model(path("dfn-stack-4k"), section("dfn-stack-4k", w.random_dfn(17), w.example_metadata("enhancement", stft),
                                                bump_arena_size=1 << 20, stack_arena_size=4096, heap_arena_size=8 * MiB))

    # A record on a residual path one output too wide: each block that adds a residual must refuse it
    # when it is built (the DF decoder's output, a FastEnhancer block's channel mixer, a TitaNet
    # block's residual convolution).
    dfn = w.random_dfn(19)
    g = dfn.params.df_decoder.df_output.groups[0]
    g.weight = np.concatenate([g.weight, g.weight[:, :1]], axis=1)
    fe = w.random_network("fast_enhancer", 20)
    cl = fe.params.rnn_former.blocks[0].channel_linear
    cl.weight = np.concatenate([cl.weight, cl.weight[:, :1]], axis=1)
    if cl.bias is not None:
        cl.bias = np.concatenate([cl.bias, cl.bias[:1]])
    tn = w.random_network("titanet", 21)
    res = next(b.residual for b in tn.params.blocks if b is not None and b.residual is not None)
    res.conv.weight = np.concatenate([res.conv.weight, res.conv.weight[:1]], axis=0)
    for name, net, kind, variant in (("wide-dfn-df-output", dfn, "enhancement", "dfn"),
                                     ("wide-fast-enhancer-channel-linear", fe, "enhancement", "fast_enhancer"),
                                     ("wide-titanet-residual", tn, "enrollment", "titanet")):
        w.write_model(path(name), section(name, net, metadata(kind, *STFT[variant]), big=variant == "titanet"))

    # Analysis networks the model's window or scores cannot use: refused when the runner is built.
    fft, hop = STFT["audio_insight_crnn"]
    short_heads = w.random_audio_insight_crnn(22, w.default_crnn_config(head1_size=2))
    w.write_model(path("analysis-crnn-short-head"), section("analysis-crnn-short-head", short_heads,
                                                            metadata("analysis", fft, hop)))
    # A window of 3 frames: too short for the UNet's two halving stages, enough for the CRNN.
    for variant in ("observability_unet", "audio_insight_crnn"):
        name = f"analysis-{variant}-window-3"
        m = metadata("analysis", *STFT[variant])
        m.max_frames, m.min_frames = 3, 1
        w.write_model(path(name), section(name, w.random_network(variant, 23), m))

    w.write_model(path("pass-zero-arena"),
                  w.ModelSection(id="pass-zero-arena", network=w.Passthrough(),
                                 metadata=w.example_metadata("enhancement", stft), bump_arena_size=0,
                                 stack_arena_size=0, heap_arena_size=0))

    top = (1 << 64) - 1
    arenas = {
        "bump-max": dict(bump_arena_size=top, stack_arena_size=0, heap_arena_size=0),
        "stack-rounding": dict(bump_arena_size=0, stack_arena_size=top - 30, heap_arena_size=0),
        "sum-wraps": dict(bump_arena_size=1 << 63, stack_arena_size=1 << 63, heap_arena_size=64),
        "heap-past-limit": dict(bump_arena_size=0, stack_arena_size=0, heap_arena_size=(1 << 63) - 63),
        "stack-just-past": dict(bump_arena_size=0, stack_arena_size=(1 << 30) + 1, heap_arena_size=0),
        "heap-just-past": dict(bump_arena_size=1 << 30, stack_arena_size=1 << 30, heap_arena_size=(1 << 30) + 1),
        "at-limit": dict(bump_arena_size=1 << 30, stack_arena_size=1 << 30, heap_arena_size=1 << 30),
    }
    for name, sizes in arenas.items():
        w.write_model(path("arena-" + name),
                      w.ModelSection(id=name, network=w.Passthrough(), metadata=w.example_metadata("enhancement", stft),
                                     **sizes))


if __name__ == "__main__":
    main(sys.argv[1])
