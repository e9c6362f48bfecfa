"""Writes the model files (and their canonical dumps) that the container tests decode, and that
seed the fuzzers: python3 -m veqtools.fixtures OUT_DIR"""

import os
import sys

import numpy as np

from . import veqmodel as w


def sections():
    """(name, section, container options) of every fixture file."""
    out = []

    def write(name, section, opts=None):
        out.append((name, section, opts))

    default_kind = w.NETWORK_DEFAULT_KIND
    # The transform each network is built for: the files also seed the full-stack fuzzer, which
    # runs a network only when the model's STFT gives the bins it takes.
    stft = {"fast_enhancer": w.example_stft(16000, 256, 128), "observability_unet": w.example_stft(16000, 128, 64),
            "audio_insight_crnn": w.example_stft(16000, 128, 64), "titanet": w.example_stft(16000, 512, 256)}

    def metadata(variant):
        m = w.example_metadata(default_kind[variant], stft.get(variant))
        if default_kind[variant] == "analysis":
            m.max_frames, m.min_frames = 64, 8  # a window the fuzzer fills in a few blocks
        return m

    # Variants appended later take seeds after the first ones, so earlier fixtures stay as they were.
    first = [v for v in sorted(w.NETWORK_VARIANTS) if v != "dfn3"] + ["dfn3"]
    for seed, variant in enumerate(first):
        write("net_" + variant, w.ModelSection(f"net-{variant}", w.random_network(variant, seed + 1), metadata(variant)))
    # DeepFilterNet3 without its optional heads, as a VAD model, and with the Vorbis window.
    bare = w.random_dfn3(11, w.default_dfn3_config(lsnr=None, vad=None))
    write("net_dfn3_bare", w.ModelSection("net-dfn3-bare", bare, w.example_metadata("enhancement")))
    vorbis = w.StftConfig(16000, 320, 320, w.WindowType.Vorbis, w.WindowSymmetry.Periodic, 160)
    write("net_dfn3_vad", w.ModelSection("net-dfn3-vad", w.random_dfn3(12), w.example_metadata("vad", vorbis)))
    # A window type past the known ones, as a newer writer might add.
    future = w.StftConfig(16000, 320, 320, 2, w.WindowSymmetry.Periodic, 160)
    write("bad_window_type", w.ModelSection("bad-window", w.Passthrough(), w.example_metadata("enhancement", future)))

    # The other branch of every DFN option, and a strided (transposed) weight view.
    cfg = w.default_dfn_config(vad=None, speaker_fusion=w.SpeakerFusionConfig(32, 16, None),
                               erb_activation=w.Activation.Sigmoid, df_activation=w.Activation.Tanh,
                               upsample=w.UpsampleConv.Transposed, separable=False)
    dfn = w.random_dfn(7, cfg)
    fb = np.asarray(dfn.params.erb_filterbank)
    dfn.params.erb_inverse = w.Strided(fb.reshape(-1), shape=(fb.shape[1], fb.shape[0]), strides=(1, fb.shape[1]))
    write("net_dfn_film", w.ModelSection("net-dfn-film", dfn, w.example_metadata("enhancement")))
    # The speaker fusion's optional hidden layer.
    cfg = w.default_dfn_config(vad=None, speaker_fusion=w.SpeakerFusionConfig(32, 16, 24))
    write("net_dfn_film_hidden", w.ModelSection("net-dfn-film-hidden", w.random_dfn(13, cfg),
                                                w.example_metadata("enhancement")))

    for kind in sorted(w.METADATA_KINDS):
        write("meta_" + kind, w.ModelSection(f"meta-{kind}", w.Passthrough(), w.example_metadata(kind)))
    stft = w.example_stft(48000, 960, 480, w.WindowSymmetry.Symmetric)
    write("meta_enhancement_min", w.ModelSection("meta-min", w.Passthrough(), w.Enhancement(stft, 0)))
    write("meta_tse_enhancement_min", w.ModelSection("meta-min", w.Passthrough(), w.TseEnhancement(stft, 0, 1)))
    write("meta_analysis_min", w.ModelSection("meta-min", w.Passthrough(), w.Analysis(stft, 10, 1, [1, 2, 3])))

    # Narrow weight matrices (container version 8): every matrix the converter narrows.
    from .quantize import narrow_section
    for etype, tag in ((w.ElementType.BF16, "bf16"), (w.ElementType.Q8, "q8")):
        net = w.ModelSection(f"net-dfn3-{tag}", w.random_dfn3(14), w.example_metadata("enhancement"))
        write(f"net_dfn3_{tag}", narrow_section(net, etype, min_elements=1)[0])
    # Narrow matrices beside batch norms (DeepFilterNet3 folds its norms away): the 8-bit DFN with its
    # pointwise convolutions narrowed too, and the bf16 DFN VAD. The fuzzers mutate both the block
    # scales and the norms' parameters of these.
    net = w.ModelSection("net-dfn-q8", w.random_network("dfn", 15), w.example_metadata("enhancement"))
    write("net_dfn_q8", narrow_section(net, w.ElementType.Q8, min_elements=1, convs=True)[0])
    net = w.ModelSection("net-dfn-vad-bf16", w.random_network("dfn_vad", 16), w.example_metadata("vad"))
    write("net_dfn_vad_bf16", narrow_section(net, w.ElementType.BF16, min_elements=1)[0])
    # Weights and biases a billion times their size: within the loader's bound, but every hop's output
    # overflows, so the full-stack fuzzer starts at the guard that gives such hops the dry signal.
    net = w.random_network("dfn", 17)
    w.scale_weights(net, 1e9)
    write("net_dfn_overflowing", w.ModelSection("net-dfn-overflowing", net, w.example_metadata("enhancement")))

    base = w.ModelSection("framing", w.random_network("dfn_vad", 3), w.example_metadata("vad"))
    framings = {
        "frame_version_3": w.ContainerOptions(version_form=3),
        "frame_version_5": w.ContainerOptions(version_form=5),
        "frame_version_9": w.ContainerOptions(version_form=9),
        "frame_unknown_version": w.ContainerOptions(format_version=9),
        "frame_long_forms": w.ContainerOptions(body_length_form=9, body_crc_form=5),
        "frame_extra_header": w.ContainerOptions(extra_header=b"\x01\x02\x03"),
        "frame_padding_nonzero": w.ContainerOptions(padding_byte=0xAA),
        "frame_trailing_section_byte": w.ContainerOptions(section_suffix=b"\x00"),
    }
    for name, opts in framings.items():
        write(name, base, opts)

    # Non-finite weights, which the reader refuses naming the tensor: element 5 of a linear
    # layer's weight, element 2 of a batch norm's running variance.
    nan = w.random_network("dfn_vad", 3)
    nan.params.vad_decoder.frequency_linear.weight[5, 0] = np.nan
    write("weights_nan", w.ModelSection("weights-nan", nan, w.example_metadata("vad")))
    inf = w.random_network("dfn_vad", 3)
    inf.params.vad_decoder.first_block.norm.running_var[2] = -np.inf
    write("weights_inf", w.ModelSection("weights-inf", inf, w.example_metadata("vad")))
    return out


def main(out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    for name, section, opts in sections():
        w.write_model(os.path.join(out_dir, name + ".veqmodel"), section, opts,
                      dump_path=os.path.join(out_dir, name + ".dump"))


if __name__ == "__main__":
    main(sys.argv[1])
