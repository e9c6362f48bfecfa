"""Encoding of the model section: records field by field, tensors into the weight region, and the
canonical dump (one `path = value` line per leaf) that the C++ reader's tests compare against."""

from __future__ import annotations

import dataclasses
import enum
import struct
import typing
import zlib
from typing import Annotated, Any, List, Optional, Tuple, Union

import numpy as np

from .schema import (FORMAT_VERSION, NARROW_FORMAT_VERSION, U64, Count, ElementType, Fixed, ModelSection, Narrow,
                     RawTensor, Slots, Strided, TensorValue)


# ---------------------------------------------------------------------------------------------
# Primitive encoding


def varint(value: int, form: Optional[int] = None) -> bytes:
    """The variable-length integer; form (1, 3, 5 or 9 bytes) forces a longer than minimal form."""
    if value < 0:
        raise ValueError("varint of a negative value")
    if form is None:
        form = 1 if value <= 250 else 3 if value <= 0xFFFF else 5 if value <= 0xFFFFFFFF else 9
    if form == 1:
        if value > 250:
            raise ValueError(f"{value} does not fit the 1-byte varint form")
        return bytes([value])
    marker, fmt = {3: (251, "<H"), 5: (252, "<I"), 9: (253, "<Q")}[form]
    return bytes([marker]) + struct.pack(fmt, value)


def f32_bytes(value: float) -> bytes:
    return struct.pack("<f", value)


def f32_bits(value: float) -> int:
    return struct.unpack("<I", struct.pack("<f", value))[0]


