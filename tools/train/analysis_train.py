"""Trains the analysis model (AudioInsightCrnn) on the clips of analysis_data.py.

The code is veqtools.train.analysis_train (python/veqtools/train/analysis_train.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/analysis_train.py`, the same as `python3
-m veqtools.train.analysis_train`.
"""

import sys

from veqtools.train.analysis_train import main

if __name__ == "__main__":
    sys.exit(main())
