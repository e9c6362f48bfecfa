"""Writes the model files the C-interface tests open: valid ones and ones broken on purpose."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools"))
from veqmodel_writer import (ContainerOptions, ModelSection, Passthrough, example_metadata, example_stft,  # noqa: E402
                             write_model)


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
    write_model(p("version_8.veqmodel"), enh, ContainerOptions(format_version=8))
    write_model(p("nul_in_id.veqmodel"),
                ModelSection(id="a\0b", network=Passthrough(), metadata=example_metadata("vad")))
    with open(p("valid_16k.veqmodel"), "rb") as f:
        data = bytearray(f.read())
    data[-1] ^= 0xFF  # the last weight/padding byte sits under the body checksum
    with open(p("bad_body_crc.veqmodel"), "wb") as f:
        f.write(data)
    open(p("empty.veqmodel"), "wb").close()


if __name__ == "__main__":
    main(sys.argv[1])
