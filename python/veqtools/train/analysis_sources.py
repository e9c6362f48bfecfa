"""The speech, rooms, codecs and packet-loss models the analysis data draws from, and which of them
each split may use (analysis_data.py builds the clips).

Families. Everything a split may draw is listed here, fixed before any model was scored on it:

  voices   train  espeak-ng: every language voice × every variant except the held-out ones below;
                  flite awb, awb_time, rms; real recordings (real_speech.py corpus) of
                  tuxpaint-stamps-default, klettres-data, festvox-ru, fillets-ng-data-cs, only
                  real_speech.py's train languages
           val    espeak-ng variants VAL_VARIANTS (never trained on); real clips of the train packages
                  from real_speech.py's dev languages
           test   (in-family, held out) espeak-ng variants TEST_VARIANTS (never trained on); real clips
                  of the train packages from real_speech.py's test languages
           ood    (out-of-family, held out) the Klatt formant variants of espeak-ng (klatt, klatt2…6:
                  a synthesiser family never trained on) and every recording of ktuberling-data (a
                  whole real voice package never trained on)
  rooms    train/val/test  pyroomacoustics image-source shoeboxes 3–9 × 2.5–7 × 2.4–3.5 m, flat
                  absorption from a target RT60 of 0.15–1.0 s, and the synthetic tails of
                  room_response (RT60 0.15–1.3 s)
           ood    pyroomacoustics shoeboxes outside those sizes (booths 1.2–2.4 m or halls 10–25 m,
                  3.5–8 m high) with frequency-dependent absorption per wall
  codecs   train/val/test  CODECS (Opus CBR and VBR in voip and lowdelay, CBR in audio, complexity
                  0–10, 4–12 kHz bandwidth caps, 10–60 ms frames, 6–64 kbit/s; MP3 CBR and VBR; AAC;
                  G.722; G.726; GSM; µ-law; A-law; Speex; Codec 2; RealAudio 14.4; Nellymoser; tandems);
                  training shards from MORE_CODECS_FROM on also MPEG layer II, AC-3, E-AC-3, WMA 1 and 2,
                  IMA/MS/Yamaha/SWF ADPCM, GSM in WAV, DFPWM; from EXTRA_FROM on also SBC and mSBC,
                  G.723.1, shine MP3, 8-bit PCM, QT/ADX/SSI/Argonaut ADPCM, RoQ DPCM, DTS and the
                  parametric transform coder (transform_codec); from WIDE_TRANSFORM_FROM on that coder
                  for a larger share, with noise substitution and band folding; from MENDED_FROM on
                  without the two settings ffmpeg here round-trips wrongly (below); from MILD_FROM on
                  full-band coders at bitrates that cut no band (_mild_codec) for a share
           ood    OOD_CODECS, never trained on: Opus VBR in `audio` mode, Vorbis, and tandems of them
  loss     train/val/test  frames of 10–40 ms dropped, zeroed or repeated, and Opus packets of 10 or
                  20 ms concealed by the real decoder; random or Gilbert bursts of mean 2–5; training
                  shards from EXTRA_FROM on also frames of 10–80 ms concealed by pitch repetition,
                  shaped noise or a fade (analysis_data.conceal), bursts of mean 2–8
           ood    Opus packets of 40 or 60 ms concealed by the decoder, bursts of mean 2–10
  noise    the enhancement data's procedural noises in every split (new seeds per split)
  talkers  a single second talker (−30…0 dB) or babble of 3–8 talkers (−25…+5 dB), each starting and
           stopping inside the window, from the split's own voices, another voice than the main one

Ship rule, fixed with these splits before any model was scored on them: a newly trained model replaces
models/analysis.veqmodel only if, on the same ood clips (bench/analysis_quality.py), its mean Spearman
correlation over the seven scores rises and no score (in-family or out-of-family) falls by more than
0.01 against the shipped model.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import subprocess
import tempfile
from functools import lru_cache

import numpy as np

from veqtools import analysis_labels as lab
from veqtools.wavfile import read_wav, write_wav
from veqtools.train import synth_speech as ss

RATE = lab.RATE  # the clips' rate: analysis_data.use_rate sets it for a full-band model's data
WIDEBAND = 16000  # the rate of codecs made for wideband speech alone (G.722, mSBC, Speex, Nellymoser)

# ---- voices

ESPEAK_DATA = "/usr/lib/x86_64-linux-gnu/espeak-ng-data"
OOD_VARIANT_PREFIX = "klatt"  # the Klatt formant synthesiser family: out-of-family only
VAL_VARIANTS = ("m7", "f5", "steph2")
TEST_VARIANTS = ("m3", "f2", "Annie", "edward", "iven2")
TRAIN_FLITE = ("awb", "awb_time", "rms")
TRAIN_PACKAGES = ("tuxpaint", "klettres", "festvox-ru", "fillets")  # group prefixes of real_speech.py
OOD_PACKAGES = ("ktuberling",)
# real_speech.py's own language split, per analysis split
REAL_SPLITS = {"train": ("train",), "val": ("dev",), "test": ("test",), "ood": ("train", "dev", "test")}


@lru_cache(maxsize=None)
def espeak_languages() -> tuple[str, ...]:
    """The installed espeak-ng language voices (sorted, so a seed draws the same voice everywhere)."""
    try:
        out = subprocess.run(["espeak-ng", "--voices"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return tuple(ss.ESPEAK_BASES)
    return tuple(sorted({line.split()[1] for line in out.splitlines()[1:] if len(line.split()) > 1}))


@lru_cache(maxsize=None)
def espeak_variants() -> tuple[str, ...]:
    folder = os.path.join(ESPEAK_DATA, "voices", "!v")
    names = os.listdir(folder) if os.path.isdir(folder) else list(ss.ESPEAK_VARIANTS)
    return tuple(sorted(v for v in names if v.replace("_", "").isalnum()))


def variants_for(split: str) -> list[str]:
    every = espeak_variants()
    if split == "ood":
        return [v for v in every if v.startswith(OOD_VARIANT_PREFIX)]
    if split == "val":
        return list(VAL_VARIANTS)
    if split == "test":
        return list(TEST_VARIANTS)
    return [v for v in every if not v.startswith(OOD_VARIANT_PREFIX) and v not in VAL_VARIANTS + TEST_VARIANTS]


def synth_voices(split: str) -> tuple[list[str], list[str]]:
    """(English voices, the split's other-language voices); flite only in training. No reserved
    flite voice is ever named."""
    english = [b for b in espeak_languages() if b.startswith("en")]
    others = [b for b in espeak_languages() if not b.startswith("en")]
    variants = variants_for(split)
    en = [f"{b}+{v}" for b in english for v in variants]
    if split == "train":
        en += [f"flite:{v}" for v in TRAIN_FLITE if v not in ss.RESERVED_FLITE] * 8
    return en, [f"{b}+{v}" for b in others for v in variants]


def run_tool(cmd: list[str], timeout: float, capture: bool = True) -> subprocess.CompletedProcess:
    """cmd run to the end, once more if it timed out: on a machine loaded by training a single slow
    run must not end a generator that has run for an hour. The tools are deterministic, so the
    second run gives what the first would have."""
    try:
        return subprocess.run(cmd, capture_output=capture, check=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.run(cmd, capture_output=capture, check=True, timeout=2 * timeout)


def synth(voice: str, text: str, rng: np.random.Generator) -> np.ndarray:
    """One utterance at the clip rate with a drawn pitch and tempo, peak 0.9."""
    if voice.startswith("flite:"):
        name = voice.split(":", 1)[1]
        if name in ss.RESERVED_FLITE:
            raise ValueError(f"flite voice {name!r} is reserved for evaluation and never synthesised")
        cmd = ["flite", "-voice", name, "--setf", f"duration_stretch={rng.uniform(0.75, 1.35):.2f}",
               "--setf", f"int_f0_target_mean={rng.uniform(80, 190):.0f}", "-t", text, "-o", "/dev/stdout"]
    else:
        cmd = ["espeak-ng", "-v", voice, "-p", str(int(rng.integers(0, 100))), "-s", str(int(rng.integers(90, 250))),
               "-g", str(int(rng.integers(0, 6))), "-a", "150", "--stdout", text]
    x, native = ss.read_wav(run_tool(cmd, 60).stdout)
    x = lab.resample(x, native, RATE).astype(np.float32, copy=False)
    active = np.flatnonzero(np.abs(x) > 1e-3)
    if active.size == 0:
        raise ValueError("silent synthesis")
    x = x[max(active[0] - RATE // 20, 0):active[-1] + RATE // 20]
    return (x / (float(np.max(np.abs(x))) or 1.0) * 0.9).astype(np.float32)


class RealSpeech:
    """The clips of real_speech.py's corpus (48 kHz) of the given packages and language splits,
    resampled to the clip rate on use."""

    def __init__(self, folder: str | None, packages: tuple[str, ...], real_splits: tuple[str, ...]):
        self.parts: list[tuple[object, int]] = []
        self.groups: list[str] = []
        if not folder:
            return
        for s in real_splits:
            path = os.path.join(folder, f"{s}.npz")
            if not os.path.exists(path):
                continue
            from veqtools import mixtures as mx
            c = mx.Corpus(path)
            for i in range(len(c)):
                group = str(c.voices[c.index[i]])
                if group.split("/")[0] in packages:
                    self.parts.append((c, i))
                    self.groups.append(group)

    def __len__(self) -> int:
        return len(self.parts)

    def utterance(self, k: int) -> np.ndarray:
        from scipy.signal import resample_poly
        c, i = self.parts[k]
        x = resample_poly(c.utterance(i).astype(np.float64), RATE, c.rate).astype(np.float32)
        return x / (float(np.max(np.abs(x))) or 1.0) * 0.9


# ---- rooms


def shoebox_response(rng: np.random.Generator, out_of_family: bool, rt60: float | None = None) -> np.ndarray:
    """An image-source room impulse response from pyroomacoustics (deterministic given rng), aimed
    at a reverberation time of rt60 (drawn when None); the label is measured on the response."""
    import pyroomacoustics as pra
    if out_of_family:
        if rng.random() < 0.4:
            dim = [rng.uniform(1.2, 2.4), rng.uniform(1.2, 2.4), rng.uniform(1.8, 2.4)]
        else:
            dim = [rng.uniform(10, 25), rng.uniform(8, 18), rng.uniform(3.5, 8)]
        freqs = [125, 250, 500, 1000, 2000, 4000]
        if rt60 is None:
            base = rng.uniform(0.02, 0.5)
        else:  # Sabine's absorption for the target
            volume, surface = dim[0] * dim[1] * dim[2], 2 * (dim[0] * dim[1] + dim[0] * dim[2] + dim[1] * dim[2])
            base = float(np.clip(0.161 * volume / (surface * rt60), 0.02, 0.9))
        walls = {}
        for w in ("east", "west", "north", "south", "floor", "ceiling"):
            slope = rng.uniform(-0.1, 0.4)
            coeffs = np.clip(base * np.exp(rng.normal(0, 0.4)) + slope * np.linspace(0, 1, 6) * base, 0.01, 0.95)
            walls[w] = pra.Material({"description": "drawn", "coeffs": list(map(float, coeffs)),
                                     "center_freqs": freqs})
        materials = walls
        order = int(rng.integers(8, 25))
    else:
        dim = [rng.uniform(3, 9), rng.uniform(2.5, 7), rng.uniform(2.4, 3.5)]
        rt60 = float(np.exp(rng.uniform(np.log(0.15), np.log(1.0)))) if rt60 is None else rt60
        try:
            e, order = pra.inverse_sabine(rt60, dim)
        except ValueError:
            e, order = 0.5, 10
        materials = pra.Material(float(e))
        order = int(min(order, rng.integers(10, 30)))
    room = pra.ShoeBox(dim, fs=RATE, materials=materials, max_order=order, air_absorption=True)
    margin = 0.3 if min(dim[:2]) > 1.0 else 0.2
    src = [rng.uniform(margin, d - margin) for d in dim[:2]] + [rng.uniform(1.0, min(1.9, dim[2] - 0.2))]
    mic = [rng.uniform(margin, d - margin) for d in dim[:2]] + [rng.uniform(0.7, min(1.8, dim[2] - 0.2))]
    room.add_source(src)
    room.add_microphone(mic)
    room.compute_rir()
    h = np.asarray(room.rir[0][0], np.float64)
    peak = int(np.argmax(np.abs(h)))
    h = h[max(peak - 8, 0):]  # the direct path first: the label counts from it, as the tails do
    return h / (np.max(np.abs(h)) + 1e-20)


def rt60_of(h: np.ndarray) -> float:
    """RT60 from the Schroeder decay of h (−5 to −25 dB, extrapolated; −5 to −15 dB when short)."""
    e = np.cumsum((h.astype(np.float64) ** 2)[::-1])[::-1]
    d = 10 * np.log10(e / e[0] + 1e-20)
    for lo, hi in ((-5, -25), (-5, -15)):
        i, j = np.argmax(d <= lo), np.argmax(d <= hi)
        if d[j] <= hi and j > i:
            return float(60.0 * (j - i) / RATE / (lo - hi))
    return 0.0


def drr_of(h: np.ndarray) -> float:
    k = int(0.0025 * RATE)
    direct, rest = float(np.sum(h[:k] ** 2)), float(np.sum(h[k:] ** 2))
    return 60.0 if rest <= 0 else float(10 * np.log10(direct / rest + 1e-20))


# ---- codecs

# (name, encoder arguments, muxer, sample rate into the encoder: None for the clip rate); the ladder of
# each family goes from its best setting to its worst (the graded clips of the held-out splits walk it).


def _opus(app: str, vbr: str, kbps: float, complexity: int = 10, cutoff: int = 0, frame: float = 20) -> tuple:
    args = ["-c:a", "libopus", "-application", app, "-vbr", vbr, "-b:a", f"{kbps}k", "-compression_level",
            str(complexity), "-frame_duration", str(frame)]
    if cutoff:
        args += ["-cutoff", str(cutoff)]
    return (f"opus-{app}-{vbr}", args, "ogg", None)


# Codecs added after the first MORE_CODECS_FROM training shards were made. Only training shards from
# that index on draw them, so every earlier shard and every held-out split regenerates as before.
MORE_CODECS_FROM = 300
MORE_CODECS_SHARE = 0.35


def _more_codec(rng: np.random.Generator) -> tuple:
    k = int(rng.integers(7))
    if k == 0:  # MPEG-1/2 layer II, both encoders
        enc = str(rng.choice(["mp2", "libtwolame"]))
        return ("mp2", ["-c:a", enc, "-b:a", f"{int(rng.choice([16, 24, 32, 48, 64]))}k"], "mp2",
                int(rng.choice([16000, 24000])))
    if k == 1:  # AC-3 and E-AC-3 (32 kHz is their lowest rate)
        name = str(rng.choice(["ac3", "eac3"]))
        return (name, ["-c:a", name, "-b:a", f"{int(rng.choice([32, 40, 48, 64]))}k"], name, 32000)
    if k == 2:
        name = str(rng.choice(["wmav1", "wmav2"]))
        return (name, ["-c:a", name, "-b:a", f"{int(rng.choice([24, 32, 40, 48, 64]))}k"], "asf", RATE)
    if k == 3:  # 4-bit ADPCM flavours
        name = str(rng.choice(["adpcm_ima_wav", "adpcm_ms", "adpcm_yamaha"]))
        return (name, ["-c:a", name], "wav", int(rng.choice([8000, RATE])))
    if k == 4:
        return ("adpcm_swf", ["-c:a", "adpcm_swf"], "flv", int(rng.choice([11025, 22050])))
    if k == 5:
        return ("gsm_ms", ["-c:a", "libgsm_ms"], "wav", 8000)
    return ("dfpwm", ["-c:a", "dfpwm"], "wav", int(rng.choice([24000, 48000])))  # 1 bit per sample


# Families added with training shards from EXTRA_FROM on: more real codecs, and a parametric transform
# coder whose distortion is drawn rather than any one encoder's, so that the codec score follows the
# distortion and not a codec's fingerprint; likewise concealments of lost packets other than
# zeros, repeats and Opus's own.
EXTRA_FROM = 550
EXTRA_SHARE = 0.4
RAW_DEMUXERS = ("sbc",)  # raw streams ffmpeg cannot probe: their decoder is named


# Shards from MENDED_FROM on leave out two settings whose round trip through this ffmpeg is wrong, so
# that their labels measured a fault and not a codec: SBC at 48 kHz below 48 kbit/s decodes to silence
# (those bitrates are coded at 32 kHz instead), and the RoQ DPCM coder in mono comes back 6-7 dB louder
# and clipped (it is coded in stereo, both channels the same, and its left channel taken back).
MENDED_FROM = 1292
AS_STEREO = ["-af", "pan=stereo|c0=c0|c1=c0"]


def _extra_codec(rng: np.random.Generator, mended: bool = False) -> tuple:
    k = int(rng.integers(8))
    if k == 0:  # Bluetooth SBC, and its wideband-speech mode
        if rng.random() < 0.3:
            return ("sbc", ["-c:a", "sbc", "-msbc", "1"], "sbc", WIDEBAND)
        kbps = int(rng.choice([24, 32, 48, 64, 96, 128]))
        rate = int(rng.choice([16000, 32000, 48000]))
        if mended and rate == 48000 and kbps < 48:
            rate = 32000
        return ("sbc", ["-c:a", "sbc", "-b:a", f"{kbps}k"], "sbc", rate)
    if k == 1:
        return ("g723_1", ["-c:a", "g723_1", "-b:a", "6.3k"], "wav", 8000)
    if k == 2:  # a fixed-point MP3 encoder: other artefacts than LAME's
        return ("shine", ["-c:a", "libshine", "-b:a", f"{int(rng.choice([32, 40, 64]))}k"], "mp3", 32000)
    if k == 3:
        return ("pcm_u8", ["-c:a", "pcm_u8"], "wav", int(rng.choice([8000, 11025, RATE])))
    if k == 4:
        name = str(rng.choice(["adpcm_ima_qt", "adpcm_adx", "adpcm_ima_ssi", "adpcm_argo", "roq_dpcm"]))
        fmt = {"adpcm_ima_qt": "aiff", "adpcm_adx": "adx", "adpcm_ima_ssi": "kvag", "adpcm_argo": "argo_asf",
               "roq_dpcm": "roq"}[name]
        rate = 22050 if name in ("adpcm_argo", "roq_dpcm") else int(rng.choice([8000, RATE]))
        return (name, ["-c:a", name] + (AS_STEREO if mended and name == "roq_dpcm" else []), fmt, rate)
    if k == 5:
        return ("dca", ["-c:a", "dca", "-strict", "-2", "-b:a", f"{int(rng.choice([96, 128]))}k"], "dts", 32000)
    return ("transform", draw_transform(rng), None, RATE)


# Shards from WIDE_TRANSFORM_FROM on draw the transform coder for a larger share of their codecs, with
# its noise substitution and band folding: the codec score then leans less on any one encoder's
# fingerprint. Earlier shards and the held-out splits regenerate as before.
WIDE_TRANSFORM_FROM = 750
WIDE_TRANSFORM_SHARE = 0.35


def draw_transform(rng: np.random.Generator, wide: bool = False) -> dict:
    """Settings of transform_codec: from transparent to badly starved. wide: also the tools of shards
    from WIDE_TRANSFORM_FROM on (noise in place of coefficients quantised to nothing, bands folded
    from below), drawn after the others so the settings of earlier shards stay as they were."""
    out = {"half": int(rng.choice([128, 256, 480, 512, 1024])), "snr_db": float(rng.uniform(-3, 30)),
           "tilt_db": float(rng.uniform(-12, 3)), "mask": float(rng.uniform(0, 0.8)),
           "cutoff": float(rng.choice([0, 0, 4000, 5500, 7000, 7600])), "fill": float(rng.choice([0, 0.5, 1.0])),
           "scale_step_db": float(rng.choice([0, 1.5, 3.0])), "seed": int(rng.integers(1 << 31))}
    if wide:
        out["noise_norm"] = float(rng.choice([0, 0.5, 1.0, 1.5, 2.0]))
        out["fold_from"] = float(rng.choice([0, 0, 3000, 4000, 5000, 6000]))
    return out


def _band_edges(half: int, nyquist: float) -> np.ndarray:
    hz = np.concatenate([[0], np.geomspace(200, nyquist, 18)])
    return np.unique(np.round(hz / nyquist * half).astype(int))


def transform_codec(x: np.ndarray, half: int, snr_db: float, tilt_db: float, mask: float, cutoff: float,
                    fill: float, scale_step_db: float, seed: int, noise_norm: float = 0.0,
                    fold_from: float = 0.0, nyquist: float = 8000.0) -> np.ndarray:
    """x through a generic MDCT coder: per band a quantiser whose step follows the band's level
    (quieter bands, higher bands and a lower snr_db get coarser steps, `mask` of the level difference
    to the loudest band taken off their SNR), band energies on a scale_step_db grid, bands above
    cutoff dropped, and bands quantised to nothing filled with noise at `fill` of their energy.
    noise_norm: the coefficients quantised to zero in a band that kept others get noise of noise_norm
    times the energy the band lost (coders that keep a band's energy that way sound rougher, not
    duller; a band quantised to nothing is `fill`'s); fold_from: bands above it
    (below cutoff) carry the decoded coefficients just below them, scaled to their own energy.
    nyquist: half of x's rate (Hz), the top of the band layout."""
    rng = np.random.default_rng(seed)
    n = np.arange(2 * half)
    window = np.sin(np.pi * (n + 0.5) / (2 * half))
    basis = np.cos(np.pi / half * (n[:, None] + 0.5 + half / 2) * (np.arange(half)[None, :] + 0.5))
    pad = np.concatenate([np.zeros(half), x.astype(np.float64), np.zeros(2 * half)])
    frames = (pad.size - half) // half
    idx = np.arange(2 * half)[None, :] + half * np.arange(frames)[:, None]
    coef = (pad[idx] * window) @ basis  # [frames, half]
    edges = _band_edges(half, nyquist)
    top = int(round(cutoff / nyquist * half)) if cutoff else half
    fold = int(round(fold_from / nyquist * half)) if fold_from else half
    out = np.zeros_like(coef)
    for f in range(frames):
        c = coef[f]
        energy = np.array([np.mean(c[a:b] ** 2) for a, b in zip(edges[:-1], edges[1:])]) + 1e-20
        loud = 10 * np.log10(energy.max())
        for j, (a, b) in enumerate(zip(edges[:-1], edges[1:])):
            if a >= top:
                break
            b = min(b, top)
            level = 10 * np.log10(energy[j])
            if scale_step_db:
                level = np.round(level / scale_step_db) * scale_step_db
            snr = snr_db + tilt_db * j / len(energy) - mask * (loud - level)
            if a >= fold and a >= b - a:
                below = out[f, 2 * a - b:a]
                power = np.mean(below ** 2)
                if power > 0:
                    out[f, a:b] = below * np.sqrt(10 ** (level / 10) / power)
                    continue
            step = 10 ** ((level - snr) / 20) * np.sqrt(12)
            q = np.round(c[a:b] / step) * step
            zero = q == 0
            if noise_norm and zero.any() and not zero.all():
                missing = max(np.sum(c[a:b] ** 2) - np.sum(q ** 2), 0.0)
                q[zero] = rng.standard_normal(int(zero.sum())) * np.sqrt(noise_norm * missing / zero.sum())
            elif fill and zero.all():
                q = rng.standard_normal(b - a) * 10 ** (level / 20) * np.sqrt(fill)
            out[f, a:b] = q
    y = np.zeros(pad.size)
    for f in range(frames):
        y[f * half:f * half + 2 * half] += (basis @ out[f]) * window * (2.0 / half)
    return y[half:half + x.size].astype(np.float32)


# Shards from MILD_FROM on draw, for MILD_SHARE of their codecs, a full-band coder at a bitrate high
# enough that it cuts no band: the distortion lies inside the band, a log-spectral distance of about
# 0.3-2 dB. Before these the codec score leant on band cuts and left such coding unseen (a clean clip
# through Opus at 16 kbit/s or AAC at 32 kbit/s scored as uncoded). Earlier shards and the held-out
# splits regenerate as before.
MILD_FROM = 1972
MILD_SHARE = 0.4


def _mild_codec(rng: np.random.Generator) -> tuple:
    k = int(rng.integers(6))
    if k <= 1:  # every Opus mode the training families hold, uncapped
        app, vbr = [("voip", "off"), ("voip", "on"), ("voip", "constrained"), ("lowdelay", "off"),
                    ("lowdelay", "on"), ("audio", "off"), ("audio", "constrained")][int(rng.integers(7))]
        return _opus(app, vbr, int(np.exp(rng.uniform(np.log(20), np.log(96)))), int(rng.integers(0, 11)), 0,
                     float(rng.choice([10, 20, 20, 40, 60])))
    if k == 2:
        if rng.random() < 0.5:
            return ("mp3", ["-c:a", "libmp3lame", "-b:a", f"{int(rng.choice([48, 64, 96, 128]))}k"], "mp3", RATE)
        return ("mp3", ["-c:a", "libmp3lame", "-q:a", str(int(rng.integers(0, 5)))], "mp3", RATE)
    if k == 3:
        return ("aac", ["-c:a", "aac", "-b:a", f"{int(rng.choice([32, 48, 64, 96]))}k"], "adts", RATE)
    if k == 4:
        name = str(rng.choice(["wmav1", "wmav2"]))
        return (name, ["-c:a", name, "-b:a", f"{int(rng.choice([48, 64, 96, 128]))}k"], "asf", RATE)
    # libtwolame only: ffmpeg's own layer II encoder cuts the band above 8 kHz at 24 kHz below 160 kbit/s
    return ("mp2", ["-c:a", "libtwolame", "-b:a", f"{int(rng.choice([64, 96, 128, 160]))}k"], "mp2", RATE)


def random_codec(rng: np.random.Generator, out_of_family: bool, more: bool = False, extra: bool = False,
                 wide: bool = False, mended: bool = False,
                 mild: bool = False) -> tuple:
    """One codec setting drawn from the split's families; more: also the codecs added later (training
    shards from MORE_CODECS_FROM on); extra: also those of shards from EXTRA_FROM on; wide: the wide
    transform coder of shards from WIDE_TRANSFORM_FROM on; mended: as shards from MENDED_FROM on; mild: the
    full-band coders at high bitrates of shards from MILD_FROM on."""
    if mild and not out_of_family and rng.random() < MILD_SHARE:
        return _mild_codec(rng)
    if wide and not out_of_family and rng.random() < WIDE_TRANSFORM_SHARE:
        return ("transform", draw_transform(rng, True), None, RATE)
    if extra and not out_of_family and rng.random() < EXTRA_SHARE:
        return _extra_codec(rng, mended)
    if more and not out_of_family and rng.random() < MORE_CODECS_SHARE:
        return _more_codec(rng)
    if out_of_family:
        if rng.random() < 0.55:
            return _opus("audio", "on", int(rng.integers(6, 65)), int(rng.integers(0, 11)),
                         int(rng.choice([0, 0, 8000, 12000])), float(rng.choice([10, 20, 40, 60])))
        return ("vorbis", ["-c:a", "libvorbis", "-q:a", f"{rng.uniform(-1, 4):.1f}"], "ogg", RATE)
    k = rng.random()
    if k < 0.4:
        app, vbr = [("voip", "off"), ("voip", "on"), ("voip", "constrained"), ("lowdelay", "off"),
                    ("lowdelay", "on"), ("audio", "off"), ("audio", "constrained")][int(rng.integers(7))]
        return _opus(app, vbr, int(np.exp(rng.uniform(np.log(6), np.log(64)))), int(rng.integers(0, 11)),
                     int(rng.choice([0, 0, 0, 4000, 6000, 8000, 12000])), float(rng.choice([10, 20, 20, 40, 60])))
    if k < 0.55:
        if rng.random() < 0.5:
            return ("mp3", ["-c:a", "libmp3lame", "-b:a", f"{int(rng.choice([8, 16, 24, 32, 40, 48, 64]))}k"], "mp3",
                    int(rng.choice([8000, RATE])))
        return ("mp3", ["-c:a", "libmp3lame", "-q:a", str(int(rng.integers(0, 10)))], "mp3", RATE)
    if k < 0.65:
        return ("aac", ["-c:a", "aac", "-b:a", f"{int(rng.choice([12, 16, 20, 24, 32, 48, 64]))}k"], "adts", RATE)
    if k < 0.72:
        return ("speex", ["-c:a", "libspeex", "-b:a", f"{int(rng.choice([6, 8, 11, 15, 18, 24]))}k"], "ogg",
                int(rng.choice([8000, WIDEBAND])))
    if k < 0.78:
        return ("codec2", ["-c:a", "libcodec2", "-mode", str(rng.choice(["3200", "2400", "1600", "1400", "1300",
                                                                          "1200", "700C"]))], "codec2", 8000)
    simple = [("g722", ["-c:a", "g722"], "wav", WIDEBAND),
              ("g726", ["-c:a", "g726", "-b:a", f"{int(rng.choice([16, 24, 32, 40]))}k"], "wav", 8000),
              ("gsm", ["-c:a", "libgsm"], "gsm", 8000), ("mulaw", ["-c:a", "pcm_mulaw"], "wav", 8000),
              ("alaw", ["-c:a", "pcm_alaw"], "wav", 8000), ("ra144", ["-c:a", "real_144"], "rm", 8000),
              ("nellymoser", ["-c:a", "nellymoser"], "flv", WIDEBAND)]
    return simple[int(rng.integers(len(simple)))]


# best → worst: five settings per held-out ladder
LADDERS = {
    "test": [[_opus("voip", "off", k) for k in (64, 32, 16, 10, 6)],
             [("mp3", ["-c:a", "libmp3lame", "-b:a", f"{k}k"], "mp3", None) for k in (64, 40, 24, 16, 8)]],
    "ood": [[_opus("audio", "on", k) for k in (64, 32, 16, 10, 6)],
            [("vorbis", ["-c:a", "libvorbis", "-q:a", str(q)], "ogg", None) for q in (4, 2, 1, 0, -1)]],
}
CODEC_FAMILIES = ["opus-voip-off", "opus-voip-on", "opus-voip-constrained", "opus-lowdelay-off", "opus-lowdelay-on",
                  "opus-audio-off", "opus-audio-constrained", "mp3", "aac", "speex", "codec2", "g722", "g726", "gsm",
                  "mulaw", "alaw", "ra144", "nellymoser", "opus-audio-on", "vorbis",
                  "mp2", "ac3", "eac3", "wmav1", "wmav2", "adpcm_ima_wav", "adpcm_ms", "adpcm_yamaha", "adpcm_swf",
                  "gsm_ms", "dfpwm", "sbc", "g723_1", "shine", "pcm_u8", "adpcm_ima_qt", "adpcm_adx",
                  "adpcm_ima_ssi", "adpcm_argo", "roq_dpcm", "dca", "transform"]  # a shard stores the index: new families go at the end
OOD_CODEC_FAMILIES = ("opus-audio-on", "vorbis")


def align(y: np.ndarray, x: np.ndarray, max_lag: int = 3000) -> np.ndarray:
    """y shifted so that it lines up with x (codec delay), cut or zero-padded to x's length."""
    from scipy.signal import fftconvolve
    n = x.size
    c = fftconvolve(y[:n + max_lag], x[::-1])
    lags = np.arange(-n + 1, c.size - n + 1)
    keep = np.abs(lags) <= max_lag
    lag = int(lags[keep][np.argmax(np.abs(c[keep]))])
    out = np.zeros(n, np.float32)
    if lag >= 0:
        part = y[lag:lag + n]
        out[:part.size] = part
    else:
        part = y[:n + lag]
        out[-lag:-lag + part.size] = part
    return out


def run_codec(x: np.ndarray, spec: tuple) -> np.ndarray:
    """x (float at the clip rate, |x| < 1) through a real encoder and decoder (ffmpeg), encoded at the
    rate the codec setting names, decoded back at the clip rate, aligned."""
    _, args, muxer, rate = spec
    if muxer is None:
        return transform_codec(x, **args, nyquist=RATE / 2)
    with tempfile.TemporaryDirectory() as d:
        src, enc, out = os.path.join(d, "in.wav"), os.path.join(d, "enc"), os.path.join(d, "out.wav")
        write_wav(src, x, RATE)
        ff = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-threads", "1"]
        stereo = AS_STEREO[1] in args
        into = [] if stereo else ["-ac", "1"]
        back = ["-af", "pan=mono|c0=c0"] if stereo else ["-ac", "1"]
        run_tool([*ff, "-i", src, "-ar", str(rate or RATE), *into, *args, "-f", muxer, enc], 120, capture=False)
        demux = ["-f", muxer] if muxer in RAW_DEMUXERS else []
        run_tool([*ff, *demux, "-i", enc, "-ar", str(RATE), *back, "-c:a", "pcm_s16le", out], 120, capture=False)
        y = read_wav(out, RATE)
    return align(y, x)


# ---- packet loss through Opus's own concealment


@lru_cache(maxsize=None)
def _libopus():
    name = ctypes.util.find_library("opus") or "libopus.so.0"
    lib = ctypes.CDLL(name)
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_char_p,
                                      ctypes.c_int32]
    lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_float),
                                      ctypes.c_int, ctypes.c_int]
    lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
    lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    return lib


