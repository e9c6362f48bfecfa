"""The folder tools beyond one machine's paths: analyze on a folder into one table, runs killed
with SIGKILL and started again, and folders behind fsspec URLs on a Dask cluster."""

import csv
import hashlib
import io
import json
import os
import resource
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import child_env, run_on_terminal, tool_command
from veq_cli import analyze, corpus, enhance
from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model

sf = pytest.importorskip("soundfile")

ENHANCE = tool_command("enhance")
ANALYZE = tool_command("analyze")
RATE = 16000


def run(tool, *args, **kwargs):
    return subprocess.run([*tool, *map(str, args)], capture_output=True, text=True,
                          timeout=kwargs.pop("timeout", 300), env=child_env(kwargs.pop("env", None)), **kwargs)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("folder_run_models")
    write_model(str(d / "dfn.veqmodel"), ModelSection(
        id="dfn-runs-16khz", network=random_network("dfn", seed=5),
        metadata=example_metadata("enhancement", example_stft(RATE, 320, 160))))
    metadata = example_metadata("analysis", example_stft(RATE, 512, 160))
    metadata.max_frames = 5 * RATE // 160
    write_model(str(d / "crnn.veqmodel"), ModelSection(
        id="analysis-runs-16khz", network=random_network("audio_insight_crnn", 4), metadata=metadata,
        stack_arena_size=8 << 20, heap_arena_size=8 << 20))
    return {"enhance": d / "dfn.veqmodel", "analyze": d / "crnn.veqmodel"}


def noise(frames, channels, seed):
    rng = np.random.default_rng(seed)
    ramp = np.linspace(0.02, 0.4, frames)[:, None]
    return rng.standard_normal((frames, channels)) * ramp


# (path in the tree, seconds, channels, rate)
TREE = [("a.wav", 7.0, 1, RATE), ("sub/b.flac", 12.0, 2, RATE), ("sub/deeper/c.wav", 3.0, 1, 48000)]


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "in"
    for i, (name, seconds, channels, rate) in enumerate(TREE):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        sf.write(str(src / name), noise(int(seconds * rate), channels, i), rate)
    (src / "bad.wav").write_bytes(b"RIFF but nothing after")
    (src / "notes.txt").write_text("not audio")
    return src


def one_file_rows(model, path, *args):
    """The one-file tool's CSV rows for a file."""
    r = run(ANALYZE, path, "--model", model, "--csv", "-q", *args)
    assert r.returncode == 0, r.stderr
    return list(csv.reader(io.StringIO(r.stdout)))[1:]


def table_by_file(text):
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["file", "start", "end"] + analyze.SCORES
    by_file = {}
    for row in rows[1:]:
        by_file.setdefault(row[0], []).append(row[1:])
    return by_file


