"""Averages the weights of analysis models that were fine-tuned from one model, and scores them on val.

The code is veqtools.train.analysis_soup (python/veqtools/train/analysis_soup.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/analysis_soup.py`, the same as `python3
-m veqtools.train.analysis_soup`.
"""

import sys

from veqtools.train.analysis_soup import main

if __name__ == "__main__":
    sys.exit(main())
