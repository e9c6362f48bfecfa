"""Rewrites a model with bf16 or 8-bit block weight matrices; the converter is veqtools.quantize.

    python3 tools/quantize.py IN.veqmodel OUT.veqmodel --weights bf16|q8
"""

import sys

from veqtools.quantize import main

if __name__ == "__main__":
    sys.exit(main())
