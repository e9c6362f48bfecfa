"""Whole folders: the enhance tool on a tree (worker processes, a Dask cluster), and the job runner
of veq_cli.corpus underneath it."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import ROOT, child_env, dask_processes, run_on_terminal, tool_command
from corpus_jobs import RecordingJob
from veq_cli import corpus
from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model

sf = pytest.importorskip("soundfile")

TOOL = tool_command("enhance")


def tool(*args, **kwargs):
    return subprocess.run([*TOOL, *map(str, args)], capture_output=True, text=True, timeout=300,
                          env=child_env(kwargs.pop("env", None)), **kwargs)


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("folder_model") / "dfn.veqmodel"
    write_model(str(path), ModelSection(id="dfn-folder-16khz", network=random_network("dfn", seed=5),
                                        metadata=example_metadata("enhancement", example_stft(16000, 320, 160))))
    return path


def noise(frames, channels, seed):
    return 0.2 * np.random.default_rng(seed).standard_normal((frames, channels))


# (path in the tree, file type, sample format, channels, rate)
TREE = [
    ("a.wav", "WAV", "PCM_16", 1, 16000),
    ("sub/b.flac", "FLAC", "PCM_24", 2, 44100),
    ("sub/deeper/c.wav", "WAV", "FLOAT", 1, 48000),
    ("sub/d.aiff", "AIFF", "PCM_16", 1, 22050),
    ("e.ogg", "OGG", "VORBIS", 1, 16000),
]
NAN_WARNING = "veq-enhance: warning: sub/deeper/c.wav: 1 non-finite input sample(s) (NaN or infinity) taken as 0"


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "in"
    for i, (name, fmt, subtype, channels, rate) in enumerate(TREE):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        data = noise(rate // 2, channels, i)
        if subtype == "FLOAT":
            data[100] = np.nan  # warned about, with the file's name
        sf.write(str(src / name), data, rate, subtype=subtype, format=fmt)
    (src / "bad.wav").write_bytes(b"RIFF but nothing after")
    (src / "notes.txt").write_text("not audio")
    (src / ".hidden.wav").write_bytes((src / "a.wav").read_bytes())
    return src


RECORDS = ".veq-enhance"  # each output's settings, beside the outputs


def outputs(folder):
    """Every file under folder, the tool's records of its outputs left out."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*")
                  if p.is_file() and p.relative_to(folder).parts[0] != RECORDS)


def snapshot(folder):
    """Every name under folder (hidden ones too) and the bytes of every file: to show that nothing changed."""
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None for p in folder.rglob("*")}


def same_file(a, b) -> bool:
    """Byte for byte, but for the time of writing that libsndfile stamps into the PEAK chunk of a
    float file (two runs of the one-file tool differ there too)."""
    def unstamped(data: bytes) -> bytes:
        at = data.find(b"PEAK")
        return data if at < 0 else data[:at + 12] + bytes(4) + data[at + 16:]
    return unstamped(a.read_bytes()) == unstamped(b.read_bytes())


