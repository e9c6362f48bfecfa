"""Double-precision NumPy layers shared by the analysis-network references (UNet, CRNN).

Maps are [C, H, W] (batch 1, batch axis dropped). Every layer reads the writer's records
(python/veqtools) directly.
"""

from __future__ import annotations

import math
from typing import Any, Optional, Tuple

import numpy as np

RELU, LEAKY_RELU, GELU, SIGMOID, SILU, TANH, LINEAR = range(7)


def arr(t: Any) -> np.ndarray:
    return np.asarray(t, dtype=np.float64)


def sigmoid(x: np.ndarray) -> np.ndarray:
    return 1.0 / (1.0 + np.exp(-x))


def activate(x: np.ndarray, act: Optional[int]) -> np.ndarray:
    if act is None or act == LINEAR:
        return x
    if act == RELU:
        return np.maximum(x, 0.0)
    if act == LEAKY_RELU:
        return np.where(x >= 0.0, x, 0.01 * x)
    if act == SIGMOID:
        return sigmoid(x)
    if act == SILU:
        return x * sigmoid(x)
    if act == TANH:
        return np.tanh(x)
    if act == GELU:
        erf = np.vectorize(math.erf)
        return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))
    raise ValueError(f"unknown activation {act}")


def conv2d(x: np.ndarray, p: Any, kernel: Tuple[int, int], padding: Tuple[int, int]) -> np.ndarray:
    """Dense cross-correlation, stride 1: x [C, H, W], weight [O, C*kh*kw] (channel, row, column)."""
    kh, kw = kernel
    ph, pw = padding
    c, h, w = x.shape
    xp = np.zeros((c, h + 2 * ph, w + 2 * pw))
    xp[:, ph:ph + h, pw:pw + w] = x
    oh, ow = h + 2 * ph - kh + 1, w + 2 * pw - kw + 1
    wt = arr(p.weight).reshape(-1, c, kh, kw)
    out = np.zeros((wt.shape[0], oh, ow))
    for i in range(kh):
        for j in range(kw):
            out += np.einsum("oc,chw->ohw", wt[:, :, i, j], xp[:, i:i + oh, j:j + ow])
    if p.bias is not None:
        out += arr(p.bias)[:, None, None]
    return out


def batch_norm(x: np.ndarray, p: Any, eps: float = 1e-5) -> np.ndarray:
    """Per channel of axis 0: x · γ / sqrt(σ² + eps) + (β − μ · scale)."""
    scale = arr(p.weight) / np.sqrt(arr(p.running_var) + eps)
    shift = arr(p.bias) - arr(p.running_mean) * scale
    shape = (-1,) + (1,) * (x.ndim - 1)
    return x * scale.reshape(shape) + shift.reshape(shape)


def max_pool_2x2(x: np.ndarray) -> np.ndarray:
    c, h, w = x.shape
    h2, w2 = h // 2, w // 2
    return x[:, :2 * h2, :2 * w2].reshape(c, h2, 2, w2, 2).max(axis=(2, 4))


def adaptive_max_pool(x: np.ndarray, oh: int, ow: int) -> np.ndarray:
    """Row bin i spans [floor(i·H/oh), ceil((i+1)·H/oh)), columns alike."""
    c, h, w = x.shape
    out = np.empty((c, oh, ow))
    for i in range(oh):
        r0, r1 = (i * h) // oh, -((-(i + 1) * h) // oh)
        for j in range(ow):
            c0, c1 = (j * w) // ow, -((-(j + 1) * w) // ow)
            out[:, i, j] = x[:, r0:r1, c0:c1].max(axis=(1, 2))
    return out


def linear(x: np.ndarray, p: Any) -> np.ndarray:
    y = x @ arr(p.weight)
    return y + arr(p.bias) if p.bias is not None else y


def layer_norm(x: np.ndarray, weight: Any, bias: Any, eps: float = 1e-5) -> np.ndarray:
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    if weight is not None:
        y = y * arr(weight)
    if bias is not None:
        y = y + arr(bias)
    return y


def softmax(x: np.ndarray) -> np.ndarray:
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def attention_pool(seq: np.ndarray, cfg: Any, p: Any) -> np.ndarray:
    """seq [T, d] -> [output_size]: layer norm, scores / temperature, softmax over the steps,
    weighted sum, hidden layers with their activation, output layer with its activation."""
    normed = layer_norm(seq, p.norm_weight, p.norm_bias)
    scores = linear(normed, p.attention)[:, 0] / float(np.float32(cfg.temperature))
    weights = softmax(scores) if len(scores) else scores
    x = weights @ normed if len(scores) else np.zeros(seq.shape[1])
    for size, layer in zip(cfg.hidden_sizes, p.hidden):
        if size is None or layer is None:
            break
        x = activate(linear(x, layer), int(cfg.hidden_activation))
    return activate(linear(x, p.output), int(cfg.output_activation))


def gru(seq: np.ndarray, p: Any, layers: int, hidden: int) -> np.ndarray:
    """seq [T, F] through a stacked GRU from a zero state; gates reset, update, candidate; the
    reset gate scales the hidden projection including its bias."""
    x = seq
    for layer in range(layers):
        lp = p.layers[layer]
        w_ih, w_hh = arr(lp.weight_ih), arr(lp.weight_hh)
        b_ih, b_hh = arr(lp.bias_ih), arr(lp.bias_hh)
        h = np.zeros(hidden)
        out = np.zeros((x.shape[0], hidden))
        for t in range(x.shape[0]):
            gx = x[t] @ w_ih + b_ih
            gh = h @ w_hh + b_hh
            r = sigmoid(gx[:hidden] + gh[:hidden])
            z = sigmoid(gx[hidden:2 * hidden] + gh[hidden:2 * hidden])
            n = np.tanh(gx[2 * hidden:] + r * gh[2 * hidden:])
            h = (1.0 - z) * n + z * h
            out[t] = h
        x = out
    return x
