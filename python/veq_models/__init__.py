"""The models of veq_sdk, by name: where each file is, and which one to use by default.

    import veq_sdk, veq_models
    model = veq_sdk.Model.from_file(veq_models.path(veq_models.default("enhancement")))
    veq_models.names()          # the models this installation has
    veq_models.name_of(model.get_id())   # a model's name from its id (what the file calls itself)

The wheel carries the models marked `wheel` in the table below as package data of this package;
run from a source checkout, the package finds every model in the checkout's models/ folder.
"""

from __future__ import annotations

import importlib.resources
import os
from typing import NamedTuple


class Entry(NamedTuple):
    file: str
    id: str  # what the file calls itself (veq_sdk.Model.get_id()); --model takes it as well as the name
    kind: str  # what veq_sdk makes of it: "enhancement", "vad" or "analysis"
    wheel: bool  # carried by the wheel (which stays under its cap, README), or only in a source checkout
    what: str


# The one table of models: a new model file is one line here (and, to ship it, wheel=True). The
# wheel carries the defaults, with 8-bit block weights where they score as float32 does on the
# held-out sets; the float32 originals come with a source checkout.
MODELS = {
    "enhancement-48k-q8": Entry("enhancement-48k-q8.veqmodel", "enhancement-48k-q8", "enhancement", True,
                                "enhancement-48k with 8-bit block weight matrices and pointwise convolutions, 2.6 MB"),
    "enhancement-q8": Entry("enhancement-q8.veqmodel", "veq-enhance-16k-q8", "enhancement", True,
                            "the light model with 8-bit block weight matrices, 1.6 MB"),
    "deepfilternet3-vad-q8": Entry("deepfilternet3-vad-q8.veqmodel", "deepfilternet3-vad-q8", "vad", True,
                                   "deepfilternet3-vad with 8-bit block weight matrices and pointwise convolutions, 2.6 MB"),
    # deepfilternet3-vad-q8 decides better and is the default; this one stays out of the wheel to keep it small.
    "vad": Entry("vad.veqmodel", "veq-vad-16k", "vad", False,
                 "voice activity, 16 kHz model rate, float32, 1.3 MB"),
    "analysis": Entry("analysis.veqmodel", "veq-analysis-16k", "analysis", True,
                      "audio-quality scores, 16 kHz model rate, 1.6 MB"),
    "analysis-24k": Entry("analysis-24k.veqmodel", "veq-analysis-24k", "analysis", True,
                          "audio-quality scores of the band up to 12 kHz, for input at 24 kHz and above; "
                          "24 kHz model rate, 1.9 MB"),
    "enhancement-48k": Entry("enhancement-48k.veqmodel", "enhancement-48k", "enhancement", False,
                             "DeepFilterNet3 fine-tuned on our data; full band, 48 kHz model rate, float32, 8.7 MB"),
    "enhancement-48k-bf16": Entry("enhancement-48k-bf16.veqmodel", "enhancement-48k-bf16", "enhancement", False,
                                  "enhancement-48k with bf16 weight matrices, 4.5 MB"),
    "enhancement": Entry("enhancement.veqmodel", "veq-enhance-16k", "enhancement", False,
                         "light DeepFilterNet, 16 kHz model rate, float32, 5.1 MB"),
    "enhancement-bf16": Entry("enhancement-bf16.veqmodel", "veq-enhance-16k-bf16", "enhancement", False,
                              "the light model with bf16 weight matrices, 2.7 MB"),
    "deepfilternet3-48k": Entry("deepfilternet3-48k.veqmodel", "deepfilternet3-48k", "enhancement", False,
                                "the published DeepFilterNet3, 48 kHz model rate, float32, 8.7 MB"),
    "deepfilternet3-vad": Entry("deepfilternet3-vad.veqmodel", "deepfilternet3-vad", "vad", False,
                                "DeepFilterNet3's encoder with our VAD head, 48 kHz model rate, float32, 8.7 MB"),
}

# What each use takes by default, best first on the held-out sets; the first model this
# installation has is the one. The 48 kHz enhancement model leads the light one, which stays the
# fast choice, on SI-SNR and DNSMOS also at 16 kHz (held-out synthesised set resampled to 16 kHz:
# SI-SNR improvement +3.58 against +1.89 dB, DNSMOS OVRL 2.63 against 2.31; PESQ-WB 2.23 against
# 2.29). Their 8-bit files score within 0.01 PESQ-WB and 0.02 dB SI-SNR of float32 on the
# held-out synthesised and real sets and run the hop's matrices 3x faster, so they come first.
# The VAD on DeepFilterNet3's encoder decides better than vad.veqmodel; its 8-bit file scores its
# frame F1 within 0.0003 on the held-out sets and fits the wheel, so it comes first.
DEFAULTS = {
    "enhancement": ["enhancement-48k-q8", "enhancement-48k"],
    "fast-enhancement": ["enhancement-q8", "enhancement"],
    "vad": ["deepfilternet3-vad-q8", "deepfilternet3-vad", "vad"],
    "analysis": ["analysis"],
    "full-band-analysis": ["analysis-24k", "analysis"],
}

