"""The benchmarks' code that other benchmarks and the tests import: the quality scores of the enhancement
and analysis models, the DeepFilterNet3 parity signals and the 48 kHz-shaped benchmark model. Each runs as
`python3 bench/NAME.py` or `python3 -m veqtools.bench.NAME`."""
