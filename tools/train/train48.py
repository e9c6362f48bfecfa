"""Fine-tunes DeepFilterNet3 (the PyTorch mirror, python/veqtools/dfn3_torch.py) at 48 kHz on real and
synthesised speech, starting from its published weights.

The code is veqtools.train.train48 (python/veqtools/train/train48.py, installed editable by the requirements
files); this file keeps the command `python3 tools/train/train48.py`, the same as `python3 -m
veqtools.train.train48`.
"""

import sys

from veqtools.train.train48 import main

if __name__ == "__main__":
    sys.exit(main())