def test_analyze_folder_gives_the_one_file_rows_resumes_and_lists_failures(tree, models):
    out = tree.parent / "scores.csv"
    parts = tree.parent / ".scores.csv.parts"
    r = run(ANALYZE, tree, out, "--model", models["analyze"], "-j", "2", "--step", "2.5")
    assert r.returncode == 1, r.stderr
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"veq-analyze: failed: bad.wav: cannot read {tree}/bad.wav: "), r.stderr
    assert "4 file(s): 3 analysed, 0 kept from a stopped run, 1 failed" in r.stdout
    by_file = table_by_file(out.read_text())
    assert list(by_file) == sorted(name for name, *_ in TREE)  # sorted by path, the failed file left out
    for name in by_file:
        assert by_file[name] == one_file_rows(models["analyze"], tree / name, "--step", "2.5"), name
    # The failed file keeps the parts: a re-run scores it again, and a part cut short (as a
    # filesystem without renames may leave one) is scored again rather than taken for scores.
    assert parts.is_dir()
    first = out.read_bytes()
    cut = sorted(parts.iterdir())[0]
    cut.write_bytes(cut.read_bytes()[:40])
    r = run(ANALYZE, tree, out, "--model", models["analyze"], "--step", "2.5")
    assert r.returncode == 1 and "1 analysed, 2 kept from a stopped run, 1 failed" in r.stdout, r.stdout + r.stderr
    assert out.read_bytes() == first

    # Changed settings or a changed file are scored again; with every file through, the parts go.
    (tree / "bad.wav").unlink()
    time.sleep(0.01)
    sf.write(str(tree / "a.wav"), noise(RATE * 6, 1, 9), RATE)
    r = run(ANALYZE, tree, out, "--model", models["analyze"], "--step", "2.5", "-q")
    assert r.returncode == 0 and r.stdout == "" and r.stderr == "", r.stderr
    assert table_by_file(out.read_text())["a.wav"] == one_file_rows(models["analyze"], tree / "a.wav", "--step", "2.5")
    assert not parts.exists()
    r = run(ANALYZE, tree, tree.parent / "scores.json", "--model", models["analyze"])
    assert r.returncode == 0 and "3 analysed" in r.stdout, r.stderr
    doc = json.loads((tree.parent / "scores.json").read_text())
    assert doc["model"] == "analysis-runs-16khz" and [f["file"] for f in doc["files"]] == list(by_file)
    c = doc["files"][2]
    assert len(c["windows"]) == 1 and c["windows"][0]["end"] == pytest.approx(3.0)

    # On a terminal: one bar over the folder's hours and files, as the enhance tool shows it.
    status, _, seen = run_on_terminal([*ANALYZE, str(tree), str(tree.parent / "t.csv"), "--model",
                                       str(models["analyze"])])
    assert status == 0 and "21.0/21.0 s audio, 3/3 files" in seen.decode("utf-8", "replace")


def test_folder_rows_and_failures_come_by_path_whatever_order_files_run_in(tmp_path, models):
    # One worker runs the longest file first; the mono files fail (--channel 2), the longer one
    # last by path. Rows and failure lines still come by path.
    src = tmp_path / "in"
    src.mkdir()
    for name, seconds, channels in [("a.wav", 2, 2), ("b.wav", 7, 2), ("m.wav", 4, 1), ("q.wav", 6, 2),
                                    ("z.wav", 9, 1)]:
        sf.write(str(src / name), noise(RATE * seconds, channels, seconds), RATE)
    out = tmp_path / "scores.csv"
    r = run(ANALYZE, src, out, "--model", models["analyze"], "-j", "1", "--channel", "2")
    assert r.returncode == 1, r.stderr
    assert [line.split(":")[2].strip() for line in r.stderr.splitlines()] == ["m.wav", "z.wav"], r.stderr
    assert list(table_by_file(out.read_text())) == ["a.wav", "b.wav", "q.wav"]


