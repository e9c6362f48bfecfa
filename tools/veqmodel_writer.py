"""Writes a test .veqmodel file with seeded random weights; the writer itself is veqtools.veqmodel
(python/veqtools), installed by the requirements files.

    python3 tools/veqmodel_writer.py VARIANT OUT.veqmodel [--metadata KIND] [--seed N] [--dump FILE]
"""

import sys

from veqtools.veqmodel import *  # noqa: F401,F403  (older callers import the writer by this name)
from veqtools.veqmodel import main

if __name__ == "__main__":
    sys.exit(main())
