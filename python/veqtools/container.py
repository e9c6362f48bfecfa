"""Container framing: the header, the checksummed body and the aligned weight region around an
encoded section; knobs for unusual but valid framings, or deliberately broken ones."""

from __future__ import annotations

import contextlib
import os
import struct
import tempfile
from dataclasses import dataclass
from typing import Optional

from .encoder import crc32, encode_section_versioned, varint
from .schema import MAGIC, ModelSection


@dataclass
class ContainerOptions:
    """Framing knobs. Forms are varint byte lengths (1, 3, 5, 9); None is the shortest form."""

    format_version: Optional[int] = None  # None: the version the records need (7, or 8 with narrow tensors)
    version_form: Optional[int] = None
    body_length_form: Optional[int] = None
    body_crc_form: Optional[int] = None
    header_crc_form: Optional[int] = None
    extra_header: bytes = b""  # bytes after header_crc inside the header, covered by no checksum
    padding_byte: int = 0
    section_suffix: bytes = b""  # appended to the section bytes (counted in section_length)


def frame_container(section: bytes, weights: bytes, opts: Optional[ContainerOptions] = None,
                    format_version: int = 7) -> bytes:
    """Wraps section bytes and a weight region into a complete file; the options' version, when
    set, overrides format_version (the one the records were encoded for)."""
    opts = opts or ContainerOptions()
    section = section + opts.section_suffix
    s = len(section)
    version = varint(opts.format_version if opts.format_version is not None else format_version, opts.version_form)
    # H depends on the varint lengths of the body length and both checksums, and the body (its
    # padding) on H: try every header length those lengths allow and keep the consistent one.
    candidates = sorted({5 + len(version) + lb + lc + lh + len(opts.extra_header)
                         for lb in (1, 3, 5, 9) for lc in (1, 3, 5) for lh in (1, 3, 5)})
    for h in candidates:
        p = (64 - ((h + s + 6) % 64)) % 64
        body = struct.pack("<I", s) + section + bytes([opts.padding_byte]) * p + weights
        covered = MAGIC + version + varint(len(body), opts.body_length_form) + varint(crc32(body), opts.body_crc_form)
        header_crc = crc32(covered)
        header = covered + varint(header_crc, opts.header_crc_form) + opts.extra_header
        if len(header) == h:
            return struct.pack("<H", h) + header + body
    raise ValueError("no consistent header length for these container options")


def encode_model(section: ModelSection, opts: Optional[ContainerOptions] = None, tensor_align: int = 64) -> bytes:
    sec, weights, _, version = encode_section_versioned(section, tensor_align)
    return frame_container(sec, weights, opts, version)


def write_model(path: str, section: ModelSection, opts: Optional[ContainerOptions] = None,
                dump_path: Optional[str] = None) -> None:
    """Writes the model file; with dump_path, also the canonical dump of what a reader must decode.

    The file is written under a new name in the same folder and renamed over `path`: a process that has
    the old file loaded keeps its mapping, which rewriting the file in place would break.
    """
    sec, weights, dump, version = encode_section_versioned(section)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(frame_container(sec, weights, opts, version))
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp)
        raise
    if dump_path:
        with open(dump_path, "w") as f:
            f.write("\n".join(dump) + "\n")

