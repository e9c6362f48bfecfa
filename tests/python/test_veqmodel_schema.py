"""The writer's schema against the fixture files that the C++ reader's round-trip test decodes
(tests/cpp/veqmodel: every file's dump, from fields() by name, must equal the writer's): every
field of every record reachable from a network variant or a metadata kind must hold a value in
some fixture, so a field added to a record is decoded, named and compared there too."""

import dataclasses
import typing

from veqtools import fixtures
from veqtools import veqmodel as w


def record_types(tp, seen):
    """The dataclasses a value of type `tp` can hold, itself included."""
    origin = typing.get_origin(tp)
    if origin is typing.Annotated:
        return record_types(typing.get_args(tp)[0], seen)
    if origin in (typing.Union, list, tuple):
        for arg in typing.get_args(tp):
            record_types(arg, seen)
        return seen
    if dataclasses.is_dataclass(tp) and tp not in seen:
        seen.add(tp)
        for tp_field in typing.get_type_hints(tp, include_extras=True).values():
            record_types(tp_field, seen)
    return seen


def present_fields(value, out):
    """(record type, field name) of every field that holds a value (not None, not all-empty slots);
    a slot list's count is always written."""
    if isinstance(value, list):
        for v in value:
            present_fields(v, out)
    elif dataclasses.is_dataclass(value) and not isinstance(value, (w.Strided, w.RawTensor)):
        hints = typing.get_type_hints(type(value), include_extras=True)
        for f in dataclasses.fields(value):
            v = getattr(value, f.name)
            tp = hints[f.name]
            count = typing.get_origin(tp) is typing.Annotated and typing.get_args(tp)[1] is w.Count
            if count or v is not None and not (isinstance(v, list) and all(x is None for x in v)):
                out.add((type(value), f.name))
            present_fields(v, out)
    return out


def test_schema_walk_finds_nested_and_inherited_records():
    # Guards the walk below: slot lists, optionals and base-class fields are followed.
    found = record_types(w.Dfn3, set())
    assert {w.DeepFilterNet3Config, w.Dfn3EncoderParams, w.PackedSqueezedGruParams, w.GruLayerParams,
            w.LsnrRange, w.DfnVadHeadConfig, w.Conv2dNormActParams, w.BatchNorm2dParams} <= found
    assert "erb_conv0" in {f.name for f in dataclasses.fields(w.Dfn3EncoderParams)}


def test_fixtures_give_every_field_of_every_record_a_value():
    records = set()
    for kind in list(w.NETWORK_VARIANTS.values()) + list(w.METADATA_KINDS.values()):
        record_types(kind, records)
    wanted = {(r, f.name) for r in records for f in dataclasses.fields(r)}
    present = set()
    for _, section, _ in fixtures.sections():
        present_fields(section, present)
    missing = sorted(f"{r.__name__}.{name}" for r, name in wanted - present)
    assert not missing, f"fields no fixture sets (add them to veqtools/fixtures.py): {missing}"


def engine_network_rows():
    """(name, runner kinds) of each row of the engine's one network table, in order; a row without
    a network runs as enhancement."""
    import pathlib
    import re

    header = pathlib.Path(__file__).resolve().parents[2] / "src" / "veqmodel" / "network_list.h"
    text = header.read_text()
    body = text[text.index("#define VEQMODEL_NETWORKS"):].split("\n\n", 1)[0].split("\n", 1)[1]
    body = body.replace("\\\n", " ")
    rows = []
    for kind, args in re.findall(r"\b(NET|NONE)\(([^()]*)\)", body):
        fields = [a.strip() for a in args.split(",")]
        runs = {r.strip() for r in fields[4].split("|")} if kind == "NET" else {"kEnhancement"}
        rows.append((fields[0], runs))
    return rows


def test_network_variants_are_numbered_as_the_engines_network_list():
    """The engine's list of networks (src/veqmodel/network_list.h) numbers the variants by row; the
    writer's INDEX must give each the same number, or its files decode as another network."""
    rows = [name for name, _ in engine_network_rows()]
    assert rows[:2] == ["AudioInsightCrnn", "Passthrough"]
    by_index = {cls.INDEX: cls.__name__ for cls in w.NETWORK_VARIANTS.values()}
    assert by_index == dict(enumerate(rows))


# The runner column of the engine's table per model kind of the writer.
RUNS_OF_KIND = {"enhancement": "kEnhancement", "fixed_rate_enhancement": "kEnhancement", "tse_enhancement": "kTse",
                "vad": "kVad", "analysis": "kAnalysis", "enrollment": "kEnrollment"}


def test_every_variant_has_a_default_kind_the_engine_runs_and_a_random_builder():
    """A file the writer makes by default (veqtools.veqmodel, the fixtures) must be one the engine
    builds a runner for: each variant's default kind is one its table row lists."""
    runs = {name: r for name, r in engine_network_rows()}
    assert set(w.NETWORK_DEFAULT_KIND) == set(w.NETWORK_VARIANTS)
    assert set(RUNS_OF_KIND) == set(w.METADATA_KINDS)
    for variant, cls in w.NETWORK_VARIANTS.items():
        kind = w.NETWORK_DEFAULT_KIND[variant]
        assert RUNS_OF_KIND[kind] in runs[cls.__name__], (variant, kind, runs[cls.__name__])
        assert type(w.random_network(variant, 0)) is cls
