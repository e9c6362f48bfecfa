"""Double-precision NumPy reference of the UNet analysis network, from the writer's records.

forward(net, spectrogram [T, F]) -> (head1 [head1_size], head2 [head2_size]).
"""

from __future__ import annotations

from typing import Any, Tuple

import numpy as np

from reference.analysis_layers_reference import (LEAKY_RELU, activate, attention_pool, batch_norm, conv2d, linear,
                                                 max_pool_2x2)


def double_conv(x: np.ndarray, p: Any, kernel: Tuple[int, int]) -> np.ndarray:
    pad = (kernel[0] // 2, kernel[1] // 2)
    x = activate(batch_norm(conv2d(x, p.conv1, kernel, pad), p.bn1), LEAKY_RELU)
    return activate(batch_norm(conv2d(x, p.conv2, kernel, pad), p.bn2), LEAKY_RELU)


def forward(net: Any, spectrogram: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    c, p = net.config, net.params
    x = np.asarray(spectrogram, dtype=np.float64)[None, :, :]  # one channel, frames x bins
    for i in range(c.stage_count):
        x = max_pool_2x2(double_conv(x, p.stages[i], c.kernel))
    x = double_conv(x, p.bottleneck, c.kernel)  # [c_B, T_V, F_V]
    x = linear(x, p.projection)[:, :, 0]  # [c_B, T_V]
    seq = x.T  # [T_V, c_B]
    return attention_pool(seq, c.head1, p.head1), attention_pool(seq, c.head2, p.head2)
