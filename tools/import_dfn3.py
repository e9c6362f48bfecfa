"""Converts the published DeepFilterNet3 model into our `.veqmodel` container, weight for weight.

The code is veqtools.import_dfn3 (python/veqtools/import_dfn3.py, installed editable by the requirements
files); this file keeps the command `python3 tools/import_dfn3.py`, the same as `python3 -m
veqtools.import_dfn3`.
"""

import sys

from veqtools.import_dfn3 import main

if __name__ == "__main__":
    sys.exit(main())
