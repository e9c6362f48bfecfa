"""How an analysis model's codec score hears coding that cuts no band, beside coding that does.

The code is veqtools.train.analysis_inband (python/veqtools/train/analysis_inband.py, installed editable by
the requirements files); this file keeps the command `python3 tools/train/analysis_inband.py`, the same as
`python3 -m veqtools.train.analysis_inband`.
"""

import sys

from veqtools.train.analysis_inband import main

if __name__ == "__main__":
    sys.exit(main())
