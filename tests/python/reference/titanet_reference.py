"""Double-precision NumPy reference of the speaker-embedding network, from the writer's records.

forward(net, re [F, T], im [F, T]) -> embedding [192]. The architecture table (sub-blocks,
kernels, residual paths) is fixed by the network; the widths follow the record's tensors.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from reference.analysis_layers_reference import arr, batch_norm, sigmoid, softmax

KERNELS = (3, 7, 11, 15, 1)
REPEATS = (1, 3, 3, 3, 1)
RESIDUAL = (False, True, True, True, False)
JASPER_EPS = 1e-3
POOL_EPS = 1e-5
VARIANCE_FLOOR = 1e-10


def mel_features(filterbank: Any, re: np.ndarray, im: np.ndarray) -> np.ndarray:
    """[N, T]: natural log of the mel energies of the power spectrum (guard 2^-24), each band
    normalised over time with the sample deviation plus 1e-5; a single frame gives zeros."""
    power = np.asarray(re, np.float64) ** 2 + np.asarray(im, np.float64) ** 2
    mel = arr(filterbank)[0] @ power
    x = np.log(mel + 2.0 ** -24)
    t = x.shape[1]
    if t == 1:
        return np.zeros_like(x)
    mean = x.mean(axis=1, keepdims=True)
    std = np.sqrt(((x - mean) ** 2).sum(axis=1, keepdims=True) / (t - 1)) + 1e-5
    return (x - mean) / std


def conv1x1(x: np.ndarray, p: Any) -> np.ndarray:
    y = arr(p.weight) @ x
    return y + arr(p.bias)[:, None] if p.bias is not None else y


def depthwise(x: np.ndarray, p: Any, k: int) -> np.ndarray:
    """Per channel, same-padded cross-correlation over time (dilation 1)."""
    w = arr(p.weight).reshape(x.shape[0], k)
    pad = (k - 1) // 2
    t = x.shape[1]
    xp = np.pad(x, ((0, 0), (pad, pad)))
    y = sum(w[:, j:j + 1] * xp[:, j:j + t] for j in range(k))
    return y + arr(p.bias)[:, None] if p.bias is not None else y


def squeeze_excite(y: np.ndarray, p: Any) -> np.ndarray:
    s = y.mean(axis=1)
    s = np.maximum(s @ arr(p.se_linear1.weight) + _bias(p.se_linear1), 0.0)
    s = sigmoid(s @ arr(p.se_linear2.weight) + _bias(p.se_linear2))
    return y * s[:, None]


def _bias(lp: Any) -> Any:
    return arr(lp.bias) if lp.bias is not None else 0.0


def jasper_block(x: np.ndarray, p: Any, i: int) -> np.ndarray:
    y = x
    for j in range(REPEATS[i]):
        if j > 0:
            y = np.maximum(y, 0.0)
        sub = p.repeats[j]
        y = batch_norm(conv1x1(depthwise(y, sub.depthwise, KERNELS[i]), sub.pointwise), sub.norm, JASPER_EPS)
    y = squeeze_excite(y, p)
    if RESIDUAL[i]:
        y = y + batch_norm(conv1x1(x, p.residual.conv), p.residual.norm, JASPER_EPS)
    return np.maximum(y, 0.0)


def attentive_pool(x: np.ndarray, p: Any) -> np.ndarray:
    """x [C, T] -> [2C]: weighted mean, then weighted deviation (variance floor 1e-10)."""
    t = x.shape[1]
    mu = x.mean(axis=1, keepdims=True)
    sd = np.sqrt(np.maximum(((x - mu) ** 2).mean(axis=1, keepdims=True), VARIANCE_FLOOR))
    cat = np.concatenate([x, np.repeat(mu, t, axis=1), np.repeat(sd, t, axis=1)], axis=0)
    h = np.tanh(batch_norm(np.maximum(conv1x1(cat, p.pool_conv), 0.0), p.pool_conv_norm, POOL_EPS))
    w = softmax(conv1x1(h, p.attention_conv))
    wmu = (x * w).sum(axis=1, keepdims=True)
    wvar = (w * (x - wmu) * (x - wmu)).sum(axis=1)
    return np.concatenate([wmu[:, 0], np.sqrt(np.maximum(wvar, VARIANCE_FLOOR))])


def forward(net: Any, re: np.ndarray, im: np.ndarray) -> np.ndarray:
    p = net.params
    x = mel_features(p.mel_filterbank, re, im)
    for i in range(5):
        x = jasper_block(x, p.blocks[i], i)
    pooled = batch_norm(attentive_pool(x, p), p.pool_norm, POOL_EPS)
    return conv1x1(pooled[:, None], p.projection)[:, 0]