def check_tree(src, out, model):
    """Every good file enhanced, byte for byte as the one-file tool does it; the bad one reported."""
    assert outputs(out) == sorted(name for name, *_ in TREE)
    for name, fmt, subtype, channels, rate in TREE:
        got = sf.info(str(out / name))
        assert (got.format, got.subtype, got.channels, got.samplerate, got.frames) == (fmt, subtype, channels, rate,
                                                                                       rate // 2)
        if fmt == "OGG":
            continue  # a Vorbis stream gets a random serial number: equal only after decoding
        single = out.parent / f"single-{name.replace('/', '-')}"
        r = tool(src / name, single, "--model", model, "-q")
        assert r.returncode == 0, r.stderr
        assert same_file(out / name, single), name
        single.unlink()


def test_folder_mirrors_the_tree_resumes_and_lists_failures(tree, model):
    out = tree.parent / "out"
    r = tool(tree, out, "--model", model, "-j", "2")
    assert r.returncode == 1, r.stderr
    lines = r.stderr.strip().splitlines()
    assert lines[0] == NAN_WARNING
    assert len(lines) == 2 and lines[1].startswith(f"veq-enhance: failed: bad.wav: cannot read {tree}/bad.wav: ")
    assert "6 file(s): 5 enhanced, 0 up to date, 1 failed" in r.stdout and "real-time factor" in r.stdout
    check_tree(tree, out, model)

    # Again: only the failed file is tried; then an input changed since is done again.
    before = {n: os.stat(out / n).st_mtime_ns for n in outputs(out)}
    r = tool(tree, out, "--model", model)
    assert r.returncode == 1 and "5 up to date, 1 failed" in r.stdout, r.stdout + r.stderr
    assert {n: os.stat(out / n).st_mtime_ns for n in outputs(out)} == before
    time.sleep(0.01)
    sf.write(str(tree / "a.wav"), noise(8000, 1, 9), 16000, subtype="PCM_16")
    (tree / "bad.wav").unlink()
    r = tool(tree, out, "--model", model, "-q")
    assert r.returncode == 0 and r.stdout == "" and r.stderr == "", r.stderr
    assert [n for n in outputs(out) if os.stat(out / n).st_mtime_ns != before[n]] == ["a.wav"]


FOLDER_MISTAKES = [
    # (arguments, exit status, message)
    ("{t}/in {t}/in", 2, "OUT_DIR must be another folder than IN_DIR"),
    # The folders themselves, not their spelling: {t}/inlink is a link to {t}/in, {t}/alias one to {t}.
    ("{t}/in {t}/inlink", 2, "OUT_DIR must be another folder than IN_DIR"),
    ("{t}/in {t}/alias/in", 2, "OUT_DIR must be another folder than IN_DIR"),
    ("{t}/in {t}/in/sub/o", 2, "OUT_DIR lies inside IN_DIR ({t}/in/sub/o in {t}/in)"),
    ("{t}/in {t}/inlink/new", 2, "OUT_DIR lies inside IN_DIR"),
    ("{t}/in/sub {t}/in", 2, "IN_DIR lies inside OUT_DIR ({t}/in/sub in {t}/in)"),
    ("{t}/alias/in/sub {t}/inlink", 2, "IN_DIR lies inside OUT_DIR"),
    # {t}/linked/sub is a link to {t}/in/sub: even --force never writes outputs over inputs.
    ("{t}/in {t}/linked --force", 2, "OUT_DIR reaches into IN_DIR through a link ({t}/linked/sub)"),
    ("{t}/in {t}/in/x.wav", 1, "input is a directory"),
    ("{t}/in/a.wav {t}/o.wav -j 2", 2, "-j and --dask are for a folder INPUT"),
    ("{t}/in {t}/o -j 0", 2, "not a number of workers"),
    ("{t}/in {t}/o -j 2 --dask tcp://127.0.0.1:1", 2, "a Dask cluster has its own"),
    ("{t}/in {t}/o --model {t}/none.veqmodel", 1, "model not found"),
    ("{t}/in {t}/o --model {t}/in/a.wav", 1, "cannot load model"),
    # Once, not once per file.
    ("{t}/in {t}/o --model vad", 1, "model 'vad' is a VAD model, not an enhancement model"),
    ("{t}/in {t}/o\udce9 -j 1", 1, "cannot write {t}/o\\udce9: the folder name is not valid UTF-8"),
]


@pytest.mark.parametrize("args,status,message", FOLDER_MISTAKES, ids=[m[2] for m in FOLDER_MISTAKES])
def test_folder_mistakes_give_one_clear_line(tree, model, args, status, message):
    (tree.parent / "inlink").symlink_to(tree)
    (tree.parent / "alias").symlink_to(tree.parent)
    (tree.parent / "linked").mkdir()
    (tree.parent / "linked" / "sub").symlink_to(tree / "sub")
    before = snapshot(tree)
    r = tool(*args.format(t=tree.parent).split(), *([] if "--model" in args else ["--model", model]))
    assert r.returncode == status and "Traceback" not in r.stderr, r.stderr
    [line] = r.stderr.strip().splitlines()
    assert message.format(t=tree.parent) in line and line.endswith(" (--help for more)") == (status == 2), line
    assert not (tree.parent / "o").exists() or outputs(tree.parent / "o") == []
    assert snapshot(tree) == before  # nothing written, nothing replaced


# (what is where outputs go, how the refusal names those files)
NOT_OURS = [
    ("the folders of an earlier run swapped", "a.wav and 4 more"),
    ("a recording of the user's own", "sub/b.flac"),
]


@pytest.mark.parametrize("case,named", NOT_OURS, ids=[c[0] for c in NOT_OURS])
def test_files_it_did_not_make_are_replaced_only_with_force(tree, model, case, named):
    """A file in OUT_DIR with no record of ours (in OUT_DIR/.veq-enhance/) is not replaced: the run
    refuses before it writes anything. --force replaces it."""
    (tree / "bad.wav").unlink()
    out = tree.parent / "out"
    if "swapped" in case:
        assert tool(tree, out, "--model", model, "-q").returncode == 0
        src, dst = out, tree  # veq-enhance in out, then veq-enhance out in
    else:
        (out / "sub").mkdir(parents=True)
        shutil.copy(tree / "sub/b.flac", out / "sub/b.flac")
        src, dst = tree, out
    before, inputs = snapshot(dst), snapshot(src)
    r = tool(src, dst, "--model", model)
    assert r.returncode == 2 and r.stdout == "", r.stdout + r.stderr
    assert r.stderr.strip() == (f"veq-enhance: error: OUT_DIR {dst} already holds files that veq-enhance did not "
                                f"make ({named}): they are never "
                                "replaced; give another OUT_DIR, or --force to replace them (--help for more)")
    assert snapshot(dst) == before and snapshot(src) == inputs

    r = tool(src, dst, "--model", model, "--force")
    assert r.returncode == 0 and "5 enhanced" in r.stdout, r.stdout + r.stderr
    first = named.split()[0]
    assert (dst / first).read_bytes() != before[first]


def default_sigint():
    # A shell that starts a job in the background has it ignore SIGINT, and Python keeps that:
    # the tool must meet Ctrl-C as a terminal would send it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_stopped_run_leaves_no_partial_output_and_resumes(tmp_path, model):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    for i in range(16):
        sf.write(str(src / f"f{i:02}.wav"), noise(16000 * 60, 1, i), 16000, subtype="PCM_16")
    for sig in (signal.SIGTERM, signal.SIGINT):
        p = subprocess.Popen([*TOOL, str(src), str(out), "--model", str(model), "-j", "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=default_sigint, env=child_env())
        deadline = time.monotonic() + 120
        while not (out.exists() and len(outputs(out)) >= (2 if sig == signal.SIGTERM else 6)):
            assert p.poll() is None and time.monotonic() < deadline, p.communicate()
            time.sleep(0.01)
        p.send_signal(sig)
        _, stderr = p.communicate(timeout=120)
        assert p.returncode == (143 if sig == signal.SIGTERM else 130), stderr
        assert "Traceback" not in stderr
        done = outputs(out)
        assert all(not n.startswith(".") for n in done) and len(done) < 16, done  # no temporaries, not finished
        for n in done:
            assert sf.info(str(out / n)).frames == 16000 * 60
    finished = {n: os.stat(out / n).st_mtime_ns for n in outputs(out)}
    r = tool(src, out, "--model", model, "-j", "2")
    assert r.returncode == 0, r.stderr
    assert f"{16 - len(finished)} enhanced, {len(finished)} up to date, 0 failed" in r.stdout
    assert {n: os.stat(out / n).st_mtime_ns for n in finished} == finished
    assert outputs(out) == sorted(f"f{i:02}.wav" for i in range(16))
    for n in ("f00.wav", "f15.wav"):  # one from the first run, one from the last
        r = tool(src / n, tmp_path / "single.wav", "--model", model, "-q")
        assert r.returncode == 0 and (out / n).read_bytes() == (tmp_path / "single.wav").read_bytes()


def test_dask_cluster_gives_the_same_files(tree, cluster):
    # The shipped default model: workers run a copy of the tool from elsewhere, and must still
    # find the models where the caller's repository has them.
    out_pool, out_dask = tree.parent / "pool", tree.parent / "dask"
    r = tool(tree, out_pool, "-j", "2", "-q")
    assert r.returncode == 1
    r = tool(tree, out_dask, "--dask", cluster.scheduler_address)
    assert r.returncode == 1, r.stderr
    lines = r.stderr.strip().splitlines()
    assert lines[0] == NAN_WARNING and lines[1].startswith("veq-enhance: failed: bad.wav: cannot read"), r.stderr
    assert f"on Dask cluster {cluster.scheduler_address}" in r.stdout
    assert outputs(out_dask) == outputs(out_pool)
    for name in outputs(out_pool):
        if not name.endswith(".ogg"):
            assert same_file(out_dask / name, out_pool / name), name


def test_dask_scheduler_and_workers_started_on_their_own(tree, model, tmp_path_factory):
    """The README's recipe: a scheduler and workers started as processes of their own. They import
    the tools' package (installed, or here the checkout's python/ on their path); both tools give
    on them what they give on the process pool."""
    out_pool, out_dask = tree.parent / "pool", tree.parent / "dask"
    assert tool(tree, out_pool, "--model", model, "-j", "2", "-q").returncode == 1
    analyze = tool_command("analyze")
    pool_scores = subprocess.run([*analyze, tree, tree.parent / "pool.csv", "-q"], env=child_env(), timeout=300)
    assert pool_scores.returncode == 1
    with dask_processes(tmp_path_factory.mktemp("cluster")) as address:
        r = tool(tree, out_dask, "--model", model, "--dask", address)
        assert r.returncode == 1 and "5 enhanced, 0 up to date, 1 failed" in r.stdout, r.stdout + r.stderr
        assert r.stderr.strip().splitlines()[1].startswith("veq-enhance: failed: bad.wav: cannot read"), r.stderr
        scores = subprocess.run([*analyze, tree, tree.parent / "dask.csv", "--dask", address, "-q"], env=child_env(),
                                capture_output=True, text=True, timeout=300)
        assert scores.returncode == 1 and "veq-analyze: failed: bad.wav: cannot read" in scores.stderr, scores.stderr
    assert outputs(out_dask) == outputs(out_pool)
    for name in outputs(out_pool):
        if not name.endswith(".ogg"):
            assert same_file(out_dask / name, out_pool / name), name
    assert (tree.parent / "dask.csv").read_text() == (tree.parent / "pool.csv").read_text()


def test_dask_scheduler_without_the_tools_is_one_line(tree, model, tmp_path_factory):
    """A scheduler that cannot import the tools would fail every file with its own text; the tool
    says so once, whole."""
    folder = tmp_path_factory.mktemp("bare_cluster")
    fake = folder / "path" / "veq_cli"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError(\"No module named 'veq_cli'\")\n")
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(folder / "path"), env["PYTHONPATH"]])
    with dask_processes(folder, workers=0, env=env) as address:
        r = tool(tree, tree.parent / "o", "--model", model, "--dask", address)
    assert r.returncode == 1 and r.stdout == "", r.stdout
    assert r.stderr.strip() == (f"veq-enhance: error: the Dask scheduler at {address} cannot import veq_cli.enhance "
                                "(No module named 'veq_cli'): install the same packages there (for the folder "
                                "tools: pip install \"veq_sdk[dask]\")")


def test_unreachable_scheduler_is_one_line(tree, model):
    pytest.importorskip("distributed")
    r = tool(tree, tree.parent / "o", "--model", model, "--dask", "tcp://127.0.0.1:9",
             env={**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "3s"})
    assert r.returncode == 1 and r.stderr.strip().splitlines()[-1].startswith(
        "veq-enhance: error: cannot reach the Dask scheduler at tcp://127.0.0.1:9"), r.stderr


@pytest.mark.parametrize("backend", ["pool", "dask"])
def test_job_runs_set_up_once_per_worker_and_reports_each_file(tmp_path, backend, request):
    names = [f"f{i}" for i in range(12)] + ["fail", "bug"] + (["crash"] if backend == "pool" else [])
    tasks = [corpus.Task(f"/data/{n}", None, n) for n in names]
    job = RecordingJob(str(tmp_path))
    if backend == "pool":
        results = list(corpus.run_job(job, tasks, workers=3))
    else:
        cluster = request.getfixturevalue("cluster")
        results = list(corpus.run_job(job, tasks, dask=cluster.scheduler_address,
                                      modules=[os.path.join(ROOT, "tests", "python", "corpus_jobs.py")]))
        # The code sent to the workers is not imported again here, where the LocalCluster's
        # scheduler runs: the caller's classes stay the ones its objects were made from.
        assert sys.modules["veq_cli.corpus"] is corpus and sys.modules["corpus_jobs"].RecordingJob is RecordingJob
    by_name = {o.task.name: o for o in results}
    assert sorted(by_name) == sorted(names) and len(results) == len(names)
    assert by_name["fail"].error == "cannot read /data/fail: made to fail"
    assert by_name["bug"].error == "ValueError: an unexpected fault with a second line"
    if backend == "pool":
        assert by_name["crash"].error == "the worker process died while processing it"
    good = [by_name[n] for n in names if n.startswith("f") and n != "fail"]
    assert all(o.ok and o.value[1] == o.task.name for o in good)
    # One set-up in each worker process that ran files, whatever the number of files. When a worker
    # dies the pool stops the others, and one stopped while still setting up leaves its file empty
    # (it ran none; its files ran again elsewhere).
    setups = {p.name: p.read_text() for p in tmp_path.iterdir() if p.name.startswith("setup-")}
    assert set(setups.values()) <= {"x", ""}
    assert all(setups.get(f"setup-{o.value[0]}") == "x" for o in good)


@pytest.mark.parametrize("backend", ["pool", "dask"])
def test_files_go_out_longest_first(tmp_path, backend):
    # Paths in another order than lengths; equal lengths keep their order, unknown ones (0) go last.
    lengths = {"a": 3.0, "b": 40.0, "c": 0.0, "d": 12.5, "e": 40.0, "f": 7.0, "g": 25.0}
    longest_first = ["b", "e", "g", "d", "f", "a", "c"]
    tasks = [corpus.Task(f"/data/{n}", None, n, s) for n, s in lengths.items()]
    job = RecordingJob(str(tmp_path))
    if backend == "pool":
        results = list(corpus.run_job(job, tasks, workers=1))
    else:
        distributed = pytest.importorskip("distributed")
        # One worker with one thread runs the files one by one, in the order the scheduler hands them out.
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0",
                                      silence_logs=40) as cluster:
            results = list(corpus.run_job(job, tasks, dask=cluster.scheduler_address))
    [ran] = [p for p in tmp_path.iterdir() if p.name.startswith("ran-")]
    assert ran.read_text().split() == longest_first
    assert sorted(o.task.name for o in results) == sorted(lengths) and all(o.ok for o in results)


