"""Writes the committed audio fixtures from held-out voices (the test split):

The code is veqtools.train.make_clips (python/veqtools/train/make_clips.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/make_clips.py`, the same as `python3 -m
veqtools.train.make_clips`.
"""

import sys

from veqtools.train.make_clips import main

if __name__ == "__main__":
    sys.exit(main())
