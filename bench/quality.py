"""Speech-enhancement and VAD quality at 48 kHz of our models against peers, on held-out mixtures.

The code is veqtools.bench.quality (python/veqtools/bench/quality.py, installed editable by the requirements
files); this file keeps the command `python3 bench/quality.py`, the same as `python3 -m
veqtools.bench.quality`.
"""

import sys

from veqtools.bench.quality import main

if __name__ == "__main__":
    sys.exit(main())
