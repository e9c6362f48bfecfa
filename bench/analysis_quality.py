"""Quality of the analysis model: per score, the Spearman correlation with the quantity that was
applied, on the in-family and the out-of-family held-out clips, beside plain estimators and the
speechmos peers, each degradation alone at five graded amounts, the risk score's ceiling, and the
ship rule against the shipped model on the same clips.

The code is veqtools.bench.analysis_quality (python/veqtools/bench/analysis_quality.py, installed editable by
the requirements files); this file keeps the command `python3 bench/analysis_quality.py`, the same as `python3
-m veqtools.bench.analysis_quality`.
"""

import sys

from veqtools.bench.analysis_quality import main

if __name__ == "__main__":
    sys.exit(main())
