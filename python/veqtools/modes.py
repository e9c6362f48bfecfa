"""A PyTorch network in evaluation mode for an export, its modules' own modes given back afterwards."""
from __future__ import annotations

from contextlib import contextmanager


@contextmanager
def evaluating(net):
    """`net` in eval mode inside the block. Each module gets back its own mode, not the whole net's: a
    fine-tune may hold some (its norms) in eval mode while the rest trains, and a whole-net train() after
    the export would let every later step move what they hold."""
    modes = [(m, m.training) for m in net.modules()]
    net.eval()
    try:
        yield net
    finally:
        for m, training in modes:
            m.train(training)
