"""Synthesises the competing talkers and expressive target voices of the talker-aware mixtures.

The code is veqtools.train.talker_speech (python/veqtools/train/talker_speech.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/talker_speech.py`, the same as `python3
-m veqtools.train.talker_speech`.
"""

import sys

from veqtools.train.talker_speech import main

if __name__ == "__main__":
    sys.exit(main())
