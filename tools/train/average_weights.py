"""Averages fine-tuned weights (npz files in the published keys, as train48.py writes them).

The code is veqtools.train.average_weights (python/veqtools/train/average_weights.py, installed editable by
the requirements files); this file keeps the command `python3 tools/train/average_weights.py`, the same as
`python3 -m veqtools.train.average_weights`.
"""

import sys

from veqtools.train.average_weights import main

if __name__ == "__main__":
    sys.exit(main())
