"""The command-line tools of veq_sdk: veq-enhance (enhance.py), veq-analyze (analyze.py) and the
folder runner they share (corpus.py: a per-file job over worker processes or a Dask cluster).
They need the extras of the wheel: pip install "veq_sdk[tools]" (and "veq_sdk[dask]" for --dask)."""
