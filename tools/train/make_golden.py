"""Writes the golden file that lets CI check the shipped models without PyTorch.

The code is veqtools.train.make_golden (python/veqtools/train/make_golden.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/make_golden.py`, the same as `python3 -m
veqtools.train.make_golden`.
"""

import sys

from veqtools.train.make_golden import main

if __name__ == "__main__":
    sys.exit(main())