def hidden(folder):
    """Hidden files and folders under folder, but the enhance tool's records of its outputs."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob(".*")
                  if p.relative_to(folder).parts[0] != ".veq-enhance")


# (tool, what shows the files that are finished, options: windows close together make the scoring slow enough)
KILLED = [
    ("enhance", lambda out: [p for p in out.rglob("f*.wav")] if out.exists() else [], []),
    ("analyze", lambda out: list((out.parent / ".scores.csv.parts").glob("*.json")), ["--step", "0.25"]),
]


@pytest.mark.parametrize("tool,finished,options", KILLED, ids=[k[0] for k in KILLED])
def test_run_killed_with_sigkill_resumes_without_redoing_files(tmp_path, models, tool, finished, options):
    src = tmp_path / "in"
    src.mkdir()
    files = 16
    for i in range(files):
        sf.write(str(src / f"f{i:02}.wav"), noise(RATE * 40, 1, i)[:, 0], RATE, subtype="PCM_16")
    out = tmp_path / ("out" if tool == "enhance" else "scores.csv")
    script = ENHANCE if tool == "enhance" else ANALYZE
    args = [*script, str(src), str(out), "--model", str(models[tool]), "-j", "2", *options]
    # Its own session: the kill takes the workers too, as a lost machine or the OOM killer's
    # sweep of a job would, and nothing unwinds.
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=child_env())
    deadline = time.monotonic() + 180
    while len(finished(out)) < 3:
        assert p.poll() is None and time.monotonic() < deadline, p.communicate()
        time.sleep(0.01)
    os.killpg(p.pid, signal.SIGKILL)
    p.communicate(timeout=60)
    done = {f.name: f.stat().st_mtime_ns for f in finished(out)}
    assert 3 <= len(done) < files
    if tool == "enhance":
        # What looks finished is whole; what a worker was writing is hidden, and is not a finished file.
        assert all(sf.info(str(out / n)).frames == RATE * 40 for n in done)
        left = [out / n for n in hidden(out)]
    else:
        assert not out.exists()  # the table is written whole at the end, or not at all
        left = [q for q in out.parent.rglob(".*") if q.is_file() and not q.name.endswith(".json")]
    # Temporaries of a killed writer age; the next run removes old ones (a young one may be a live writer's).
    for q in left:
        os.utime(q, (time.time() - 3600, time.time() - 3600))

    r = run(script, src, out, "--model", models[tool], "-j", "2", *options)
    assert r.returncode == 0, r.stderr
    kept = "up to date" if tool == "enhance" else "kept from a stopped run"
    assert f"{files - len(done)} {'enhanced' if tool == 'enhance' else 'analysed'}, {len(done)} {kept}" in r.stdout
    if tool == "enhance":
        assert {n: (out / n).stat().st_mtime_ns for n in done} == done  # not written again
        assert hidden(out) == [] and len(list(out.glob("*.wav"))) == files
        for n in (min(done), "f15.wav"):  # one from the killed run, one from the last
            r = run(ENHANCE, src / n, tmp_path / "single.wav", "--model", models[tool], "-q")
            assert r.returncode == 0 and (out / n).read_bytes() == (tmp_path / "single.wav").read_bytes()
    else:
        assert [q.name for q in tmp_path.iterdir() if q.name.startswith(".")] == []  # parts and temporaries gone
        by_file = table_by_file(out.read_text())
        assert list(by_file) == [f"f{i:02}.wav" for i in range(files)]
        for n in ("f00.wav", "f15.wav"):
            assert by_file[n] == one_file_rows(models[tool], src / n, *options)


def limited_memory():
    # A child that reads something without end fails here rather than taking the machine's memory.
    resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))


def resume_file(tool, tree, name):
    """Where a folder run keeps what it knows of one file: the enhance tool's record of the output,
    the analyze tool's part of the table."""
    key = hashlib.sha256(name.encode()).hexdigest()[:32] + ".json"
    return tree.parent / ("out/.veq-enhance" if tool == "enhance" else ".scores.csv.parts") / key


def folder_run(tool, tree, models, **kwargs):
    out = tree.parent / ("out" if tool == "enhance" else "scores.csv")
    return run(ENHANCE if tool == "enhance" else ANALYZE, tree, out, "--model", models[tool], "-j", "1", **kwargs)


@pytest.mark.parametrize("tool", ["enhance", "analyze"])
def test_fifos_and_devices_in_a_folder_fail_alone(tree, models, tool):
    # Never opened: a FIFO's header would be waited for forever, a device never ends.
    os.mkfifo(tree / "pipe.wav")
    (tree / "sub" / "zero.flac").symlink_to("/dev/zero")
    r = folder_run(tool, tree, models, timeout=120)
    assert r.returncode == 1 and "3 failed" in r.stdout, r.stdout + r.stderr
    failed = [line for line in r.stderr.splitlines() if ": failed: " in line]
    assert [line.split(": ")[2] for line in failed] == ["bad.wav", "pipe.wav", "sub/zero.flac"], r.stderr
    assert failed[1:] == [f"veq-{tool}: failed: pipe.wav: cannot read {tree}/pipe.wav: it is a FIFO, not a regular file",
                          f"veq-{tool}: failed: sub/zero.flac: cannot read {tree}/sub/zero.flac: it is a character "
                          "device, not a regular file"]


def damage_a_key(path):
    part = json.loads(path.read_text())
    part["windows"][0]["nois%"] = part["windows"][0].pop("noise")  # "e" with one bit flipped
    path.write_text(json.dumps(part))


