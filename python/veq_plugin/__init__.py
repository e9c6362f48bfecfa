"""veq_sdk's audio plugin, as the wheel carries it: one shared object with both plugin APIs (LADSPA
and LV2) and the enhancement model built in, its LV2 bundle, and a PipeWire filter-chain drop-in
that makes a noise-suppressed microphone of the default source.

    veq-plugin install      # ~/.ladspa, ~/.lv2/veq.lv2, ~/.config/pipewire/pipewire.conf.d
    veq-plugin uninstall    # removes exactly what install wrote, if unchanged since

The wheel has the bundle in this package's veq.lv2/ folder. A source checkout has none (CMake builds
it into <build>/plugin/veq.lv2): VEQ_PLUGIN_BUNDLE names such a folder instead.
"""

from __future__ import annotations

import os
from pathlib import Path

PLUGIN_FILE = "libveq_plugin.so"
BUNDLE = "veq.lv2"
BUNDLE_FILES = (PLUGIN_FILE, "manifest.ttl", "veq.ttl")
PIPEWIRE_CONF = "veq-denoise.conf"
# What hosts find the plugins by (src/plugin/CMakeLists.txt gives the build the same names).
LADSPA_LABELS = {"mono": "veq_denoise_mono", "stereo": "veq_denoise_stereo"}
LV2_URIS = {"mono": "urn:veq-sdk:denoise:mono", "stereo": "urn:veq-sdk:denoise:stereo"}
# The PipeWire source the drop-in makes: its node name and what sound settings show.
SOURCE_NODE = "veq_denoised_mic"
SOURCE_DESCRIPTION = "Noise-suppressed microphone"
BUNDLE_ENV = "VEQ_PLUGIN_BUNDLE"

__all__ = ["bundle_dir", "pipewire_conf", "PLUGIN_FILE", "BUNDLE", "BUNDLE_FILES", "PIPEWIRE_CONF",
           "LADSPA_LABELS", "LV2_URIS", "SOURCE_NODE", "SOURCE_DESCRIPTION", "BUNDLE_ENV"]


def bundle_dir() -> Path | None:
    """The LV2 bundle to install: the folder VEQ_PLUGIN_BUNDLE names, else the wheel's own copy;
    None when there is neither (a source checkout without the variable)."""
    named = os.environ.get(BUNDLE_ENV)
    if named:
        return Path(named)
    here = Path(__file__).resolve().parent / BUNDLE
    return here if (here / PLUGIN_FILE).is_file() else None


def pipewire_conf() -> str:
    """The PipeWire drop-in as shipped: it names the plugin by its bare name (found in LADSPA_PATH
    or the system's LADSPA folders); `veq-plugin install` writes it with the installed file's path."""
    return (Path(__file__).resolve().parent / PIPEWIRE_CONF).read_text(encoding="utf-8")
