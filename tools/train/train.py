"""Trains the speech-enhancement DeepFilterNet (with its VAD head) on synthesised mixtures.

The code is veqtools.train.train (python/veqtools/train/train.py, installed editable by the requirements
files); this file keeps the command `python3 tools/train/train.py`, the same as `python3 -m
veqtools.train.train`.
"""

import sys

from veqtools.train.train import main

if __name__ == "__main__":
    sys.exit(main())
