"""Rewrites a replaced model's entries of the golden file that pins the narrowed models' output.

The code is veqtools.train.make_narrow_golden (python/veqtools/train/make_narrow_golden.py, installed editable by
the requirements files); this file keeps the command `python3 tools/train/make_narrow_golden.py`, the same as
`python3 -m veqtools.train.make_narrow_golden`.
"""

import sys

from veqtools.train.make_narrow_golden import main

if __name__ == "__main__":
    sys.exit(main())
