"""Compares trained checkpoints on the dev split (voices never trained on, and never the
evaluation voices), to choose which one ships.

The code is veqtools.train.compare (python/veqtools/train/compare.py, installed editable by the requirements
files); this file keeps the command `python3 tools/train/compare.py`, the same as `python3 -m
veqtools.train.compare`.
"""

import sys

from veqtools.train.compare import main

if __name__ == "__main__":
    sys.exit(main())
