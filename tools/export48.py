"""Writes a fine-tuned DeepFilterNet3 (tools/train/train48.py) as an enhancement .veqmodel.

The code is veqtools.export48 (python/veqtools/export48.py, installed editable by the requirements files);
this file keeps the command `python3 tools/export48.py`, the same as `python3 -m veqtools.export48`.
"""

import sys

from veqtools.export48 import main

if __name__ == "__main__":
    sys.exit(main())
