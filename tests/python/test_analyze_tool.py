"""The analyze tool (veq-analyze, python/veq_cli/analyze.py) as a user runs it: windows, output formats, channels, errors."""

import csv
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import veq_models
import veq_sdk
from conftest import child_env, tool_command
from veq_cli import analyze
from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model

sf = pytest.importorskip("soundfile")

TOOL = tool_command("analyze")

RATE = 16000
FIELDS = analyze.SCORES


def run_tool(*args):
    return subprocess.run([*TOOL, *map(str, args)], capture_output=True, text=True, timeout=120, env=child_env())


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("analyze_models")
    metadata = example_metadata("analysis", example_stft(RATE, 512, 160))
    metadata.max_frames = 5 * RATE // 160
    crnn = d / "crnn.veqmodel"
    write_model(str(crnn), ModelSection(id="analysis-tool-16khz", network=random_network("audio_insight_crnn", 4),
                                        metadata=metadata, stack_arena_size=8 << 20, heap_arena_size=8 << 20))
    vad = d / "vad.veqmodel"
    write_model(str(vad), ModelSection(id="vad-tool", network=random_network("dfn_vad", 3),
                                       metadata=example_metadata("vad", example_stft(RATE, 320, 160))))
    (d / "empty.veqmodel").write_bytes(b"")
    return {"crnn": crnn, "vad": vad, "empty": d / "empty.veqmodel"}


def signal(frames, channels, seed=0):
    """Noise whose level changes over time, different on every channel, so windows differ."""
    rng = np.random.default_rng(seed)
    ramp = np.linspace(0.01, 0.5, frames)[:, None]
    return (rng.standard_normal((frames, channels)) * ramp * (1 + np.arange(channels))).astype(np.float32) * 0.3


def expected(model_path, mono, step):
    """FileAnalyzer's own scores for the given starts, one call per window."""
    fa = veq_sdk.FileAnalyzer(veq_sdk.Model.from_file(str(model_path)))
    starts = analyze.window_starts(mono.size, 5 * RATE, step)
    return [[getattr(fa.analyze(np.ascontiguousarray(mono[s:s + 5 * RATE]), RATE)[0], f) for f in FIELDS]
            for s in starts], starts


@pytest.mark.parametrize("frames, window, step, starts", [
    (0, 80, 80, [0]), (50, 80, 80, [0]), (80, 80, 80, [0]), (160, 80, 80, [0, 80]),
    (200, 80, 80, [0, 80, 120]), (200, 80, 40, [0, 40, 80, 120]), (201, 80, 40, [0, 40, 80, 120, 121]),
])
def test_window_starts_cover_every_sample(frames, window, step, starts):
    assert analyze.window_starts(frames, window, step) == starts


@pytest.mark.parametrize("seconds, channels, args, channel", [
    (13.5, 1, [], None),  # two regular windows and one ending at the file's end
    (12.0, 2, ["--step", "2.5"], None),  # overlapping windows over the average of the channels
    (3.0, 3, ["--channel", "3"], 2),  # shorter than one window: padded
    (61.0, 1, ["--step", "1"], None),  # more windows than one call takes
])
def test_formats_agree_with_the_file_analyzer(tmp_path, models, seconds, channels, args, channel):
    path = tmp_path / "in.flac"
    data = signal(int(seconds * RATE), channels)
    sf.write(str(path), data, RATE, subtype="PCM_24")
    read = sf.read(str(path), dtype="float32", always_2d=True)[0]
    mono = read[:, channel] if channel is not None else read.mean(axis=1, dtype=np.float32)
    step = int(float(args[args.index("--step") + 1]) * RATE) if "--step" in args else 5 * RATE
    want, starts = expected(models["crnn"], mono, step)

    table = run_tool(path, "--model", models["crnn"], *args)
    assert table.returncode == 0 and table.stderr == "", table.stderr
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["start", "end"] + analyze.HEADINGS
    assert len(lines) == 1 + len(starts)

    as_csv = run_tool(path, "--model", models["crnn"], "--csv", *args)
    rows = list(csv.DictReader(io.StringIO(as_csv.stdout)))
    as_json = json.loads(run_tool(path, "--model", models["crnn"], "--json", "-q", *args).stdout)
    assert as_json["model"] == "analysis-tool-16khz" and as_json["window_seconds"] == 5.0
    assert len(rows) == len(as_json["windows"]) == len(starts)
    for row, obj, line, scores, start in zip(rows, as_json["windows"], lines[1:], want, starts):
        np.testing.assert_allclose([float(row[f]) for f in FIELDS], scores, rtol=1e-5)
        assert [obj[f] for f in FIELDS] == pytest.approx(scores, abs=1e-7)
        assert [float(v) for v in line.split()[2:]] == pytest.approx(scores, abs=6e-4)
        assert obj["start"] == pytest.approx(start / RATE)
        assert obj["end"] == pytest.approx(min(start + 5 * RATE, mono.size) / RATE)
    assert as_json["windows"][-1]["end"] == pytest.approx(mono.size / RATE)  # the end is scored