def test_one_progress_bar_over_the_folder_on_a_terminal(tree, model):
    status, _, seen = run_on_terminal([*TOOL, str(tree), str(tree.parent / "out"), "--model", str(model)])
    text = seen.decode("utf-8", "replace")
    assert status == 1
    assert "100%" in text and "2.5/2.5 s audio, 6/6 files" in text and "failed: bad.wav" in text, text


def test_progress_on_many_short_files_ends_at_the_whole_and_never_past_it(tmp_path, model):
    # 40 files of 0.3 s: counted in hours and rounded per file, they went past the total (tqdm
    # warned that it clamped) while the bar showed "0.00/0.00 h".
    src = tmp_path / "in"
    src.mkdir()
    for i in range(40):
        sf.write(str(src / f"f{i:02}.wav"), noise(4800, 1, i), 16000, subtype="PCM_16")
    status, _, seen = run_on_terminal([*TOOL, str(src), str(tmp_path / "out"), "--model", str(model), "-j", "2"])
    text = seen.decode("utf-8", "replace")
    assert status == 0
    assert "12.0/12.0 s audio, 40/40 files" in text and "100%" in text, text
    assert "Warning" not in text and "clamping" not in text, text
    percents = [int(p) for p in re.findall(r"(\d+)%\|", text)]
    assert percents == sorted(percents) and max(percents) == 100


