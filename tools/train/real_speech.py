"""Real recorded speech from Debian data packages, checked clip by clip and resampled to 48 kHz.

The code is veqtools.train.real_speech (python/veqtools/train/real_speech.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/real_speech.py`, the same as `python3 -m
veqtools.train.real_speech`.
"""

import sys

from veqtools.train.real_speech import main

if __name__ == "__main__":
    sys.exit(main())