def opus_available() -> bool:
    try:
        _libopus()
        return True
    except OSError:
        return False


def opus_with_loss(x: np.ndarray, lost: np.ndarray, frame: int, kbps: int, complexity: int) -> np.ndarray:
    """x coded by libopus in packets of `frame` samples (voip, CBR), the packets where `lost` holds
    never reaching the decoder, which conceals them (its own packet-loss concealment)."""
    lib = _libopus()
    err = ctypes.c_int()
    enc = lib.opus_encoder_create(RATE, 1, 2048, ctypes.byref(err))
    if err.value:
        raise RuntimeError(f"opus_encoder_create: {err.value}")
    dec = lib.opus_decoder_create(RATE, 1, ctypes.byref(err))
    try:
        lib.opus_encoder_ctl(ctypes.c_void_p(enc), 4002, ctypes.c_int(kbps * 1000))  # bitrate
        lib.opus_encoder_ctl(ctypes.c_void_p(enc), 4010, ctypes.c_int(complexity))  # complexity
        lib.opus_encoder_ctl(ctypes.c_void_p(enc), 4006, ctypes.c_int(0))  # CBR
        packet = ctypes.create_string_buffer(4000)
        out = np.zeros(x.size, np.float32)
        pcm = np.zeros(frame, np.float32)
        fp = ctypes.POINTER(ctypes.c_float)
        for k in range(x.size // frame):
            f = np.ascontiguousarray(x[k * frame:(k + 1) * frame], np.float32)
            n = lib.opus_encode_float(enc, f.ctypes.data_as(fp), frame, packet, 4000)
            if n < 0:
                raise RuntimeError(f"opus_encode_float: {n}")
            if lost[k]:
                m = lib.opus_decode_float(dec, None, 0, pcm.ctypes.data_as(fp), frame, 0)
            else:
                m = lib.opus_decode_float(dec, packet.raw[:n], n, pcm.ctypes.data_as(fp), frame, 0)
            if m != frame:
                raise RuntimeError(f"opus_decode_float: {m}")
            out[k * frame:(k + 1) * frame] = pcm
    finally:
        lib.opus_encoder_destroy(enc)
        lib.opus_decoder_destroy(dec)
    return out


def loss_pattern(rng: np.random.Generator, count: int, rate: float, bursty: bool, max_burst: float) -> np.ndarray:
    """Lost flags of `count` packets: independent, or a two-state Gilbert model whose mean burst is
    2…max_burst packets, at the given mean rate."""
    if not bursty:
        return rng.random(count) < rate
    burst = rng.uniform(2, max_burst)
    p_bg = 1.0 / burst
    p_gb = rate * p_bg / max(1.0 - rate, 1e-6)
    lost = np.zeros(count, bool)
    bad = rng.random() < rate
    for i in range(count):
        lost[i] = bad
        bad = (rng.random() >= p_bg) if bad else (rng.random() < p_gb)
    return lost