# (tool, what takes the place of a.wav's record or part); each is scored or made again.
HOSTILE_RESUME = [
    ("enhance", "a FIFO"), ("enhance", "a link to /dev/zero"),
    ("analyze", "a FIFO"), ("analyze", "a link to /dev/zero"), ("analyze", "a window's key damaged"),
]


@pytest.mark.parametrize("tool,damage", HOSTILE_RESUME, ids=[f"{t}-{d}" for t, d in HOSTILE_RESUME])
def test_resume_records_are_trusted_only_when_whole_and_our_own(tree, models, tool, damage):
    r = folder_run(tool, tree, models)
    assert r.returncode == 1, r.stderr  # bad.wav: the parts stay
    out = tree.parent / ("out/a.wav" if tool == "enhance" else "scores.csv")
    first = out.read_bytes()
    record = resume_file(tool, tree, "a.wav")
    if damage == "a window's key damaged":
        damage_a_key(record)
    else:
        record.unlink()
        os.mkfifo(record) if damage == "a FIFO" else record.symlink_to("/dev/zero")
    r = folder_run(tool, tree, models, timeout=120, preexec_fn=limited_memory)
    assert r.returncode == 1 and "Traceback" not in r.stderr, r.stderr
    made = "1 enhanced, 2 up to date" if tool == "enhance" else "1 analysed, 2 kept from a stopped run"
    assert f"{made}, 1 failed" in r.stdout, r.stdout
    assert out.read_bytes() == first
    assert record.is_file() and not record.is_symlink()  # replaced by a record of ours


@pytest.mark.parametrize("tool", ["enhance", "analyze"])
def test_a_resume_folder_that_is_a_link_is_refused(tree, models, tool):
    # Records would be read from and written to wherever the link points.
    assert folder_run(tool, tree, models).returncode == 1
    folder = resume_file(tool, tree, "a.wav").parent
    elsewhere = tree.parent / "elsewhere"
    folder.rename(elsewhere)
    folder.symlink_to(elsewhere)
    before = {p.name: p.read_bytes() for p in elsewhere.iterdir()}
    r = folder_run(tool, tree, models)
    assert r.returncode == 1 and r.stdout == "", r.stdout
    assert r.stderr == (f"veq-{tool}: error: cannot use {folder}: it is a symbolic link, not the folder the tool "
                        "keeps there (remove the link)\n")
    assert {p.name: p.read_bytes() for p in elsewhere.iterdir()} == before


def test_file_urls_on_a_cluster(tree, models, cluster):
    """file:// URLs are the local paths they name, on the workers too."""
    (tree / "bad.wav").unlink()
    out = tree.parent / "scores.csv"
    r = run(ANALYZE, f"file://{tree}", f"file://{out}", "--model", models["analyze"], "--dask",
            cluster.scheduler_address)
    assert r.returncode == 0 and f"on Dask cluster {cluster.scheduler_address}" in r.stdout, r.stderr
    assert table_by_file(out.read_text())["sub/b.flac"] == one_file_rows(models["analyze"], tree / "sub/b.flac")
    r = run(ENHANCE, f"file://{tree}", f"file://{tree.parent}/enh", "--model", models["enhance"], "--dask",
            cluster.scheduler_address)
    assert r.returncode == 0 and "3 enhanced" in r.stdout, r.stderr
    assert sorted(str(p.relative_to(tree.parent / "enh")) for p in (tree.parent / "enh").rglob("*.*")
                  if ".veq-enhance" not in p.parts) == sorted(name for name, *_ in TREE)