def test_outputs_made_with_other_settings_are_made_again(tree, model, tmp_path):
    """Each output records the model (id and SHA-256), level, block and sample format it was made
    with: a re-run with other settings makes it again, one with the same keeps it."""
    (tree / "bad.wav").unlink()
    (tree / "e.ogg").unlink()  # Vorbis has no PCM_24
    out = tree.parent / "out"
    other = tmp_path / "other.veqmodel"
    write_model(str(other), ModelSection(id="dfn-other-16khz", network=random_network("dfn", seed=6),
                                         metadata=example_metadata("enhancement", example_stft(16000, 320, 160))))

    def times():
        return {n: os.stat(out / n).st_mtime_ns for n in outputs(out)}

    runs = [  # (options, what the summary says, whether the outputs are made again)
        ([], "4 enhanced, 0 up to date", True),
        ([], "0 enhanced, 4 up to date", False),
        (["--level", "0.5"], "4 enhanced (4 made before with other settings), 0 up to date", True),
        (["--level", "0.5"], "0 enhanced, 4 up to date", False),
        (["--level", "0.5", "--subtype", "PCM_24"], "4 enhanced (4 made before with other settings)", True),
        (["--level", "0.5", "--subtype", "pcm_24"], "0 enhanced, 4 up to date", False),
        (["--level", "0.5", "--subtype", "PCM_24", "--model", other], "4 enhanced (4 made before", True),
        (["--level", "0.5", "--subtype", "PCM_24", "--model", other, "--force"], "4 enhanced, 0 up to date", True),
    ]
    for options, says, made in runs:
        before = times() if out.exists() else {}
        r = tool(tree, out, *(["--model", model] if "--model" not in options else []), *options)
        assert r.returncode == 0 and says in r.stdout, (options, r.stdout, r.stderr)
        assert (times() != before) == made and len(times()) == 4, options
    # An output changed since it was made is not taken for ours.
    sf.write(str(out / "a.wav"), noise(8000, 1, 3), 16000, subtype="PCM_24")
    r = tool(tree, out, "--model", other, "--level", "0.5", "--subtype", "PCM_24", "-q")
    assert r.returncode == 0 and r.stdout == ""
    single = tmp_path / "single.wav"
    assert tool(tree / "a.wav", single, "--model", other, "--level", "0.5", "--subtype", "PCM_24",
                "-q").returncode == 0
    assert same_file(out / "a.wav", single)


