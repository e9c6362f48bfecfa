"""Writes a DeepFilterNet model shaped like the published 48 kHz one (481 bins, 32 ERB bands,
96 DF bins, order 5, 64 channels, hidden 256, GRU layers 1/2/2, 8 groups) with seeded random
weights, for the per-hop benchmark.

The code is veqtools.bench.make_dfn48k_model (python/veqtools/bench/make_dfn48k_model.py, installed editable
by the requirements files); this file keeps the command `python3 bench/make_dfn48k_model.py`, the same as
`python3 -m veqtools.bench.make_dfn48k_model`.
"""

import sys

from veqtools.bench.make_dfn48k_model import main

if __name__ == "__main__":
    main(sys.argv[1])
