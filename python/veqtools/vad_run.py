"""A VAD-kind model run through veq_sdk.Vad the way the benchmarks and the VAD training score it:
16 kHz input in 10 ms blocks, read back per hop and aligned to the input."""

from __future__ import annotations

import numpy as np


def vad_ours(model, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(raw, decided): the model's probability per hop against its own threshold (the sensitivity
    it ships), and the runtime's speech flag (that threshold with the model's hold and minimum
    speech), both aligned to the input."""
    import veq_sdk
    vad = veq_sdk.Vad(model, veq_sdk.ProcessorConfig(16000, 160))
    ctx = vad.get_context()
    threshold = ctx.get_parameter(veq_sdk.VadParameter.Sensitivity)
    delay_hops = (ctx.get_prediction_delay() - 160) // 160  # the STFT's own delay is one hop here
    probs, flags = [], []
    padded = np.concatenate([x, np.zeros(160 * (delay_hops + 1), np.float32)])
    for i in range(0, padded.size // 160 * 160, 160):
        vad.process(padded[i:i + 160])
        probs.append(ctx.raw_vad_probability())
        flags.append(ctx.is_speech_detected())
    keep = slice(delay_hops, delay_hops + x.size // 160)
    return np.array(probs[keep]) > threshold, np.array(flags[keep])