def test_memory_urls_on_a_cluster_in_this_process(tree, models):
    """fsspec's memory:// filesystem lives in one process: a LocalCluster of threads here shares it.
    Both tools list, read and write through it, and give what they give on local paths."""
    fsspec = pytest.importorskip("fsspec")
    distributed = pytest.importorskip("distributed")
    fs = fsspec.filesystem("memory")
    root = f"/runs-{os.getpid()}"
    for p in tree.rglob("*"):
        if p.is_file():
            fs.pipe(f"{root}/in/{p.relative_to(tree)}", p.read_bytes())
    local = tree.parent
    assert run(ANALYZE, tree, local / "scores.csv", "--model", models["analyze"], "-q").returncode == 1
    assert run(ENHANCE, tree, local / "enh", "--model", models["enhance"], "-q").returncode == 1
    term = signal.getsignal(signal.SIGTERM)
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0",
                                      worker_dashboard_address=None, silence_logs=40) as c:
            url = f"memory://{root}"
            a = analyze.main([f"{url}/in", f"{url}/out/scores.csv", "--model", str(models["analyze"]),
                              "--dask", c.scheduler_address, "-q"])
            e = enhance.main([f"{url}/in", f"{url}/enh", "--model", str(models["enhance"]), "--dask",
                              c.scheduler_address, "-q"])
            # The two folders swapped: the originals are files the tool did not make, and stay.
            inputs = {p: fs.cat(p) for p in fs.find(f"{root}/in")}
            with pytest.raises(SystemExit) as swapped:
                enhance.main([f"{url}/enh", f"{url}/in", "--model", str(models["enhance"]), "--dask",
                              c.scheduler_address, "-q"])
            assert swapped.value.code == 2 and {p: fs.cat(p) for p in fs.find(f"{root}/in")} == inputs
            assert sys.modules["veq_cli.corpus"] is corpus  # the tools' modules were not sent to workers in this process
    finally:
        signal.signal(signal.SIGTERM, term)
    assert (a, e) == (1, 1)  # bad.wav
    assert fs.cat(f"{root}/out/scores.csv") == (local / "scores.csv").read_bytes()
    assert fs.exists(f"{root}/out/.scores.csv.parts")  # kept for the failed file
    names = sorted(p[len(f"{root}/enh/"):] for p in fs.find(f"{root}/enh") if "/.veq-enhance/" not in p)
    assert names == sorted(name for name, *_ in TREE)  # no temporaries left
    for name in names:
        assert fs.cat(f"{root}/enh/{name}") == (local / "enh" / name).read_bytes(), name
    fs.rm(root, recursive=True)


def test_memory_helpers_list_stamp_and_publish_whole(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    root = f"/helpers-{os.getpid()}"
    for name in ("x/a.wav", "x/.hidden.wav", "x/.tmp/b.wav", "x/c.WAV", "x/d.txt", "x/out/e.wav"):
        fs.pipe(f"{root}/{name}", b"data")
    url = f"memory://{root}/x"
    tasks = corpus.mirror_tree(url, f"{url}/out", ["wav"])
    assert [(t.name, t.source, t.target) for t in tasks] == [
        ("a.wav", f"{url}/a.wav", f"{url}/out/a.wav"), ("c.WAV", f"{url}/c.WAV", f"{url}/out/c.WAV")]
    assert not corpus.up_to_date(tasks[0])
    local = tmp_path / "a.wav"
    local.write_bytes(b"enhanced")
    with corpus.local_output(tasks[0].target) as path:
        with open(path, "wb") as f:
            f.write(b"enhanced")
    assert fs.cat(f"{root}/x/out/a.wav") == b"enhanced" and corpus.up_to_date(tasks[0])
    with pytest.raises(corpus.JobFailure, match=f"cannot write {url}/out/c.WAV: no room"):
        with corpus.local_output(tasks[1].target) as path:
            raise corpus.JobFailure(f"cannot write {path}: no room")
    assert not fs.exists(f"{root}/x/out/c.WAV")
    with pytest.raises(corpus.JobFailure, match=f"input not found: {url}/none.wav"):
        with corpus.local_input(f"{url}/none.wav"):
            pass
    fs.pipe(f"{root}/x/out/.enhance-old.wav", b"half")
    assert corpus.remove_stale_temporaries(f"{url}/out", older_than=3600) == 0  # young: maybe a live writer's
    assert corpus.remove_stale_temporaries(f"{url}/out", older_than=-1) == 1
    assert [p.rsplit("/", 1)[1] for p in fs.find(f"{root}/x/out")] == ["a.wav", "e.wav"]
    fs.rm(root, recursive=True)
