"""Double-precision NumPy reference of the convolutional-recurrent analysis network, from the
writer's records.

forward(net, spectrogram [T, F]) -> (head1 [head1_size], head2 [head2_size]).
"""

from __future__ import annotations

from typing import Any, List, Tuple

import numpy as np

from reference.analysis_layers_reference import (RELU, activate, adaptive_max_pool, attention_pool, batch_norm, conv2d,
                                                 gru)


def segment_count(frames: int, segment_frames: int, segment_hop: int) -> int:
    if frames <= segment_frames:
        return 1
    return -(-(frames - segment_frames) // segment_hop) + 1


def segments(spectrogram: np.ndarray, segment_frames: int, segment_hop: int) -> List[np.ndarray]:
    """[F, C] excerpts: frequency along the height, time along the width, zeros past the input."""
    t, f = spectrogram.shape
    out = []
    for s in range(segment_count(t, segment_frames, segment_hop)):
        seg = np.zeros((f, segment_frames))
        part = spectrogram[s * segment_hop:s * segment_hop + segment_frames]
        seg[:, :part.shape[0]] = part.T
        out.append(seg)
    return out


def segment_vector(seg: np.ndarray, c: Any, p: Any) -> np.ndarray:
    kh, kw = c.kernel
    same = (kh // 2, kw // 2)
    convs = [p.conv1, p.conv2, p.conv3, p.conv4, p.conv5, p.conv6]
    norms = [p.bn1, p.bn2, p.bn3, p.bn4, p.bn5, p.bn6]
    pools = {0: c.pool1_size, 1: c.pool2_size, 3: c.pool3_size}
    x = seg[None, :, :]
    for i in range(6):
        kernel, pad = ((kh, c.pool3_size[1]), (kh // 2, 0)) if i == 5 else ((kh, kw), same)
        x = activate(batch_norm(conv2d(x, convs[i], kernel, pad), norms[i]), RELU)
        if i in pools:
            x = adaptive_max_pool(x, *pools[i])
    return x.reshape(-1)  # channel, then row


def forward(net: Any, spectrogram: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    c, p = net.config, net.params
    mags = np.asarray(spectrogram, dtype=np.float64).reshape(-1, spectrogram.shape[-1])
    seq = np.stack([segment_vector(s, c, p) for s in segments(mags, c.segment_frames, c.segment_hop)])
    out = gru(seq, p.gru, c.gru_layers, c.gru_hidden_size)
    return attention_pool(out, c.head1, p.head1), attention_pool(out, c.head2, p.head2)
