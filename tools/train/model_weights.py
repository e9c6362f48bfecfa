"""Reads a DeepFilterNet3-network .veqmodel back into the published weights' keys.

The code is veqtools.train.model_weights (python/veqtools/train/model_weights.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/model_weights.py`, the same as `python3
-m veqtools.train.model_weights`.
"""

import sys

from veqtools.train.model_weights import main

if __name__ == "__main__":
    sys.exit(main())
