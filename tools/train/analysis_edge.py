"""How a 16 kHz analysis network hears 16 kHz audio once carried to a wider band.

The code is veqtools.train.analysis_edge (python/veqtools/train/analysis_edge.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/analysis_edge.py`, the same as `python3
-m veqtools.train.analysis_edge`.
"""

import sys

from veqtools.train.analysis_edge import main

if __name__ == "__main__":
    sys.exit(main())
