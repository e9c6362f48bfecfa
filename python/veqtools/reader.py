"""Reader of `.veqmodel` files into the schema's records (veqtools.schema): the inverse of the
writer (veqtools.encoder, veqtools.container), used by the tools that rewrite a model (the
converter to narrower weights). Checks the framing and both checksums; float32 tensors come back
as NumPy arrays (a strided record as `Strided` over its byte range), narrow ones as `Narrow` with
the values they hold, so that writing the records again gives the same file byte for byte."""

from __future__ import annotations

import dataclasses
import enum
import struct
import typing
from typing import Annotated, Any, Tuple, Union

import numpy as np

from .encoder import Q8_BLOCK, Q8_COLUMNS, Q8_TILE_BYTES, crc32
from .schema import (FORMAT_VERSION, MAGIC, METADATA_KINDS, NARROW_FORMAT_VERSION, NETWORK_VARIANTS, Count,
                     ElementType, Fixed, ModelSection, Narrow, Slots, Strided)


class ModelFileError(ValueError):
    """A file that is not a well-formed model container."""


class _Reader:
    def __init__(self, data: bytes, weights: memoryview, typed: bool):
        self.data = data
        self.at = 0
        self.weights = weights
        self.typed = typed

    def take(self, n: int) -> bytes:
        if self.at + n > len(self.data):
            raise ModelFileError("section truncated")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def varint(self) -> int:
        first = self.take(1)[0]
        if first <= 250:
            return first
        fmt = {251: "<H", 252: "<I", 253: "<Q"}.get(first)
        if fmt is None:
            raise ModelFileError(f"bad integer marker {first}")
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def tensor(self) -> Any:
        etype = ElementType(self.varint()) if self.typed else ElementType.F32
        start, end, ndim = self.varint(), self.varint(), self.varint()
        shape = tuple(self.varint() for _ in range(4))
        strides = tuple(self.varint() for _ in range(4))
        if not (start <= end <= len(self.weights)) or not 1 <= ndim <= 4:
            raise ModelFileError(f"bad tensor record {start}..{end} of {ndim} dimensions")
        raw = bytes(self.weights[start:end])
        used = shape[4 - ndim:]
        if etype != ElementType.F32:
            return Narrow(_narrow_values(etype, raw, used), etype)
        flat = np.frombuffer(raw, dtype="<f4").astype(np.float32)
        row_major = _row_major(used)
        if strides[4 - ndim:] == row_major and flat.size == int(np.prod(used)):
            return flat.reshape(used)
        return Strided(flat, shape=used, strides=strides[4 - ndim:])

    def value(self, tp: Any) -> Any:
        origin = typing.get_origin(tp)
        if origin is Annotated:
            base, tag = typing.get_args(tp)[:2]
            if tag in ("u64", "u32"):
                return self.varint()
            if tag == "f32":
                return struct.unpack("<f", self.take(4))[0]
            if tag == "tensor":
                return self.tensor()
            if isinstance(tag, (Fixed, Slots)):
                (elem,) = typing.get_args(base)
                values = [self.value(elem) for _ in range(tag.n)]
                if isinstance(tag, Slots):
                    while values and values[-1] is None:
                        values.pop()
                return values
            raise TypeError(f"unknown annotation {tag!r}")
        if origin is Union:
            (inner,) = [a for a in typing.get_args(tp) if a is not type(None)]
            flag = self.take(1)[0]
            if flag > 1:
                raise ModelFileError(f"bad option tag {flag}")
            return self.value(inner) if flag else None
        if tp is bool:
            return bool(self.take(1)[0])
        if tp is str:
            return self.take(self.varint()).decode("utf-8")
        if origin is tuple:
            return (self.varint(), self.varint())
        if isinstance(tp, type) and issubclass(tp, enum.IntEnum):
            v = self.varint()
            try:
                return tp(v)
            except ValueError:
                return v  # a value past the known ones is kept as written
        if dataclasses.is_dataclass(tp):
            return self.record(tp)
        raise TypeError(f"cannot decode type {tp!r}")

    def record(self, cls: Any) -> Any:
        hints = typing.get_type_hints(cls, include_extras=True)
        kwargs = {}
        for f in dataclasses.fields(cls):
            tp = hints[f.name]
            if typing.get_origin(tp) is Annotated and typing.get_args(tp)[1] is Count:
                kwargs[f.name] = self.varint()
            else:
                kwargs[f.name] = self.value(tp)
        return cls(**kwargs)

    def variant(self, classes: Any) -> Any:
        index = self.varint()
        by_index = {c.INDEX: c for c in classes}
        if index not in by_index:
            raise ModelFileError(f"unknown variant {index}")
        return self.record(by_index[index])


