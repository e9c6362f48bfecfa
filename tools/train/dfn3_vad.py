"""Trains the VAD head of the imported DeepFilterNet3 on its frozen encoder's embedding.

The code is veqtools.train.dfn3_vad (python/veqtools/train/dfn3_vad.py, installed editable by the requirements
files); this file keeps the command `python3 tools/train/dfn3_vad.py`, the same as `python3 -m
veqtools.train.dfn3_vad`.
"""

import sys

from veqtools.train.dfn3_vad import main

if __name__ == "__main__":
    sys.exit(main())