def test_analyze_file_reports_progress_and_reads_other_rates(tmp_path, models):
    path = tmp_path / "in.wav"
    sf.write(str(path), signal(48000 * 21, 1), 48000)
    seen = []
    model = veq_sdk.Model.from_file(str(models["crnn"]))
    rows = analyze.analyze_file(model, str(path), 1.0, progress=lambda done, total: seen.append((done, total)))
    assert len(rows) == 17 and seen[-1] == (17, 17) and len(seen) > 1
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    assert all(np.isfinite(r[f]) for r in rows for f in FIELDS)


def test_plot_draws_windows_as_spans_and_says_what_is_better(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    rows = [{"start": s, "end": s + 5.0, **{f: 0.1 * (k + 1) for k, f in enumerate(FIELDS)}} for s in (0.0, 2.5, 6.0)]
    times = np.linspace(0.0, 11.0, 50)
    fig = analyze.score_figure(rows, times, -0.5 * np.ones(50), 0.5 * np.ones(50), "x.wav")
    top, bottom = fig.axes
    assert "lower is better" in top.get_ylabel() and "full scale" in bottom.get_ylabel()
    spans = [c for c in top.collections if c.get_label() in analyze.HEADINGS or "loudness" in c.get_label()]
    assert len(spans) == len(FIELDS)
    for span in spans:
        assert [(seg[0][0], seg[1][0]) for seg in span.get_segments()] == [(0.0, 5.0), (2.5, 7.5), (6.0, 11.0)]
    assert "level" in next(s.get_label() for s in spans if "loudness" in s.get_label())


def test_plot_is_written(tmp_path, models):
    pytest.importorskip("matplotlib")
    path, out = tmp_path / "in.wav", tmp_path / "scores.png"
    sf.write(str(path), signal(RATE * 11, 2), RATE)
    r = run_tool(path, "--model", models["crnn"], "--plot", out, "--csv")
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(r.stdout.splitlines()) == 1 + 3


# (name, arguments, exit status, what the message says); {t} is the test's folder.
MISTAKES = [
    ("missing input", "{t}/nope.wav --model {crnn}", 1, "input not found: {t}/nope.wav"),
    ("unreadable input", "{t}/garbage.wav --model {crnn}", 1, "cannot read {t}/garbage.wav"),
    ("folder without an output", "{t} --model {crnn}", 2, "a folder INPUT needs an OUTPUT file"),
    ("output for one file", "{t}/good.wav {t}/o.csv --model {crnn}", 2, "OUTPUT is for a folder INPUT"),
    ("workers for one file", "{t}/good.wav --model {crnn} -j 2", 2, "-j and --dask are for a folder INPUT"),
    ("plot for a folder", "{t} {t}/o.csv --model {crnn} --plot {t}/p.png", 2, "--plot is for one file"),
    ("output is a directory", "{t} {t} --model {crnn}", 1, "cannot write {t}: it is a directory"),
    ("output folder missing", "{t} {t}/no/o.csv --model {crnn}", 1, "cannot write {t}/no/o.csv: no directory"),
    ("empty input", "{t}/empty.wav --model {crnn}", 1, "has no audio"),
    ("zero-byte input", "{t}/zero.wav --model {crnn}", 1, "cannot read {t}/zero.wav: empty file"),
    ("channel past the last", "{t}/good.wav --model {crnn} --channel 3", 1, "no channel 3"),
    ("channel zero", "{t}/good.wav --model {crnn} --channel 0", 2, "the first is 1"),
    ("step not positive", "{t}/good.wav --model {crnn} --step 0", 2, "positive number of seconds"),
    ("step not a number", "{t}/good.wav --model {crnn} --step nan", 2, "positive number of seconds"),
    ("two formats", "{t}/good.wav --model {crnn} --json --csv", 2, "not allowed with"),
    ("no input", "--model {crnn}", 2, "required"),
    ("missing model", "{t}/good.wav --model {t}/none.veqmodel", 1, "model not found: {t}/none.veqmodel"),
    ("invalid model", "{t}/good.wav --model {empty}", 1, "cannot load model"),
    ("model of another kind", "{t}/good.wav --model {vad}", 1,
     "model 'vad-tool' is a VAD model, not an analysis model (the analysis models: analysis, analysis-24k"),
    ("VAD model by name", "{t}/good.wav --model vad", 1, "model 'vad' is a VAD model, not an analysis model"),
    ("enhancement model by id", "{t}/good.wav --model veq-enhance-16k-q8", 1,
     "model 'enhancement-q8' is an enhancement model, not an analysis model (the analysis models: analysis, "
     "analysis-24k"),
    ("folder with a model of another kind", "{t} {t}/o.csv --model vad", 1, "model 'vad' is a VAD model"),
    ("plot folder missing", "{t}/good.wav --model {crnn} --plot {t}/no/p.png", 1, "cannot write {t}/no/p.png"),
    ("plot is a directory", "{t}/good.wav --model {crnn} --plot {t}", 1, "is a directory"),
    ("unsupported rate", "{t}/slow.wav --model {crnn}", 1, "cannot analyse {t}/slow.wav at 4000 Hz"),
    ("FIFO input", "{t}/pipe.wav --model {crnn}", 1, "cannot read {t}/pipe.wav: it is a FIFO, not a regular file"),
    # The table never takes a recording's place, however OUTPUT reaches it.
    ("output is an input", "{t} {t}/good.wav --model {crnn}", 2, "OUTPUT is one of the input files ({t}/good.wav)"),
    ("output reaches an input through a linked folder", "{t} {t}/alias/good.wav --model {crnn}", 2,
     "OUTPUT is one of the input files"),
    ("output is a link to an input", "{t} {t}/link.csv --model {crnn}", 2, "OUTPUT is one of the input files"),
    ("audio output inside the input folder", "{t} {t}/new.flac --model {crnn}", 2,
     "OUTPUT would be an audio file inside IN_DIR ({t}/new.flac)"),
    ("output is a recording elsewhere", "{t}/in {t}/good.wav --model {crnn}", 2,
     "OUTPUT is an audio file ({t}/good.wav)"),
]


@pytest.mark.parametrize("name,args,status,message", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_mistakes_end_with_one_line_and_status(tmp_path, models, name, args, status, message):
    sf.write(str(tmp_path / "good.wav"), signal(RATE, 2), RATE)
    sf.write(str(tmp_path / "slow.wav"), signal(4000 * 6, 1), 4000)
    sf.write(str(tmp_path / "empty.wav"), np.zeros((0, 1), np.float32), RATE)
    (tmp_path / "garbage.wav").write_bytes(b"RIFF\x00\x00garbage")
    (tmp_path / "zero.wav").write_bytes(b"")
    os.mkfifo(tmp_path / "pipe.wav")
    (tmp_path / "alias").symlink_to(tmp_path)
    (tmp_path / "link.csv").symlink_to(tmp_path / "good.wav")
    (tmp_path / "in").mkdir()
    good = (tmp_path / "good.wav").read_bytes()
    fill = {k: str(v) for k, v in models.items()} | {"t": str(tmp_path)}
    r = run_tool(*args.format(**fill).split())
    assert r.returncode == status, (r.stdout, r.stderr)
    assert r.stdout == ""
    [last] = r.stderr.strip().splitlines()  # one line, also for usage errors
    assert last.startswith("veq-analyze: error: ") and message.format(**fill) in last, last
    assert last.endswith(" (--help for more)") == (status == 2), last
    assert (tmp_path / "good.wav").read_bytes() == good and list(tmp_path.glob(".*")) == []  # nothing written


def test_without_a_model_each_file_takes_the_default_for_its_rate(tmp_path):
    """16 kHz input goes to the 16 kHz model, 48 kHz input to the full-band one; a folder of both is
    scored file by file as the one-file tool scores them, by one worker holding both models."""
    folder = tmp_path / "in"
    folder.mkdir()
    one = {}
    for rate, want in ((16000, "analysis"), (48000, "analysis-24k")):
        sf.write(str(folder / f"r{rate}.wav"), signal(6 * rate, 1)[:, 0], rate)
        r = run_tool(folder / f"r{rate}.wav", "--json")
        assert r.returncode == 0, r.stderr
        doc = json.loads(r.stdout)
        assert doc["model"] == want  # veq_models' name, which --model takes back, as it does the model's id
        for value in (want, veq_models.MODELS[want].id):
            again = run_tool(folder / f"r{rate}.wav", "--json", "--model", value)
            assert again.returncode == 0 and json.loads(again.stdout) == doc, again.stderr
        one[f"r{rate}.wav"] = doc["windows"]
    r = run_tool(folder, tmp_path / "all.json", "-j", "1")
    assert r.returncode == 0, r.stderr
    doc = json.loads((tmp_path / "all.json").read_text())
    assert {f["file"]: f["windows"] for f in doc["files"]} == one
    assert doc["model"] == "analysis-24k at 24000 Hz and above, analysis below"


def test_input_cut_while_it_is_read_fails(tmp_path, models):
    """A file cut short under the run gave scores of the silence past its new end; now it fails."""
    path = tmp_path / "in.wav"
    sf.write(str(path), signal(61 * RATE, 1), RATE, subtype="PCM_16")
    model = veq_sdk.Model.from_file(str(models["crnn"]))

    def cut(done, total):
        if done < total:
            os.truncate(path, 44 + 2 * RATE * 10)  # its first 10 s, after the first windows

    with pytest.raises(analyze.Failure, match=rf"cannot read {path}: it changed while it was read \(it ended before "):
        analyze.analyze_file(model, str(path), 1.0, progress=cut)
