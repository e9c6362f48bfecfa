"""How a 16 kHz analysis network hears 16 kHz audio once carried to a wider band.

    python3 tools/train/analysis_edge.py --val build/an16/narrow [--model models/analysis.veqmodel] [--band 24000]

Prints, for the network of --model carried to --band (analysis_torch.extended), the channels of each
layer that an empty band leaves above zero (the batch-normed bias of a zero input), then the Spearman
scores on the 16 kHz val shards of --val of: the model at its own rate; the carried network; the
carried network with the rows above 8 kHz set to zero after every layer, as the narrow model's zero
padding has them (if this matches the first, the edge is the whole difference); and the carried network
silenced on an empty band (analysis_train.silence_empty_band: where --silent-band starts).
"""

from __future__ import annotations

import argparse
import copy

import torch

from veqtools.train import analysis_torch as at
from veqtools.train import analysis_train as tr


class EdgeZeroed(at.Crnn):
    """The carried network with everything above the narrow band's top set to zero after each layer:
    hooks zero the rows that each later layer and the GRU take in (the input's are zero already)."""

    def __init__(self, wide: at.Crnn, narrow: at.CrnnConfig):
        super().__init__(wide.c)
        self.load_state_dict(wide.state_dict())
        # rows of the narrow band after each layer (its pools follow layers 1, 2 and 4)
        p1, p2, p3 = narrow.pool1_size[0], narrow.pool2_size[0], narrow.pool3_size[0]
        for conv, rows in zip(self.convs[1:], (p1, p2, p2, p3, p3)):
            conv.register_forward_pre_hook(lambda _, args, rows=rows: (self._zeroed(args[0], rows),))
        cells = self.c.pool3_size[0]

        def gru_input(_, args):  # [B, S, channel then row]
            x = args[0].view(*args[0].shape[:2], -1, cells).clone()
            x[..., p3:] = 0
            return (x.flatten(2),)
        self.gru.register_forward_pre_hook(gru_input)
        self.eval()

    @staticmethod
    def _zeroed(x: torch.Tensor, rows: int) -> torch.Tensor:
        x = x.clone()
        x[:, :, rows:] = 0
        return x


def silent_band(net: at.Crnn) -> list[tuple[int, int, float]]:
    """(channels above zero, channels, largest value) per layer for an all-zero input."""
    return [(int((z > 0).sum()), z.numel(), float(z.max())) for z in tr.empty_band_answers(net)]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--val", required=True, help="folder of 16 kHz val shards (analysis_data.py)")
    ap.add_argument("--model", default="models/analysis.veqmodel")
    ap.add_argument("--band", type=int, choices=sorted(at.BANDS), default=24000)
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    narrow = at.from_model_file(args.model)
    wide = at.extended(narrow, args.band)
    for k, (on, n, top) in enumerate(silent_band(wide), 1):
        print(f"layer {k}: {on}/{n} channels above zero on an empty band (largest {top:.3f})")
    clips = tr.Clips(args.val, "val")
    silenced = copy.deepcopy(wide)
    tr.silence_empty_band(silenced)
    nets = (("at its own rate", narrow), ("carried", wide), ("carried, edge zeroed", EdgeZeroed(wide, narrow.c)),
            ("carried, silenced on an empty band", silenced))
    for name, net in nets:
        print(f"{name}: " + tr.report([tr.evaluate(net, clips, freeze_norms=True)]), flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
