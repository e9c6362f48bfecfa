"""Writes the trained network as the two shipped model files.

The code is veqtools.train.export (python/veqtools/train/export.py, installed editable by the requirements
files); this file keeps the command `python3 tools/train/export.py`, the same as `python3 -m
veqtools.train.export`.
"""

import sys

from veqtools.train.export import main

if __name__ == "__main__":
    sys.exit(main())
