"""Synthesises the speech corpus for training and evaluation with espeak-ng and flite.

The code is veqtools.train.synth_speech (python/veqtools/train/synth_speech.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/synth_speech.py`, the same as `python3
-m veqtools.train.synth_speech`.
"""

import sys

from veqtools.train.synth_speech import main

if __name__ == "__main__":
    sys.exit(main())