# Input at this rate or above has a band above 8 kHz, which only the full-band analysis model hears;
# it scores such input better on the held-out sets. Below it, the 16 kHz model hears all there is:
# the full-band one learnt from full-band clips and reads an empty top band as a codec's cut.
FULL_BAND_RATE = 24000

DEMO_CLIP = "demo/noisy.wav"


class ModelNotFound(LookupError):
    """A model name this installation does not have; the message says which names it has."""


def _checkout_models() -> str | None:
    """The models/ folder of the source checkout this package lies in (python/veq_models), if any."""
    here = os.path.dirname(os.path.abspath(__file__))
    python_dir = os.path.dirname(here)
    folder = os.path.join(os.path.dirname(python_dir), "models")
    if os.path.basename(python_dir) == "python" and os.path.isdir(folder):
        return folder
    return None


def _find(file: str) -> str | None:
    packaged = importlib.resources.files(__name__).joinpath(file)
    if packaged.is_file():
        return str(packaged)
    folder = _checkout_models()
    if folder is not None and os.path.isfile(os.path.join(folder, file)):
        return os.path.join(folder, file)
    return None


def names() -> list[str]:
    """The names of the models this installation has, in the table's order."""
    return [name for name, entry in MODELS.items() if _find(entry.file) is not None]


def name_of(value: str) -> str | None:
    """The name of the model that `value` names: a name itself, or a model's id (what the module's
    Model.get_id() says of it); None for neither."""
    if value in MODELS:
        return value
    return next((name for name, entry in MODELS.items() if entry.id == value), None)


def path(name: str) -> str:
    """The file of the model called `name` (see names(); a model's id will do). Raises ModelNotFound."""
    entry = MODELS.get(name_of(name) or name)
    if entry is None:
        raise ModelNotFound(f"no model called {name!r} (models: {', '.join(MODELS)})")
    name = name_of(name)
    found = _find(entry.file)
    if found is None:
        raise ModelNotFound(f"model {name!r} ({entry.file}) is not installed; this installation has "
                            f"{', '.join(names()) or 'none'}"
                            + ("" if entry.wheel else " (it comes with a source checkout's models/ folder)"))
    return found


def default(use: str, rate: int | None = None) -> str:
    """The name of the model to use for `use` ("enhancement", "fast-enhancement", "vad", "analysis",
    "full-band-analysis") when none is asked for: the best of DEFAULTS[use] that this installation
    has. For "analysis", `rate` is the input's sample rate: at FULL_BAND_RATE or above the full-band
    model is the default."""
    if use not in DEFAULTS:
        raise ValueError(f"no default for {use!r} (uses: {', '.join(DEFAULTS)})")
    if use == "analysis" and rate is not None and rate >= FULL_BAND_RATE:
        use = "full-band-analysis"
    have = set(names())
    for name in DEFAULTS[use]:
        if name in have:
            return name
    return DEFAULTS[use][-1]  # path() then says it is missing


# How `python3 -m veq_models` says what each use is.
USES = {"enhancement": "enhancement", "fast-enhancement": "enhancement with --fast", "vad": "voice activity",
        "analysis": f"analysis below {FULL_BAND_RATE} Hz", "full-band-analysis": f"analysis at {FULL_BAND_RATE} Hz and above"}


def default_for(name: str) -> list[str]:
    """The uses (DEFAULTS' keys) that take the model called `name` when none is asked for."""
    return [use for use in DEFAULTS if default(use) == name]


def demo_clip() -> str:
    """A few seconds of noisy speech (16 kHz mono) to try the models on."""
    found = _find(DEMO_CLIP)
    if found is None:
        raise ModelNotFound(f"the demo clip {DEMO_CLIP} is not installed")
    return found


def wheel_files() -> list[str]:
    """The files the wheel carries, as paths under models/: the shipped models, the licence of the
    weights they derive from, and the demo clip."""
    return [e.file for e in MODELS.values() if e.wheel] + ["LICENSE-deepfilternet3", DEMO_CLIP]

