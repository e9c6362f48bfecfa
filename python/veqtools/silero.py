"""silero-vad at 16 kHz, one decision per 10 ms hop: the peer VAD of bench/quality.py and the
labeller of tools/train/dfn3_vad.py."""

import numpy as np

RATE16 = 16000


class Silero:
    def __init__(self):
        import torch
        from silero_vad import load_silero_vad
        torch.set_num_threads(1)
        self.torch, self.model = torch, load_silero_vad()

    def __call__(self, x: np.ndarray) -> np.ndarray:
        self.model.reset_states()
        probs = []
        with self.torch.no_grad():
            for i in range(0, x.size // 512 * 512, 512):
                probs.append(float(self.model(self.torch.from_numpy(x[i:i + 512].copy()), RATE16)))
        # one decision per 32 ms chunk, spread over the 10 ms hops it covers
        hop_chunk = (np.arange(x.size // 160) * 160 + 80) // 512
        return np.array(probs)[np.minimum(hop_chunk, len(probs) - 1)] > 0.5
