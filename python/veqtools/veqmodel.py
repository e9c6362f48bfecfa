"""Writer of `.veqmodel` model files for tests, benchmarks and fixtures: one namespace over the
schema (veqtools.schema), the encoder (veqtools.encoder), the container framing
(veqtools.container) and the seeded test networks (veqtools.networks).

    from veqtools.veqmodel import *
    section = ModelSection(
        id="my-model",
        network=Passthrough(),
        metadata=Vad(stft=StftConfig(16000, 512, 512, WindowType.Hann, WindowSymmetry.Periodic, 256),
                     lookahead=0, vad=VadConfig(0.5, Duration(0, 0), Duration(0, 30_000_000))))
    write_model("model.veqmodel", section)

`random_network(variant, seed)` builds a network of any variant with seeded random weights shaped
for its configuration, and `example_metadata(kind)` a metadata record of any kind.
`ContainerOptions` changes the container framing (varint forms of the header fields, extra header
bytes, padding bytes, a different version) so that tests can produce unusual but valid files, or
deliberately broken ones.

CLI: python3 -m veqtools.veqmodel VARIANT OUT.veqmodel [--metadata KIND] [--seed N] [--dump FILE]
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from .container import *  # noqa: F401,F403
from .encoder import *  # noqa: F401,F403
from .networks import *  # noqa: F401,F403
from .networks import _vad_decoder  # noqa: F401  (the DFN3 VAD export reuses it)
from .schema import *  # noqa: F401,F403


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Write a test .veqmodel file with seeded random weights.")
    ap.add_argument("variant", choices=sorted(NETWORK_VARIANTS))
    ap.add_argument("out")
    ap.add_argument("--metadata", choices=sorted(METADATA_KINDS), default=None,
                    help="model kind (default: the kind that fits the variant)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--id", default=None, help="model id (default: test-VARIANT)")
    ap.add_argument("--dump", default=None, help="also write the canonical dump of the decoded values")
    args = ap.parse_args(argv)
    default_kind = NETWORK_DEFAULT_KIND[args.variant]
    section = ModelSection(id=args.id or f"test-{args.variant}", network=random_network(args.variant, args.seed),
                           metadata=example_metadata(args.metadata or default_kind))
    write_model(args.out, section, dump_path=args.dump)
    return 0


if __name__ == "__main__":
    sys.exit(main())

