"""The training tools: data makers, the PyTorch mirrors of the engine's networks, the training runs and
their exporters. Each module with a command runs as `python3 -m veqtools.train.NAME` or as
`python3 tools/train/NAME.py`; they need the training requirements (requirements-train.txt)."""