def test_folder_summary_says_what_it_found_and_used(tmp_path, model):
    src = tmp_path / "in"
    (src / "sub").mkdir(parents=True)
    (src / "notes.txt").write_text("no audio here")
    r = tool(src, tmp_path / "out", "--model", model)
    assert r.returncode == 0 and r.stderr == f"veq-enhance: warning: no audio files in {src}\n", r.stderr
    sf.write(str(src / "sub" / "one.wav"), noise(8000, 1, 1), 16000, subtype="PCM_16")
    r = tool(src, tmp_path / "out", "--model", model, "-j", "4")
    assert r.returncode == 0 and r.stderr == ""
    assert "1 enhanced" in r.stdout and "on 1 of 4 worker(s) (1 file(s) to do)" in r.stdout, r.stdout


def test_unlisted_folder_and_undecodable_name_fail_alone(tree, model, monkeypatch, capsys):
    """A folder that cannot be listed and a file whose name is not UTF-8 are failures with their
    reasons; the other files go on. In this process, so that the listing can be refused also to root."""
    from veq_cli import enhance

    (tree / "bad.wav").unlink()
    locked = tree / "locked"
    locked.mkdir()
    sf.write(str(locked / "x.wav"), noise(8000, 1, 1), 16000, subtype="PCM_16")
    os.close(os.open(os.fsencode(tree) + b"/caf\xe9.wav", os.O_CREAT | os.O_WRONLY, 0o644))
    scandir = os.scandir

    def refusing(path="."):
        if os.fspath(path) == str(locked):
            raise PermissionError(13, "Permission denied", os.fspath(path))
        return scandir(path)

    monkeypatch.setattr(os, "scandir", refusing)
    term = signal.getsignal(signal.SIGTERM)
    try:
        status = enhance.main([str(tree), str(tree.parent / "out"), "--model", str(model), "-j", "1"])
    finally:
        signal.signal(signal.SIGTERM, term)
    got = capsys.readouterr()
    assert status == 1
    failed = [line for line in got.err.splitlines() if ": failed: " in line]
    assert failed == [f"veq-enhance: failed: caf\\udce9.wav: cannot read {tree}/caf\\udce9.wav: the file name is not "
                      "valid UTF-8",
                      f"veq-enhance: failed: locked/: cannot list {locked}: Permission denied"], got.err
    assert "6 file(s): 5 enhanced, 0 up to date, 2 failed" in got.out
    assert outputs(tree.parent / "out") == sorted(name for name, *_ in TREE)


