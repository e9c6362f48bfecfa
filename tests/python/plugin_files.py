"""The audio plugin's files for the tests, and a LADSPA host in ctypes that runs them as hosts do.

bundle() finds the LV2 bundle (the shared object and its .ttl files): VEQ_PLUGIN_BUNDLE, else the
installed wheel's veq_plugin/veq.lv2, else a plain (not sanitizer) build's plugin/veq.lv2 in the
checkout; None when there is none."""

from __future__ import annotations

import ctypes
import glob
import importlib.metadata
import os
from pathlib import Path

import numpy as np

import veq_plugin
from conftest import ROOT

# LADSPA_PortDescriptor bits (ladspa.h).
PORT_INPUT, PORT_OUTPUT, PORT_CONTROL, PORT_AUDIO = 1, 2, 4, 8


def _plain_build(bundle: str) -> bool:
    """A sanitizer build's plugin loads only into a sanitizer-built host, not into Python."""
    cache = Path(bundle).parents[1] / "CMakeCache.txt"
    try:
        text = cache.read_text(errors="replace")
    except OSError:
        return False
    return "VEQ_SANITIZE:BOOL=ON" not in text and "-fsanitize" not in text


def bundle() -> Path | None:
    named = os.environ.get(veq_plugin.BUNDLE_ENV)
    if named:
        return Path(named)
    try:
        wheel = Path(str(importlib.metadata.distribution("veq_sdk").locate_file(f"veq_plugin/{veq_plugin.BUNDLE}")))
        if (wheel / veq_plugin.PLUGIN_FILE).is_file():
            return wheel
    except importlib.metadata.PackageNotFoundError:
        pass
    built = [os.path.dirname(p) for p in glob.glob(os.path.join(ROOT, "build", "*", "plugin", veq_plugin.BUNDLE,
                                                                 veq_plugin.PLUGIN_FILE))]
    built = [b for b in built if _plain_build(b)]
    return Path(max(built, key=lambda b: os.path.getmtime(os.path.join(b, veq_plugin.PLUGIN_FILE)))) if built else None


NO_BUNDLE = (f"no built plugin: neither {veq_plugin.BUNDLE_ENV}, an installed wheel's veq_plugin nor a build's "
             f"plugin/{veq_plugin.BUNDLE} (cmake --build <build> --target plugin)")


class _Descriptor(ctypes.Structure):
    _fields_ = [
        ("UniqueID", ctypes.c_ulong), ("Label", ctypes.c_char_p), ("Properties", ctypes.c_int),
        ("Name", ctypes.c_char_p), ("Maker", ctypes.c_char_p), ("Copyright", ctypes.c_char_p),
        ("PortCount", ctypes.c_ulong), ("PortDescriptors", ctypes.POINTER(ctypes.c_int)),
        ("PortNames", ctypes.POINTER(ctypes.c_char_p)), ("PortRangeHints", ctypes.c_void_p),
        ("ImplementationData", ctypes.c_void_p),
        ("instantiate", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong)),
        ("connect_port", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_float))),
        ("activate", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
        ("run", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulong)),
        ("run_adding", ctypes.c_void_p), ("set_run_adding_gain", ctypes.c_void_p),
        ("deactivate", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
        ("cleanup", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
    ]


class Ladspa:
    """A LADSPA file opened as a host opens it (dlopen, ladspa_descriptor(i) until NULL)."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path), mode=os.RTLD_NOW | os.RTLD_LOCAL)
        entry = self.lib.ladspa_descriptor
        entry.restype, entry.argtypes = ctypes.POINTER(_Descriptor), [ctypes.c_ulong]
        self.descriptors = []
        while d := entry(len(self.descriptors)):
            self.descriptors.append(d.contents)

    def labels(self) -> list[str]:
        return [d.Label.decode() for d in self.descriptors]

    def run(self, label: str, audio: np.ndarray, rate: int, controls: dict[str, float] | None = None,
            splits=None) -> tuple[np.ndarray, int]:
        """The plugin's output for `audio` (frames, or frames x channels) from a fresh instance: in
        one run() call, or in calls of the lengths `splits` gives. Returns it with the latency port's
        value. Controls are set by port name; the others keep their defaults of the test (level 1,
        bypass 0)."""
        d = next(d for d in self.descriptors if d.Label.decode() == label)
        audio = np.ascontiguousarray(audio, np.float32).reshape(len(audio), -1)
        values = {"Enhancement level": 1.0, "Bypass": 0.0, **(controls or {})}
        handle = d.instantiate(ctypes.byref(d), rate)
        if not handle:
            raise ValueError(f"{label} refused {rate} Hz")
        try:
            ins = [np.ascontiguousarray(audio[:, c]) for c in range(audio.shape[1])]
            outs = [np.zeros(len(audio), np.float32) for _ in ins]
            cells, audio_ports = {}, []
            audio_in, audio_out = iter(ins), iter(outs)
            for p in range(d.PortCount):
                kind, name = d.PortDescriptors[p], d.PortNames[p].decode()
                if kind & PORT_AUDIO:
                    audio_ports.append((p, next(audio_in if kind & PORT_INPUT else audio_out)))
                else:
                    cells[name] = ctypes.c_float(values.get(name, 0.0))
                    d.connect_port(handle, p, ctypes.pointer(cells[name]))
            if d.activate:  # optional in LADSPA
                d.activate(handle)
            # The host moves the port pointers along the buffers between calls, as hosts do.
            done = 0
            for n in (splits or [len(audio)]):
                n = min(n, len(audio) - done)
                for p, buf in audio_ports:
                    d.connect_port(handle, p, ctypes.cast(buf.ctypes.data + 4 * done, ctypes.POINTER(ctypes.c_float)))
                d.run(handle, n)
                done += n
            if d.deactivate:
                d.deactivate(handle)
            out = np.stack(outs, axis=1)
            return (out[:, 0] if out.shape[1] == 1 else out), int(cells["latency"].value)
        finally:
            d.cleanup(handle)
