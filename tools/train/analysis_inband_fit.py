"""Can the analysis network learn coding that cuts no band from the magnitudes the engine gives it?

The code is veqtools.train.analysis_inband_fit (python/veqtools/train/analysis_inband_fit.py, installed
editable by the requirements files); this file keeps the command `python3 tools/train/analysis_inband_fit.py`,
the same as `python3 -m veqtools.train.analysis_inband_fit`.
"""

import sys

from veqtools.train.analysis_inband_fit import main

if __name__ == "__main__":
    sys.exit(main())