def children(pid):
    """The process ids whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def describe(pid):
    """What a process is and where each of its threads waits: for a failure to say."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().replace(b"\0", b" ").decode(errors="replace")[-120:]
        threads = []
        for tid in sorted(os.listdir(f"/proc/{pid}/task")):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                name, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                threads.append(f"{name} {rest.split()[0]} {f.read() or '-'}")
        return f"{pid} [{command}]: " + ", ".join(threads)
    except OSError:
        return f"{pid}: gone"


# A pool worker on its own: its parent is the pid given; "no-pdeathsig" takes the kernel's signal
# back, as where it cannot be had or went to a thread that was not waiting.
WORKER = """
import ctypes, os, sys
from veq_cli import corpus
from corpus_jobs import RecordingJob
corpus._init_pool_worker(int(sys.argv[1]))
if sys.argv[2] == "no-pdeathsig":
    ctypes.CDLL(None).prctl(corpus.PR_SET_PDEATHSIG, 0, 0, 0, 0)
print("ready", flush=True)
if sys.argv[3] == "idle":
    r, w = os.pipe()
    os.read(r, 1)  # a wait that only a signal to this thread ends
else:
    print(corpus._run_one(RecordingJob(sys.argv[4]), corpus.Task("/x", None, sys.argv[3], 1.0)), flush=True)
"""


