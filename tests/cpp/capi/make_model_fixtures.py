"""Writes the model files the C-interface tests open: valid ones and ones broken on purpose."""
import os
import sys

from veqtools.veqmodel import (ContainerOptions, Duration, DynamicOaConfig, Enhancement, ModelSection,
                             Passthrough, example_metadata, example_stft, random_network, scale_weights, write_model)

MiB = 1 << 20


def main(out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    p = lambda name: os.path.join(out_dir, name)  # noqa: E731
    enh = ModelSection(id="sefra-test-16khz", network=Passthrough(),
                       metadata=example_metadata("enhancement", example_stft(16000, 320, 160)))
    write_model(p("valid_16k.veqmodel"), enh)
    write_model(p("fixed_rate.veqmodel"),
                ModelSection(id="fixed", network=Passthrough(), metadata=example_metadata("fixed_rate_enhancement")))
    write_model(p("rate_zero.veqmodel"),
                ModelSection(id="zero", network=Passthrough(),
                             metadata=example_metadata("vad", example_stft(0, 320, 160))))
    write_model(p("version_9.veqmodel"), enh, ContainerOptions(format_version=9))
    write_model(p("nul_in_id.veqmodel"),
                ModelSection(id="a\0b", network=Passthrough(), metadata=example_metadata("vad")))
    with open(p("valid_16k.veqmodel"), "rb") as f:
        data = bytearray(f.read())
    data[-1] ^= 0xFF  # the last weight/padding byte sits under the body checksum
    with open(p("bad_body_crc.veqmodel"), "wb") as f:
        f.write(data)
    open(p("empty.veqmodel"), "wb").close()
    # A tiny file asking every runner for a 16 GiB bump arena.
    write_model(p("arena_16g.veqmodel"),
                ModelSection(id="arena", network=Passthrough(),
                             metadata=example_metadata("enhancement", example_stft(16000, 320, 160)),
                             bump_arena_size=1 << 34))

    # Processing models: real networks with every optional metadata field, and plain passthroughs.
    stft = example_stft(16000, 320, 160)
    arenas = dict(bump_arena_size=1 << 16, stack_arena_size=8 * MiB, heap_arena_size=8 * MiB)
    write_model(p("enh_dfn.veqmodel"), ModelSection(id="enh-dfn", network=random_network("dfn", 1),
                                                    metadata=example_metadata("enhancement", stft), **arenas))
    write_model(p("vad_dfn.veqmodel"), ModelSection(id="vad-dfn", network=random_network("dfn_vad", 2),
                                                    metadata=example_metadata("vad", stft), **arenas))
    # The random network's speech probability sits just above 0.5: with these thresholds the smart
    # mixer's gate opens and its routing triggers.
    gate_open = example_metadata("enhancement", stft)
    gate_open.mixer = DynamicOaConfig(Duration(0, 20_000_000), Duration(0, 0), Duration(0, 100_000_000), 0.1, 0.5,
                                      0.8, 0.5, Duration(0, 50_000_000))
    write_model(p("enh_dfn_gate_open.veqmodel"),
                ModelSection(id="enh-dfn-gate", network=random_network("dfn", 1), metadata=gate_open, **arenas))
    write_model(p("enh_pass_plain.veqmodel"),
                ModelSection(id="enh-pass", network=Passthrough(), metadata=Enhancement(stft, 0)))
    write_model(p("enh_pass_lookahead.veqmodel"),
                ModelSection(id="enh-pass-la", network=Passthrough(), metadata=Enhancement(stft, 2, None, 0.5)))
    write_model(p("tse_pass.veqmodel"),
                ModelSection(id="tse", network=Passthrough(), metadata=example_metadata("tse_enhancement", stft)))
    write_model(p("analysis_pass.veqmodel"),
                ModelSection(id="analysis", network=Passthrough(), metadata=example_metadata("analysis", stft)))
    # Every weight and bias a billion times its size: within the loader's bound (2^64), but every hop's
    # output overflows to NaN or infinity.
    exploding = random_network("dfn", 1)
    scale_weights(exploding, 1e9)
    write_model(p("enh_dfn_exploding.veqmodel"), ModelSection(id="enh-dfn-exploding", network=exploding,
                                                              metadata=example_metadata("enhancement", stft), **arenas))
    write_model(p("enh_with_vad_net.veqmodel"),
                ModelSection(id="mismatch", network=random_network("dfn_vad", 3),
                             metadata=example_metadata("enhancement", stft), **arenas))


if __name__ == "__main__":
    main(sys.argv[1])