def crc32(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


# ---------------------------------------------------------------------------------------------
# Narrow weight layouts
#
# bf16: the upper 16 bits of each float32 rounded to nearest, ties to even (NaN kept a quiet NaN),
# little-endian, row-major in the tensor's own shape.
#
# 8-bit blocks (Q8), per [K, N] matrix (K the reduction dimension, the matrix's rows; N the
# outputs): the N columns in groups of 16 and K in blocks of 32, both padded with zeros; each
# (group g, block b) is a 576-byte tile, tiles g-major (g, then b): 512 int8 values, 8 quads of 4 k
# by 16 columns (byte 64q + 4r + j holds W[32b + 4q + j, 16g + r]), then the 16 columns' float32
# scales. A block's scale is its largest magnitude / 127 and its values W / scale rounded to nearest
# (ties to even) in [-127, 127]; an all-zero block has scale 0. [G, K, N] is G such matrices in a row.

Q8_BLOCK = 32
Q8_COLUMNS = 16
Q8_TILE_BYTES = Q8_BLOCK * Q8_COLUMNS + 4 * Q8_COLUMNS


def bf16_bits(values: np.ndarray) -> np.ndarray:
    """The bf16 bit patterns (uint16) of float32 values, rounded to nearest, ties to even."""
    bits = np.ascontiguousarray(values, dtype="<f4").view("<u4").astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
    nan = np.isnan(np.asarray(values, dtype=np.float32))
    return np.where(nan, (bits >> 16).astype(np.uint16) | 0x40, rounded)


def bf16_values(values: np.ndarray) -> np.ndarray:
    """float32 values as a bf16 file holds them."""
    return (bf16_bits(values).astype(np.uint32) << 16).view(np.float32)


def _q8_blocks(w: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """int8 values [Kp, Np] and float32 scales [Kb, Np] of a float [K, N] matrix, zero-padded."""
    k, n = w.shape
    kb, ng = -(-k // Q8_BLOCK), -(-n // Q8_COLUMNS)
    padded = np.zeros((kb * Q8_BLOCK, ng * Q8_COLUMNS), dtype=np.float32)
    padded[:k, :n] = w
    blocks = padded.reshape(kb, Q8_BLOCK, ng * Q8_COLUMNS)
    scale = (np.abs(blocks).max(axis=1) / np.float32(127)).astype(np.float32)  # [Kb, Np]
    safe = np.where(scale > 0, scale, np.float32(1))
    q = np.clip(np.rint(blocks / safe[:, None, :]), -127, 127).astype(np.int8)
    return q.reshape(kb * Q8_BLOCK, ng * Q8_COLUMNS), scale


def q8_matrix_bytes(w: np.ndarray) -> bytes:
    """The tiles of one float [K, N] matrix."""
    q, scale = _q8_blocks(np.asarray(w, dtype=np.float32))
    kb, np_ = scale.shape
    ng = np_ // Q8_COLUMNS
    # q [Kp, Np] -> [g, b, quad, column, j]
    tiles_q = q.reshape(kb, Q8_BLOCK // 4, 4, ng, Q8_COLUMNS).transpose(3, 0, 1, 4, 2).reshape(ng, kb, -1)
    tiles_s = scale.reshape(kb, ng, Q8_COLUMNS).transpose(1, 0, 2).astype("<f4").view(np.int8).reshape(ng, kb, -1)
    return np.concatenate([tiles_q, tiles_s], axis=2).tobytes()


def q8_values(w: np.ndarray) -> np.ndarray:
    """float32 values of a [.., K, N] tensor as its 8-bit blocks hold them (scale x int8)."""
    w = np.asarray(w, dtype=np.float32)
    if w.ndim == 3:
        return np.stack([q8_values(m) for m in w])
    q, scale = _q8_blocks(w)
    k, n = w.shape
    return (q.astype(np.float32).reshape(scale.shape[0], Q8_BLOCK, -1) * scale[:, None, :]).reshape(q.shape)[:k, :n]


def narrow_values(t: Narrow) -> np.ndarray:
    """The float32 values that a reader of the narrow tensor computes with."""
    return bf16_values(t.data) if t.element_type == ElementType.BF16 else q8_values(t.data)


def narrow_bytes(t: Narrow) -> bytes:
    w = np.asarray(t.data, dtype=np.float32)
    if w.ndim not in (2, 3):
        raise ValueError(f"narrow tensors are [K, N] or [G, K, N] matrices, got shape {w.shape}")
    if t.element_type == ElementType.BF16:
        if w.size % 2:
            raise ValueError(f"a bf16 tensor needs an even element count (4-byte records), got shape {w.shape}")
        return bf16_bits(w).astype("<u2").tobytes()
    if t.element_type == ElementType.Q8:
        return b"".join(q8_matrix_bytes(m) for m in (w if w.ndim == 3 else [w]))
    raise ValueError(f"not a narrow element type: {t.element_type!r}")


# ---------------------------------------------------------------------------------------------
# Record encoding


class _NeedsTypedRecords(Exception):
    """A narrow tensor met while writing untyped (version 7) records."""


class _Encoder:
    """Serialises records into section bytes and a weight region, and records a canonical dump
    (one `path = value` line per leaf) that the reader's tests compare against."""

    def __init__(self, tensor_align: int, typed: bool = False):
        self.typed = typed  # version 8: each tensor record starts with its element type
        self.section = bytearray()
        self.weights = bytearray()
        self.tensor_align = tensor_align
        self.dump: List[str] = []

    def leaf(self, path: str, text: str) -> None:
        self.dump.append(f"{path} = {text}")

    def tensor(self, path: str, value: TensorValue) -> None:
        if isinstance(value, Narrow):
            self.narrow_tensor(path, value)
            return
        if self.typed and not isinstance(value, RawTensor):
            self.section += varint(ElementType.F32)
        if isinstance(value, RawTensor):
            rec = (value.start, value.end, value.ndim, tuple(value.shape), tuple(value.strides))
            self.section += b"".join(varint(v) for v in rec[:3])
            self.section += b"".join(varint(v) for v in rec[3] + rec[4])
            self.leaf(path, "raw")
            return
        if isinstance(value, Strided):
            flat = np.ascontiguousarray(value.data, dtype="<f4").reshape(-1)
            used_shape, used_strides = tuple(value.shape), tuple(value.strides)
        else:
            arr = np.ascontiguousarray(value, dtype="<f4")
            if not 1 <= arr.ndim <= 4:
                raise ValueError(f"{path}: tensors have 1 to 4 dimensions, got {arr.ndim}")
            flat = arr.reshape(-1)
            used_shape = arr.shape
            used_strides = tuple(s // 4 for s in arr.strides) if arr.size else _row_major(arr.shape)
        ndim = len(used_shape)
        if not 1 <= ndim <= 4 or len(used_strides) != ndim:
            raise ValueError(f"{path}: bad tensor layout {used_shape} / {used_strides}")
        shape = (1,) * (4 - ndim) + tuple(int(s) for s in used_shape)
        strides = _row_major(shape)[: 4 - ndim] + tuple(int(s) for s in used_strides)
        pad = (-len(self.weights)) % self.tensor_align
        self.weights += bytes(pad)
        start = len(self.weights)
        raw = flat.tobytes()
        self.weights += raw
        end = len(self.weights)
        for v in (start, end, ndim) + shape + strides:
            self.section += varint(v)
        self.leaf(
            path,
            "tensor off=%d len=%d ndim=%d shape=%s strides=%s crc=%08x"
            % (start, len(flat), ndim, ",".join(map(str, shape)), ",".join(map(str, strides)), crc32(raw)),
        )

    def narrow_tensor(self, path: str, value: Narrow) -> None:
        if not self.typed:
            raise _NeedsTypedRecords
        raw = narrow_bytes(value)
        shape4 = (1,) * (4 - value.data.ndim) + tuple(int(s) for s in value.data.shape)
        strides = _row_major(shape4)
        self.weights += bytes((-len(self.weights)) % self.tensor_align)
        start = len(self.weights)
        self.weights += raw
        for v in (int(value.element_type), start, len(self.weights), value.data.ndim) + shape4 + strides:
            self.section += varint(v)
        self.leaf(path, "tensor type=%d off=%d len=%d ndim=%d shape=%s strides=%s crc=%08x"
                  % (value.element_type, start, len(raw) // 4, value.data.ndim, ",".join(map(str, shape4)),
                     ",".join(map(str, strides)), crc32(raw)))

    def value(self, path: str, tp: Any, value: Any) -> None:
        origin = typing.get_origin(tp)
        if origin is Annotated:
            base, *extras = typing.get_args(tp)
            tag = extras[0]
            if tag == "u64":
                self.section += varint(int(value))
                self.leaf(path, str(int(value)))
            elif tag == "u32":
                if not 0 <= int(value) <= 0xFFFFFFFF:
                    raise ValueError(f"{path}: {value} does not fit u32")
                self.section += varint(int(value))
                self.leaf(path, str(int(value)))
            elif tag == "f32":
                self.section += f32_bytes(float(value))
                self.leaf(path, "f32:%08x" % f32_bits(float(value)))
            elif tag == "tensor":
                self.tensor(path, value)
            elif isinstance(tag, Fixed):
                (elem,) = typing.get_args(base)
                if len(value) != tag.n:
                    raise ValueError(f"{path}: expected {tag.n} values, got {len(value)}")
                for i, v in enumerate(value):
                    self.value(f"{path}[{i}]", elem, v)
            elif isinstance(tag, Slots):
                (elem,) = typing.get_args(base)
                entries = list(value or [])
                if len(entries) > tag.n:
                    raise ValueError(f"{path}: at most {tag.n} slots, got {len(entries)}")
                entries += [None] * (tag.n - len(entries))
                for i, v in enumerate(entries):
                    self.value(f"{path}[{i}]", elem, v)
            else:
                raise TypeError(f"{path}: unknown annotation {tag!r}")
            return
        if origin is Union:  # Optional[T]
            (inner,) = [a for a in typing.get_args(tp) if a is not type(None)]
            if value is None:
                self.section += b"\x00"
                self.leaf(path, "none")
            else:
                self.section += b"\x01"
                self.value(path, inner, value)
            return
        if tp is bool:
            self.section += b"\x01" if value else b"\x00"
            self.leaf(path, "1" if value else "0")
            return
        if tp is str:
            raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
            self.section += varint(len(raw)) + raw
            self.leaf(path, raw.hex())
            return
        if origin is tuple:  # Pair
            a, b = value
            self.section += varint(int(a)) + varint(int(b))
            self.leaf(path, f"({int(a)}, {int(b)})")
            return
        if isinstance(tp, type) and issubclass(tp, enum.IntEnum):
            self.section += varint(int(value))
            self.leaf(path, str(int(value)))
            return
        if dataclasses.is_dataclass(tp):
            self.record(path, value)
            return
        raise TypeError(f"{path}: cannot encode type {tp!r}")

    def record(self, path: str, rec: Any) -> None:
        hints = typing.get_type_hints(type(rec), include_extras=True)
        fields = dataclasses.fields(rec)
        for i, f in enumerate(fields):
            tp = hints[f.name]
            v = getattr(rec, f.name)
            sub = f"{path}.{f.name}" if path else f.name
            if typing.get_origin(tp) is Annotated and typing.get_args(tp)[1] is Count:
                if v is None:
                    slots = getattr(rec, self._next_slots(fields[i + 1:], hints)) or []
                    v = sum(1 for s in slots if s is not None)
                self.section += varint(int(v))
                self.leaf(sub, str(int(v)))
                continue
            self.value(sub, tp, v)

    @staticmethod
    def _next_slots(fields: Any, hints: Any) -> str:
        for f in fields:
            tp = hints[f.name]
            if typing.get_origin(tp) is Annotated and isinstance(typing.get_args(tp)[1], Slots):
                return f.name
        raise TypeError("a count field without a slot list after it")

    def section_record(self, s: ModelSection) -> None:
        self.value("id", str, s.id)
        for name in ("bump_arena_size", "stack_arena_size", "heap_arena_size"):
            self.value(name, U64, getattr(s, name))
        self.enum_variant("network", s.network)
        self.enum_variant("metadata", s.metadata)

    def enum_variant(self, path: str, v: Any) -> None:
        self.section += varint(type(v).INDEX)
        self.leaf(f"{path}.variant", str(type(v).INDEX))
        self.record(path, v)


def _row_major(shape: Tuple[int, ...]) -> Tuple[int, ...]:
    out = [1] * len(shape)
    for i in range(len(shape) - 2, -1, -1):
        out[i] = out[i + 1] * int(shape[i + 1])
    return tuple(out)


def encode_section(section: ModelSection, tensor_align: int = 64) -> Tuple[bytes, bytes, List[str]]:
    """The section bytes, the weight region and the canonical dump of the decoded values."""
    sec, weights, dump, _ = encode_section_versioned(section, tensor_align)
    return sec, weights, dump


def encode_section_versioned(section: ModelSection, tensor_align: int = 64) -> Tuple[bytes, bytes, List[str], int]:
    """As encode_section, with the container version the records need: 7 when every tensor is
    float32 (records exactly as before narrow types), else 8 (typed records)."""
    try:
        enc = _Encoder(tensor_align)
        enc.section_record(section)
        version = FORMAT_VERSION
    except _NeedsTypedRecords:
        enc = _Encoder(tensor_align, typed=True)
        enc.section_record(section)
        version = NARROW_FORMAT_VERSION
    return bytes(enc.section), bytes(enc.weights), enc.dump, version
