"""Writes the golden file that lets CI check the shipped analysis model without PyTorch.

The code is veqtools.train.make_analysis_golden (python/veqtools/train/make_analysis_golden.py, installed
editable by the requirements files); this file keeps the command `python3
tools/train/make_analysis_golden.py`, the same as `python3 -m veqtools.train.make_analysis_golden`.
"""

import sys

from veqtools.train.make_analysis_golden import main

if __name__ == "__main__":
    sys.exit(main())