def test_a_worker_whose_job_swallows_the_stop_still_ends(tmp_path):
    r = subprocess.run([sys.executable, "-c", WORKER, str(os.getpid()), "pdeathsig", "swallow", str(tmp_path)],
                       env=child_env(), capture_output=True, text=True, timeout=60)
    assert r.returncode == 128 + signal.SIGTERM and r.stdout == "ready\n", (r.stdout, r.stderr)


def test_an_idle_worker_ends_with_its_parent_without_the_kernels_signal(tmp_path):
    # The parent starts the worker, waits until it is ready and exits; the worker's watch must see it.
    parent = ("import subprocess, sys\n"
              "p = subprocess.Popen([sys.executable, '-c', sys.argv[1], str(__import__('os').getpid()), "
              "'no-pdeathsig', 'idle'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)\n"
              "assert p.stdout.readline() == 'ready\\n'\n"
              "print(p.pid, flush=True)\n")
    r = subprocess.run([sys.executable, "-c", parent, WORKER], env=child_env(), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    worker = int(r.stdout)
    deadline = time.monotonic() + 20
    while alive(worker):
        assert time.monotonic() < deadline, "the worker outlived its parent: " + describe(worker)
        time.sleep(0.05)


def test_workers_end_when_the_parent_is_killed_outright(tmp_path, model):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    for i in range(4):
        sf.write(str(src / f"f{i}.wav"), noise(16000 * 120, 1, i), 16000, subtype="PCM_16")
    p = subprocess.Popen([*TOOL, str(src), str(out), "--model", str(model), "-j", "2"], env=child_env(),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while not (out.exists() and [q for q in out.iterdir() if q.name.startswith(".enhance-") and q.stat().st_size]):
        assert p.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)
    workers = children(p.pid)
    assert workers
    p.kill()  # the parent alone: nothing in it can stop the workers
    p.wait()
    deadline = time.monotonic() + 20
    while any(alive(w) for w in workers):
        assert time.monotonic() < deadline, \
            "workers outlived their parent: " + "; ".join(describe(w) for w in workers if alive(w))
        time.sleep(0.05)
    # They stopped as on SIGTERM: their files in progress unwound, no temporary left.
    assert [q.name for q in out.iterdir() if q.name.startswith(".enhance-")] == []
