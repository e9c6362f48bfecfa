"""Process-wide memory settings for the training tools."""

from __future__ import annotations

import ctypes

# glibc's mallopt parameters (malloc.h)
_M_TRIM_THRESHOLD, _M_MMAP_MAX = -1, -4


def keep_freed_memory() -> bool:
    """Keeps memory that a training step frees for the next step instead of handing it back.

    Each step allocates batches and activations of tens of MB. glibc serves blocks that large
    with fresh mappings and unmaps them on free, so the next step faults every page in again,
    zeroed by the kernel: on a virtual machine that was a third of the CPU time of every training
    process (6.8 s a step where 3.5 s is the work). Served from the heap and never trimmed, the
    pages are reused. The price: each process keeps its largest step's memory (about 2.5 GB for
    the analysis trainer at batch 24), so fewer processes fit. Forked workers inherit the setting.
    False where the C library is not glibc.
    """
    try:
        libc = ctypes.CDLL("libc.so.6")
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return False
    return all(mallopt(p, v) == 1 for p, v in ((_M_MMAP_MAX, 0), (_M_TRIM_THRESHOLD, 2**31 - 1)))
