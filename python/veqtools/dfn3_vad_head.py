"""The DeepFilterNet3 VAD head that tools/train/dfn3_vad.py trains, as the writer's records: shared
by the importer (tools/import_dfn3.py) and the training script, without torch."""

from __future__ import annotations

import numpy as np

from . import veqmodel as w


def vad_params(npz):
    """(DfnVadHeadConfig, VadDecoderParams) of the writer from the `vad.*` keys, without torch."""
    ch = int(npz["vad.config.channels"])
    extra = int(npz["vad.config.extra_blocks"])
    kernel = tuple(int(k) for k in npz["vad.config.kernel"])

    def f(k):
        return np.ascontiguousarray(npz["vad." + k], dtype=np.float32)

    def block(p):
        wt = f(p + ".conv.weight")
        norm = w.BatchNorm2dParams(f(p + ".norm.weight"), f(p + ".norm.bias"), f(p + ".norm.running_mean"),
                                   f(p + ".norm.running_var"))
        return w.Conv2dNormActParams(conv=w.Conv2dParams(wt.reshape(wt.shape[0], -1)), norm=norm)

    params = w.VadDecoderParams(
        first_block=block("first_block"),
        frequency_linear=w.LinearParams(f("frequency_linear.weight").T.copy(), f("frequency_linear.bias")),
        channel_linear=w.LinearParams(f("channel_linear.weight").T.copy(), f("channel_linear.bias")),
        further_blocks=[block(f"further_blocks.{i}") for i in range(extra)])
    config = w.DfnVadHeadConfig(input_size=512, channels=ch, kernel=kernel, extra_blocks=extra, lookahead=0)
    return config, params