def _row_major(shape: Tuple[int, ...]) -> Tuple[int, ...]:
    out = [1] * len(shape)
    for i in range(len(shape) - 2, -1, -1):
        out[i] = out[i + 1] * int(shape[i + 1])
    return tuple(out)


def _q8_matrix(raw: bytes, k: int, n: int) -> np.ndarray:
    kb, ng = -(-k // Q8_BLOCK), -(-n // Q8_COLUMNS)
    tiles = np.frombuffer(raw, dtype=np.uint8).reshape(ng, kb, Q8_TILE_BYTES)
    q = tiles[:, :, :Q8_BLOCK * Q8_COLUMNS].view(np.int8).reshape(ng, kb, Q8_BLOCK // 4, Q8_COLUMNS, 4)
    scale = np.ascontiguousarray(tiles[:, :, Q8_BLOCK * Q8_COLUMNS:]).view("<f4").reshape(ng, kb, Q8_COLUMNS)
    w = q.astype(np.float32) * scale[:, :, None, :, None]
    # [g, b, quad, column, j] -> [b, quad, j, g, column] = [K, N]
    return w.transpose(1, 2, 4, 0, 3).reshape(kb * Q8_BLOCK, ng * Q8_COLUMNS)[:k, :n]


def _narrow_values(etype: ElementType, raw: bytes, shape: Tuple[int, ...]) -> np.ndarray:
    if etype == ElementType.BF16:
        return (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32).reshape(shape)
    k, n = shape[-2], shape[-1]
    groups = shape[0] if len(shape) == 3 else 1
    one = len(raw) // max(groups, 1)
    mats = [_q8_matrix(raw[g * one:(g + 1) * one], k, n) for g in range(groups)]
    return np.stack(mats) if len(shape) == 3 else mats[0]


def read_model_bytes(data: bytes) -> Tuple[ModelSection, int]:
    """The records of a model file and its container version."""
    if len(data) < 2:
        raise ModelFileError("file too short")
    h = struct.unpack("<H", data[:2])[0]
    header = data[2:2 + h]
    if len(header) != h or header[:5] != MAGIC:
        raise ModelFileError("not a model container (bad magic)")
    r = _Reader(header, memoryview(b""), False)
    r.at = 5
    version, body_length, body_crc = r.varint(), r.varint(), r.varint()
    if version not in (FORMAT_VERSION, NARROW_FORMAT_VERSION):
        raise ModelFileError(f"unsupported container version {version}")
    body = data[2 + h:]
    if len(body) != body_length or crc32(body) != body_crc:
        raise ModelFileError("body length or checksum mismatch")
    s = struct.unpack("<I", body[:4])[0]
    padding = (64 - ((h + s + 6) % 64)) % 64
    weights = memoryview(body)[4 + s + padding:]
    rd = _Reader(body[4:4 + s], weights, version == NARROW_FORMAT_VERSION)
    section_id = rd.value(str)
    sizes = [rd.varint() for _ in range(3)]
    network = rd.variant(NETWORK_VARIANTS.values())
    metadata = rd.variant(METADATA_KINDS.values())
    if rd.at != s:
        raise ModelFileError("trailing bytes in the model section")
    return ModelSection(id=section_id, network=network, metadata=metadata, bump_arena_size=sizes[0],
                        stack_arena_size=sizes[1], heap_arena_size=sizes[2]), version


def read_model(path: str) -> Tuple[ModelSection, int]:
    with open(path, "rb") as f:
        return read_model_bytes(f.read())
