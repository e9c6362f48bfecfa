"""Five-second clips for the analysis model: speech (synthesised voices and real recordings) degraded
by known amounts of reverb, noise, competing talkers, lossy codecs and packet loss, with each amount
stored beside the audio.

The code is veqtools.train.analysis_data (python/veqtools/train/analysis_data.py, installed editable by the
requirements files); this file keeps the command `python3 tools/train/analysis_data.py`, the same as `python3
-m veqtools.train.analysis_data`.
"""

import sys

from veqtools.train.analysis_data import main

if __name__ == "__main__":
    sys.exit(main())
