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

from .schema import U64, Count, Fixed, ModelSection, RawTensor, Slots, Strided, TensorValue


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
# Record encoding


class _Encoder:
    """Serialises records into section bytes and a weight region, and records a canonical dump
    (one `path = value` line per leaf) that the reader's tests compare against."""

    def __init__(self, tensor_align: int):
        self.section = bytearray()
        self.weights = bytearray()
        self.tensor_align = tensor_align
        self.dump: List[str] = []

    def leaf(self, path: str, text: str) -> None:
        self.dump.append(f"{path} = {text}")

    def tensor(self, path: str, value: TensorValue) -> None:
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
    enc = _Encoder(tensor_align)
    enc.section_record(section)
    return bytes(enc.section), bytes(enc.weights), enc.dump
