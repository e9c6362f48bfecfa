"""Does the enhancer keep the talker? Competing speech, expressive voices and the other noises at 48 kHz.

The code is veqtools.bench.talkers (python/veqtools/bench/talkers.py, installed editable by the requirements
files); this file keeps the command `python3 bench/talkers.py`, the same as `python3 -m veqtools.bench.talkers`.
"""

import sys

from veqtools.bench.talkers import main

if __name__ == "__main__":
    sys.exit(main())
