"""DeepFilterNet3 parity: the NumPy reference (and optionally our engine) against the official runtime.

The code is veqtools.bench.dfn3_parity (python/veqtools/bench/dfn3_parity.py, installed editable by the
requirements files); this file keeps the command `python3 bench/dfn3_parity.py`, the same as `python3 -m
veqtools.bench.dfn3_parity`.
"""

import sys

from veqtools.bench.dfn3_parity import main

if __name__ == "__main__":
    sys.exit(main())
