"""The enhance tool (veq-enhance, python/veq_cli/enhance.py) as a user runs it: file types, channels, rates, errors."""

import os
import re
import resource
import shutil
import signal as signals
import stat
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import veq_models
from conftest import write_enhancement_models, ROOT, child_env, run_on_terminal, tool_command

sf = pytest.importorskip("soundfile")

TOOL = tool_command("enhance")


def run_tool(*args, tool=TOOL, **kwargs):
    return subprocess.run([*tool, *map(str, args)], capture_output=True, text=True, timeout=120,
                          env=child_env(kwargs.pop("env", None)), **kwargs)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return write_enhancement_models(tmp_path_factory.mktemp("enhance_models"), "tool", seed=3)


def signal(frames, channels, rate, seed=0):
    """A different signal on every channel: a tone at its own pitch plus a little noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    cols = [0.4 * np.sin(2 * np.pi * (220.0 * (c + 1)) * t) + 0.02 * rng.standard_normal(frames)
            for c in range(channels)]
    return np.stack(cols, axis=1)


def write_input(path, fmt, subtype, channels, rate, seconds=0.4, seed=0):
    data = signal(int(rate * seconds), channels, rate, seed)
    sf.write(str(path), data, rate, subtype=subtype, format=fmt)
    return data


FORMATS = [
    # (extension, file type, sample format, channels, rate)
    ("wav", "WAV", "PCM_16", 1, 16000),
    ("wav", "WAV", "PCM_24", 2, 48000),
    ("wav", "WAV", "PCM_32", 1, 44100),
    ("wav", "WAV", "FLOAT", 3, 22050),
    ("wav", "WAV", "DOUBLE", 1, 8000),
    ("wav", "WAV", "PCM_U8", 1, 16000),
    ("wav", "WAVEX", "PCM_24", 6, 48000),
    ("flac", "FLAC", "PCM_16", 2, 44100),
    ("flac", "FLAC", "PCM_24", 1, 96000),
    ("ogg", "OGG", "VORBIS", 2, 48000),
]


@pytest.mark.parametrize("ext,fmt,subtype,channels,rate", FORMATS, ids=[f"{f[1]}-{f[2]}-{f[3]}ch-{f[4]}" for f in FORMATS])
def test_output_keeps_rate_channels_and_format(tmp_path, models, ext, fmt, subtype, channels, rate):
    src, out = tmp_path / f"in.{ext}", tmp_path / f"out.{ext}"
    write_input(src, fmt, subtype, channels, rate)
    r = run_tool(src, out, "--model", models["dfn"], "--level", "0.8")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    got, want = sf.info(str(out)), sf.info(str(src))
    assert (got.format, got.subtype, got.channels, got.samplerate, got.frames) == \
           (want.format, want.subtype, want.channels, want.samplerate, want.frames)
    data = sf.read(str(out), always_2d=True)[0]
    assert np.all(np.isfinite(data))
    line = r.stdout.strip().splitlines()[-1]
    assert "model 'dfn-tool-16khz' (16000 Hz)" in line and "delay" in line and "real-time factor" in line
    assert f"{channels} channel(s) at {rate} Hz" in line
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".enhance-")] == []
    # The output gets the permissions of any new file, not those of a private temporary.
    mask = os.umask(0)
    os.umask(mask)
    assert os.stat(out).st_mode & 0o777 == 0o666 & ~mask


@pytest.mark.parametrize("channels,rate", [(2, 16000), (4, 48000), (3, 44100)])
def test_channels_stay_apart_and_aligned(tmp_path, models, channels, rate):
    # At level 0 a processor returns its input delayed by its audio delay, which the tool removes:
    # every output channel must be its own input channel, sample for sample.
    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    data = write_input(src, "WAV", "FLOAT", channels, rate, seconds=0.5).astype(np.float32)
    r = run_tool(src, out, "--model", models["dfn"], "--level", "0")
    assert r.returncode == 0, r.stderr
    got = sf.read(str(out), dtype="float32", always_2d=True)[0]
    np.testing.assert_array_equal(got, data)


def test_subtype_option_picks_the_output_sample_format(tmp_path, models):
    src = tmp_path / "in.wav"
    write_input(src, "WAV", "PCM_16", 1, 16000)
    r = run_tool(src, tmp_path / "out.wav", "--model", models["dfn"], "--subtype", "float")
    assert r.returncode == 0, r.stderr
    assert sf.info(str(tmp_path / "out.wav")).subtype == "FLOAT"
    # Another file type than the input's: FLAC cannot hold float samples, so its default is used.
    r = run_tool(src, tmp_path / "out.flac", "--model", models["dfn"], "-q")
    assert r.returncode == 0 and r.stdout == "" and r.stderr == ""
    assert sf.info(str(tmp_path / "out.flac")).format == "FLAC"


def test_output_is_never_the_input(tmp_path, models):
    src = tmp_path / "in.flac"
    write_input(src, "FLAC", "PCM_24", 2, 16000)
    (tmp_path / "link.flac").symlink_to(src)
    os.link(src, tmp_path / "hard.flac")
    before = src.read_bytes()
    for out in (src, tmp_path / "link.flac", tmp_path / "hard.flac", f"{tmp_path}/./in.flac"):
        r = run_tool(src, out, "--model", models["dfn"])
        assert r.returncode == 2 and r.stdout == "", r.stderr
        assert r.stderr == (f"veq-enhance: error: OUTPUT is the INPUT file itself ({out}): the input is never "
                            "overwritten; give another OUTPUT (--help for more)\n")
    assert src.read_bytes() == before


def test_float_input_to_flac_keeps_24_bits_and_says_so(tmp_path, models):
    src, out = tmp_path / "in.wav", tmp_path / "out.flac"
    write_input(src, "WAV", "FLOAT", 1, 16000)
    r = run_tool(src, out, "--model", models["dfn"])
    assert r.returncode == 0, r.stderr
    assert sf.info(str(out)).subtype == "PCM_24"
    assert "PCM_24 (a FLAC file cannot hold the input's FLOAT)" in r.stdout


# (input sample format, three loud samples): doubles beyond float32's range are clipped as any
# other loud sample, not narrowed to infinity and taken as 0.
LOUD = [("FLOAT", [9.0, -100.0, 8.0]), ("DOUBLE", [1e300, -1e300, 8.0]), ("DOUBLE", [1e39, -3.5e38, 8.0])]


@pytest.mark.parametrize("subtype,loud", LOUD, ids=["float", "double-1e300", "double-past-float32"])
def test_input_beyond_the_bound_is_clipped_there_with_a_warning(tmp_path, models, subtype, loud):
    # At level 0 the passthrough model returns its input: what the processor got, sample for sample.
    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    data = (0.3 * signal(16000, 1, 16000)).astype(np.float32).astype(np.float64)
    data[[10, 20, 30], 0] = loud
    data[40, 0] = np.nan
    sf.write(str(src), data, 16000, subtype=subtype)
    r = run_tool(src, out, "--model", models["passthrough"], "--level", "0")
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [
        f"veq-enhance: warning: {src}: 1 non-finite input sample(s) (NaN or infinity) taken as 0",
        f"veq-enhance: warning: {src}: 2 input sample(s) beyond +-8 (+18 dBFS) clipped there"]
    want = data.copy()
    want[[10, 20, 30, 40], 0] = [8.0, -8.0, 8.0, 0.0]
    np.testing.assert_array_equal(sf.read(str(out), dtype="float32", always_2d=True)[0], want)


# (name, arguments, exit status, what the message says, the path it names); {t} is the test's folder.
MISTAKES = [
    ("missing input", "{t}/nope.wav {t}/o.wav --model {dfn}", 1, "input not found", "{t}/nope.wav"),
    ("unreadable input", "{t}/garbage.wav {t}/o.wav --model {dfn}", 1, "cannot read", "{t}/garbage.wav"),
    ("input is a directory", "{t} {t}/o.wav --model {dfn}", 1, "is a directory", "{t}"),
    ("level above 1", "{t}/good.wav {t}/o.wav --model {dfn} --level 2", 2, "outside 0..1", None),
    ("level not a number", "{t}/good.wav {t}/o.wav --model {dfn} --level loud", 2, "not a number", None),
    ("block not positive", "{t}/good.wav {t}/o.wav --model {dfn} --block 0", 2, "positive", None),
    ("block beyond any", "{t}/good.wav {t}/o.wav --model {dfn} --block 99999999999999999999", 2, "longest block",
     None),
    ("truncated input", "{t}/cut.flac {t}/o.wav --model {dfn}", 1, "cannot read {t}/cut.flac at", "{t}/cut.flac"),
    ("zero-byte input", "{t}/zero.wav {t}/o.wav --model {dfn}", 1, "cannot read {t}/zero.wav: empty file", None),
    # Never opened: reading a FIFO's header waits for a writer forever, a device never ends.
    ("FIFO input", "{t}/pipe.wav {t}/o.wav --model {dfn}", 1, "it is a FIFO, not a regular file", "{t}/pipe.wav"),
    ("device input", "{t}/device.wav {t}/o.wav --model {dfn}", 1, "it is a character device, not a regular file",
     "{t}/device.wav"),
    ("force for one file", "{t}/good.wav {t}/o.wav --model {dfn} --force", 2, "--force is for a folder", None),
    ("unknown option", "{t}/good.wav {t}/o.wav --levle 1", 2, "unrecognized arguments: --levle", None),
    ("no output", "{t}/good.wav --model {dfn}", 2, "OUTPUT", None),
    ("missing model", "{t}/good.wav {t}/o.wav --model {t}/none.veqmodel", 1, "model not found", "{t}/none.veqmodel"),
    ("invalid model", "{t}/good.wav {t}/o.wav --model {t}/empty.veqmodel", 1, "cannot load model",
     "{t}/empty.veqmodel"),
    ("model of another kind", "{t}/good.wav {t}/o.wav --model {vad}", 1,
     "model 'vad-tool-16khz' is a VAD model, not an enhancement model (the enhancement models: enhancement-48k-q8, "
     "enhancement-q8", None),
    ("VAD model by name", "{t}/good.wav {t}/o.wav --model vad", 1,
     "model 'vad' is a VAD model, not an enhancement model (the enhancement models: enhancement-48k-q8, "
     "enhancement-q8", None),
    ("analysis model by id", "{t}/good.wav {t}/o.wav --model veq-analysis-24k", 1,
     "model 'analysis-24k' is an analysis model, not an enhancement model", None),
    ("no such model", "{t}/good.wav {t}/o.wav --model enhancment", 1,
     "model not found: enhancment (neither a file nor a model's name or id", None),
    ("input name not UTF-8", "{t}/{latin} {t}/o.wav --model {dfn}", 1,
     "cannot read {t}/{latin_shown}: the file name is not valid UTF-8", None),
    ("output folder missing", "{t}/good.wav {t}/no/o.wav --model {dfn}", 1, "cannot write", "{t}/no/o.wav"),
    ("output is a directory", "{t}/good.wav {t}/folder --model {dfn}", 1, "is a directory", "{t}/folder"),
    ("unknown output type", "{t}/good.wav {t}/o.xyz --model {dfn}", 2, "file type", "{t}/o.xyz"),
    ("sample format the type cannot hold", "{t}/good.wav {t}/o.flac --model {dfn} --subtype FLOAT", 2,
     "cannot be written to a FLAC file", None),
]


@pytest.mark.parametrize("name,args,status,message,path", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_user_mistakes_give_one_clear_line(tmp_path, models, name, args, status, message, path):
    write_input(tmp_path / "good.wav", "WAV", "PCM_16", 1, 16000)
    (tmp_path / "garbage.wav").write_bytes(b"RIFF not really a wave file")
    (tmp_path / "zero.wav").write_bytes(b"")
    os.mkfifo(tmp_path / "pipe.wav")
    (tmp_path / "device.wav").symlink_to("/dev/zero")
    write_input(tmp_path / "whole.flac", "FLAC", "PCM_16", 1, 16000, seconds=4.0)
    whole = (tmp_path / "whole.flac").read_bytes()
    (tmp_path / "cut.flac").write_bytes(whole[:len(whole) // 2])  # a download that stopped halfway
    (tmp_path / "empty.veqmodel").write_bytes(b"")
    (tmp_path / "folder").mkdir()
    latin = os.fsdecode(b"caf\xe9.wav")  # a name of bytes that are not UTF-8
    os.link(tmp_path / "good.wav", os.path.join(tmp_path, latin))
    fill = {"t": tmp_path, "dfn": models["dfn"], "vad": models["vad"], "latin": latin,
            "latin_shown": latin.encode("utf-8", "backslashreplace").decode()}  # as the tool prints it
    r = run_tool(*args.format(**fill).split())
    assert r.returncode == status, r.stderr
    assert "Traceback" not in r.stderr
    # One line, whatever the mistake: a usage error says where to read more, not the whole usage.
    [last] = r.stderr.strip().splitlines()
    assert last.startswith("veq-enhance: error: ") and message.format(**fill) in last, last
    assert last.endswith(" (--help for more)") == (status == 2), last
    if path is not None:
        assert path.format(**fill) in last, last
    assert r.stdout == ""
    assert not (tmp_path / "o.wav").exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".enhance-")] == []


def test_default_model_and_demo(tmp_path):
    """With no arguments: the bundled demo clip into demo-enhanced.wav in the current folder, by
    the default model."""
    r = run_tool(cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sf.info(str(tmp_path / "demo-enhanced.wav")).frames == sf.info(veq_models.demo_clip()).frames
    assert "model 'enhancement-48k-q8'" in r.stdout and "demo-enhanced.wav" in r.stdout

@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bar_only_on_a_terminal(tmp_path, models, quiet):
    src = tmp_path / "in.wav"
    write_input(src, "WAV", "PCM_16", 1, 16000, seconds=3.0)
    args = [*TOOL, str(src), str(tmp_path / "o.wav"), "--model", str(models["dfn"])]
    if quiet:
        args.append("--quiet")
    status, stdout, seen = run_on_terminal(args)
    assert status == 0
    assert (b"s audio" in seen) != quiet
    assert (stdout == "") == quiet

    # Not a terminal: no bar, only the summary line.
    r = run_tool(src, tmp_path / "o.wav", "--model", models["dfn"])
    assert r.stderr == "" and len(r.stdout.strip().splitlines()) == 1


@pytest.mark.parametrize("fast", [False, True], ids=["default", "fast"])
def test_default_model_is_the_best_at_every_rate_and_fast_the_light_one(tmp_path, fast):
    """The 48 kHz model leads on the held-out sets at 16 kHz too (SI-SNR, DNSMOS); --fast takes the light one."""
    want = "model 'enhancement-q8' (16000 Hz)" if fast else "model 'enhancement-48k-q8' (48000 Hz)"
    for rate in (8000, 16000, 44100, 48000):
        src = tmp_path / f"in_{rate}.wav"
        write_input(src, "WAV", "PCM_16", 1, rate, seconds=0.5)
        r = run_tool(src, tmp_path / "o.wav", *(["--fast"] if fast else []))
        assert r.returncode == 0 and want in r.stdout, r.stdout + r.stderr


ENHANCERS = [name for name, entry in veq_models.MODELS.items() if entry.kind == "enhancement"]


@pytest.mark.parametrize("name", ENHANCERS)
def test_model_by_name_or_id_is_named_as_the_table_names_it(tmp_path, name):
    """The summary names a model as --model takes it, whether it was given by name, by its id (what
    the file calls itself) or by its file; what it prints, --model takes back."""
    src = tmp_path / "in.wav"
    write_input(src, "WAV", "PCM_16", 1, 16000, seconds=0.5)
    entry = veq_models.MODELS[name]
    outputs = []
    for value in dict.fromkeys([name, entry.id, veq_models.path(name)]):
        out = tmp_path / f"o{len(outputs)}.wav"
        r = run_tool(src, out, "--model", value)
        assert r.returncode == 0, r.stderr
        [printed] = re.findall(r"model '([^']*)'", r.stdout)
        assert printed == name, r.stdout
        outputs.append(out.read_bytes())
    assert len(set(outputs)) == 1  # the same model each time
    r = run_tool(src, tmp_path / "o.wav", "--model", name, "--fast")
    assert r.returncode == 2 and "not allowed with" in r.stderr


# (model, level, output sample format, what the output must be)
NONFINITE = [
    ("passthrough", "0", "FLOAT", "the input with the bad samples as 0"),
    ("dfn", "1", "PCM_16", "no full-scale samples"),
    ("dfn", "1", "FLOAT", "finite"),
]


@pytest.mark.parametrize("model,level,subtype,want", NONFINITE, ids=[f"{n[0]}-{n[2]}" for n in NONFINITE])
def test_nonfinite_input_samples_count_as_zero_with_a_warning(tmp_path, models, model, level, subtype, want):
    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    data = (0.3 * signal(16000, 1, 16000)).astype(np.float32)
    bad = [100, 5000, 5001, 12000]
    data[bad, 0] = [np.nan, np.inf, -np.inf, np.nan]
    sf.write(str(src), data, 16000, subtype="FLOAT")
    r = run_tool(src, out, "--model", models[model], "--level", level, "--subtype", subtype)
    assert r.returncode == 0, r.stderr
    assert r.stderr.strip() == f"veq-enhance: warning: {src}: 4 non-finite input sample(s) (NaN or infinity) taken as 0"
    got = sf.read(str(out), dtype="float32", always_2d=True)[0]
    assert np.all(np.isfinite(got))
    if want == "the input with the bad samples as 0":
        data[bad, 0] = 0.0
        np.testing.assert_array_equal(got, data)
    elif want == "no full-scale samples":
        assert np.abs(sf.read(str(out), dtype="int16")[0].astype(np.int32)).max() < 32000


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file another group needs root")
@pytest.mark.parametrize("what", ["a file", "a link to another's file"])
def test_replacing_an_output_keeps_its_mode_and_group(tmp_path, models, what):
    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    write_input(src, "WAV", "PCM_16", 1, 16000)
    old = out if what == "a file" else tmp_path / "theirs.wav"
    old.write_bytes(b"old")
    os.chown(old, 4321, 4242)
    os.chmod(old, 0o640 if what == "a file" else 0o666)
    if old != out:
        out.symlink_to(old)
    r = run_tool(src, out, "--model", models["dfn"])
    assert r.returncode == 0, r.stderr
    st = os.lstat(out)
    if what == "a file":
        assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o640, 4321, 4242)
    else:
        # The link goes, and a new file of ours takes its place: not theirs, nor writable by all.
        mask = os.umask(0)
        os.umask(mask)
        assert (stat.S_ISREG(st.st_mode), st.st_mode & 0o7777, st.st_uid) == (True, 0o666 & ~mask, os.geteuid())
        assert old.read_bytes() == b"old"
    assert sf.info(str(out)).frames == 6400


def default_sigint():
    # A shell that starts a job in the background has it ignore SIGINT, and Python keeps that:
    # the tool must meet Ctrl-C as a terminal would send it.
    signals.signal(signals.SIGINT, signals.SIG_DFL)


def test_sigterm_removes_the_temporary_like_ctrl_c(tmp_path, models):
    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    write_input(src, "WAV", "PCM_16", 1, 16000, seconds=600.0)  # long enough to be stopped midway
    for sig, status in [(signals.SIGTERM, 143), (signals.SIGINT, 130)]:
        p = subprocess.Popen([*TOOL, str(src), str(out), "--model", str(models["dfn"])],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=default_sigint, env=child_env())
        deadline = time.monotonic() + 60
        while not [q for q in tmp_path.iterdir() if q.name.startswith(".enhance-") and q.stat().st_size > 0]:
            assert p.poll() is None and time.monotonic() < deadline, p.communicate()
            time.sleep(0.01)
        p.send_signal(sig)
        stdout, stderr = p.communicate(timeout=60)
        assert p.returncode == status, stderr
        assert "Traceback" not in stderr
        assert sorted(q.name for q in tmp_path.iterdir()) == ["in.wav"]


@pytest.mark.parametrize("size", [40000, 20], ids=["mid-write", "at-the-header"])
def test_full_disk_and_size_limits_say_why(tmp_path, models, size):
    # A file size limit fails the write as a full disk does: with the system's reason, also when
    # not even the header fits (libsndfile then fails the open, and says only "System error").
    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    write_input(src, "WAV", "PCM_16", 1, 16000, seconds=3.0)

    def limit():
        signals.signal(signals.SIGXFSZ, signals.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    r = subprocess.run([*TOOL, str(src), str(out), "--model", str(models["dfn"])],
                       capture_output=True, text=True, timeout=120, preexec_fn=limit,
                       env=child_env())
    assert r.returncode == 1
    assert r.stderr.strip() == f"veq-enhance: error: cannot write {out}: File too large"
    assert sorted(q.name for q in tmp_path.iterdir()) == ["in.wav"]


def test_launcher_builds_only_a_missing_or_stale_module(tmp_path):
    # scripts/enhance in a copy of the repository whose python3 logs pip instead of running it.
    repo = tmp_path / "repo"
    for d in ("scripts", "src"):
        (repo / d).mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "scripts", "enhance"), repo / "scripts")
    for package in ("veq_cli", "veq_models", "veq_audio"):
        shutil.copytree(os.path.join(ROOT, "python", package), repo / "python" / package,
                        ignore=shutil.ignore_patterns("__pycache__"))
    log = tmp_path / "calls.log"
    (repo / "scripts" / "setup").write_text(f'echo "setup $*" >> {log}\n')
    for f in ("src/core.cc", "CMakeLists.txt", "pyproject.toml", "requirements-tool.txt"):
        (repo / f).write_text("")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").write_text(
        f'#!/bin/bash\nif [ "$1" = -m ] && [ "$2" = pip ]; then echo "pip $*" >> {log}; exit 0; fi\n'
        f'exec {sys.executable} "$@"\n')
    os.chmod(bin_dir / "python3", 0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"}

    def launch():
        log.write_text("")
        r = subprocess.run(["bash", str(repo / "scripts" / "enhance"), "--help"], capture_output=True, text=True,
                           timeout=120, env=env)
        assert r.returncode == 0 and "usage: veq-enhance" in r.stdout, r.stderr
        return log.read_text()

    old = time.time() - 365 * 86400  # the source is older than any installed module
    for f in ("src/core.cc", "src", "CMakeLists.txt", "pyproject.toml"):
        os.utime(repo / f, (old, old))
    assert launch() == ""
    (repo / "src" / "core.cc").write_text("// changed")  # now newer than the module
    calls = launch()
    assert "setup --build" in calls and "pip -m pip install -v --disable-pip-version-check" in calls, calls


def test_build_wheel_answers_help_and_installs_what_it_needs(tmp_path):
    # scripts/build-wheel in a copy of the repository whose python3 has no auditwheel and logs pip.
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "scripts", "build-wheel"), repo / "scripts")
    log = tmp_path / "calls.log"
    (repo / "scripts" / "setup").write_text(f'echo "setup $*" >> {log}\n')
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").write_text(
        f'#!/bin/bash\nif [ "$1" = -m ] && [ "$2" = pip ]; then echo "pip $*" >> {log}; exit 0; fi\n'
        f'if [ "$1" = -c ] && [ "$2" = "import auditwheel" ]; then exit 1; fi\n'
        f'if [ "$1" = -m ] && [ "$2" = auditwheel ]; then exit 1; fi\n'
        f'exec {sys.executable} "$@"\n')
    os.chmod(bin_dir / "python3", 0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    r = subprocess.run(["bash", str(repo / "scripts" / "build-wheel"), "--help"], capture_output=True, text=True,
                       env=env, timeout=60)
    assert r.returncode == 0 and "auditwheel and patchelf" in r.stdout and not log.exists()
    r = subprocess.run(["bash", str(repo / "scripts" / "build-wheel")], capture_output=True, text=True, env=env,
                       timeout=60)
    calls = log.read_text().splitlines()
    assert calls[0] == "setup --build" and "auditwheel>=6" in calls[1] and "patchelf>=0.17" in calls[1], calls
    assert r.returncode == 1 and "auditwheel could not repair the wheel" in r.stderr  # this pip built nothing


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full to stand for a full disk")
def test_a_full_disk_says_no_space_left(tmp_path, models, monkeypatch, capsys):
    """A disk with no room for the output's header: the temporary is /dev/full, which refuses every
    write as a full disk does. In this process, so that the temporary can be swapped."""
    from veq_cli import enhance

    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    write_input(src, "WAV", "PCM_16", 1, 16000)
    mkstemp = tempfile.mkstemp

    def on_full_disk(*args, **kwargs):
        fd, path = mkstemp(*args, **kwargs)
        os.unlink(path)
        os.symlink("/dev/full", path)
        return fd, path

    monkeypatch.setattr(tempfile, "mkstemp", on_full_disk)
    term = signals.getsignal(signals.SIGTERM)
    try:
        status = enhance.main([str(src), str(out), "--model", str(models["dfn"])])
    finally:
        signals.signal(signals.SIGTERM, term)
    assert status == 1
    assert capsys.readouterr().err == f"veq-enhance: error: cannot write {out}: No space left on device\n"
    assert sorted(q.name for q in tmp_path.iterdir()) == ["in.wav"]


def test_input_cut_while_it_is_read_fails_with_one_line(tmp_path, models):
    """A file cut short under the run (a download restarted, a disk cleaned) gave a short output
    and exit status 0; now the file fails, and no output is left."""
    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    write_input(src, "WAV", "PCM_16", 1, 16000, seconds=600.0)  # long enough to be cut midway
    p = subprocess.Popen([*TOOL, str(src), str(out), "--model", str(models["dfn"])], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=child_env())
    deadline = time.monotonic() + 60
    while not [q for q in tmp_path.iterdir() if q.name.startswith(".enhance-") and q.stat().st_size > 0]:
        assert p.poll() is None and time.monotonic() < deadline, p.communicate()
        time.sleep(0.01)
    os.truncate(src, 44 + 2 * 16000 * 10)  # its first 10 s
    stdout, stderr = p.communicate(timeout=120)
    assert p.returncode == 1 and stdout == "", stdout
    assert stderr.startswith(f"veq-enhance: error: cannot read {src}: it changed while it was read"), stderr
    assert len(stderr.splitlines()) == 1, stderr
    assert sorted(q.name for q in tmp_path.iterdir()) == ["in.wav"]


@pytest.mark.parametrize("tool", ["enhance", "analyze"])
def test_version_is_the_packages(tool):
    """--version, the package's metadata, the module's own version and the build's agree."""
    import importlib.metadata
    import tomllib

    import veq_sdk

    r = run_tool("--version", tool=tool_command(tool))
    assert r.returncode == 0 and r.stderr == "", r.stderr
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        declared = tomllib.load(f)["project"]["version"]
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        built = re.search(r"project\(veq_sdk VERSION ([0-9.]+)", f.read()).group(1)
    assert r.stdout == f"veq-{tool} {declared}\n"
    assert declared == built == veq_sdk.get_sdk_version() == importlib.metadata.version("veq_sdk")
