"""veq-plugin install/uninstall in a temporary home: where the files go, the record of what was
written, and the files it must leave alone (someone else's, changed ones, symbolic links)."""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path

import pytest

import plugin_files
import veq_plugin
from veq_plugin import cli

BUNDLE_BYTES = {"libveq_plugin.so": b"\x7fELF not really", "manifest.ttl": b"@prefix manifest\n",
                "veq.ttl": b"@prefix ports\n"}


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home folder with the XDG variables unset, and a stand-in bundle (the file handling does not
    look inside the files)."""
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    for name, data in BUNDLE_BYTES.items():
        (bundle / name).write_bytes(data)
    monkeypatch.setenv(veq_plugin.BUNDLE_ENV, str(bundle))
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "LADSPA_PATH", "LV2_PATH"):
        monkeypatch.delenv(var, raising=False)
    return h


def targets(home: Path, config: Path | None = None) -> dict[str, Path]:
    config = config or home / ".config"
    return {"ladspa": home / ".ladspa" / "libveq_plugin.so", "lv2": home / ".lv2" / "veq.lv2" / "libveq_plugin.so",
            "manifest": home / ".lv2" / "veq.lv2" / "manifest.ttl", "ttl": home / ".lv2" / "veq.lv2" / "veq.ttl",
            "conf": config / "pipewire" / "pipewire.conf.d" / "veq-denoise.conf"}


def record_path(home: Path) -> Path:
    return home / ".local" / "share" / "veq_sdk" / "plugin-install.json"


def tree(folder: Path) -> dict[str, bytes | str]:
    """Everything under `folder`: files with their bytes, links with their targets, folders."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(folder))
            out[rel] = ("-> " + os.readlink(p)) if p.is_symlink() else (p.read_bytes() if p.is_file() else "dir")
    return out


def run(capsys, *args) -> tuple[int, str, str]:
    code = cli.main(list(args))
    out = capsys.readouterr()
    return code, out.out, out.err


def test_round_trip_writes_each_file_once_and_leaves_nothing(home, tmp_path, monkeypatch, capsys):
    config = tmp_path / "elsewhere" / "config"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    before = tree(tmp_path)
    code, out, err = run(capsys, "install")
    assert (code, err) == (0, "")
    where = targets(home, config)
    for key, name in (("ladspa", "libveq_plugin.so"), ("lv2", "libveq_plugin.so"), ("manifest", "manifest.ttl"),
                      ("ttl", "veq.ttl")):
        assert where[key].read_bytes() == BUNDLE_BYTES[name], key
    # PipeWire looks a bare plugin name up only in the system folders: the drop-in names the copy.
    conf = where["conf"].read_text()
    assert f'plugin  = "{where["ladspa"]}"' in conf and "label   = veq_denoise_mono" in conf
    assert 'node.description = "Noise-suppressed microphone"' in conf
    record = json.loads(record_path(home).read_text())
    assert record["files"] == {str(p): hashlib.sha256(p.read_bytes()).hexdigest() for p in where.values()}
    assert "systemctl --user restart pipewire" in out

    code, out, err = run(capsys, "uninstall")
    assert (code, err) == (0, "")
    assert tree(tmp_path) == before
    # Nothing recorded any more: a second uninstall says so and succeeds.
    code, out, _ = run(capsys, "uninstall")
    assert code == 0 and "nothing to remove" in out


def test_reinstall_is_idempotent_and_keeps_folders_that_were_there(home, tmp_path, capsys):
    (home / ".ladspa").mkdir()
    (home / ".ladspa" / "other.so").write_bytes(b"someone else's plugin")
    assert run(capsys, "install")[0] == 0
    first, record = tree(tmp_path), record_path(home).read_text()
    code, out, err = run(capsys, "install")
    assert (code, err) == (0, "") and out.count("up to date") == 5
    assert tree(tmp_path) == first and record_path(home).read_text() == record
    assert run(capsys, "uninstall")[0] == 0
    assert tree(home) == {".ladspa": "dir", ".ladspa/other.so": b"someone else's plugin"}


def test_a_copy_of_the_same_bytes_already_there_is_used_but_not_recorded(home, capsys):
    ladspa = targets(home)["ladspa"]
    ladspa.parent.mkdir()
    ladspa.write_bytes(BUNDLE_BYTES["libveq_plugin.so"])  # copied there by hand before
    code, out, err = run(capsys, "install")
    assert (code, err) == (0, "") and "already there" in out
    assert str(ladspa) not in json.loads(record_path(home).read_text())["files"]
    assert run(capsys, "uninstall")[0] == 0
    assert tree(home) == {".ladspa": "dir", ".ladspa/libveq_plugin.so": BUNDLE_BYTES["libveq_plugin.so"]}


def test_an_upgrade_replaces_unchanged_files_it_wrote(home, capsys):
    assert run(capsys, "install")[0] == 0
    Path(os.environ[veq_plugin.BUNDLE_ENV], "veq.ttl").write_bytes(b"@prefix ports, version 2\n")
    assert run(capsys, "install")[0] == 0
    assert targets(home)["ttl"].read_bytes() == b"@prefix ports, version 2\n"
    assert run(capsys, "uninstall")[0] == 0 and tree(home) == {}


@pytest.mark.parametrize("target", ["ladspa", "ttl", "conf"])
@pytest.mark.parametrize("kind", ["file", "link"])
def test_a_foreign_file_in_the_way_is_refused_unless_forced(home, tmp_path, capsys, target, kind):
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"not ours")
    path = targets(home)[target]
    path.parent.mkdir(parents=True)
    if kind == "file":
        path.write_bytes(b"someone else's")
    else:
        path.symlink_to(outside)
    before = tree(tmp_path)
    code, out, err = run(capsys, "install")
    assert code == 2 and len(err.splitlines()) == 1, err
    assert str(path) in err and "--force" in err
    assert tree(tmp_path) == before  # nothing written, the record included

    code, out, err = run(capsys, "install", "--force")
    assert code == 0, err
    assert not path.is_symlink() and outside.read_bytes() == b"not ours"
    assert run(capsys, "uninstall")[0] == 0
    assert not path.exists() and outside.read_bytes() == b"not ours"


@pytest.mark.parametrize("change", ["edited", "replaced by a link"])
def test_a_changed_file_is_kept_by_uninstall_unless_forced(home, tmp_path, capsys, change):
    assert run(capsys, "install")[0] == 0
    conf = targets(home)["conf"]
    # The user's copy kept elsewhere (a dotfiles folder), linked in: the same bytes, yet not a file
    # install wrote, and never removed through the link.
    outside = tmp_path / "outside.conf"
    conf_bytes = conf.read_bytes()
    outside.write_bytes(conf_bytes)
    if change == "edited":
        conf.write_text(conf.read_text().replace("= 1.0", "= 0.5"))
    else:
        conf.unlink()
        conf.symlink_to(outside)
    kept = tree(conf.parent)

    code, out, err = run(capsys, "uninstall")
    assert code == 1 and len(err.splitlines()) == 1 and str(conf) in err, err
    assert tree(conf.parent) == kept
    assert not targets(home)["ladspa"].exists() and not (home / ".lv2").exists()
    # A reinstall does not overwrite the change either.
    assert run(capsys, "install")[0] == 2
    assert tree(conf.parent) == kept

    code, out, err = run(capsys, "uninstall", "--force")
    assert (code, err) == (0, "")
    assert tree(home) == {} and outside.read_bytes() == conf_bytes


def test_a_folder_swapped_for_a_link_is_never_followed(home, tmp_path, capsys):
    """The bundle folder replaced by a link to another copy of the same files (a system-wide one,
    say): uninstall must not remove those, --force or not; install will not write through it."""
    assert run(capsys, "install")[0] == 0
    bundle = targets(home)["ttl"].parent
    elsewhere = tmp_path / "system" / "veq.lv2"
    elsewhere.parent.mkdir()
    bundle.rename(elsewhere)
    bundle.symlink_to(elsewhere)
    system = tree(elsewhere)
    for force in ([], ["--force"]):
        code, out, err = run(capsys, "uninstall", *force)
        assert code == 1 and len(err.splitlines()) == 3 and "not followed" in err, err
        assert tree(elsewhere) == system
    code, out, err = run(capsys, "install", "--force")
    assert code == 2 and "not followed" in err and tree(elsewhere) == system
    bundle.unlink()
    assert run(capsys, "uninstall")[0] == 0 and tree(home) == {}


@pytest.mark.parametrize("bundle,message", [
    ("empty", "cannot read the plugin file"),
    ("checkout", "carries no plugin files"),
])
def test_missing_plugin_files_fail_in_one_line_and_write_nothing(home, tmp_path, monkeypatch, capsys, bundle,
                                                                 message):
    if bundle == "empty":
        (tmp_path / "empty").mkdir()
        monkeypatch.setenv(veq_plugin.BUNDLE_ENV, str(tmp_path / "empty"))
    else:
        monkeypatch.delenv(veq_plugin.BUNDLE_ENV)
        if veq_plugin.bundle_dir() is not None:
            pytest.skip("this veq_plugin is an installed wheel's, which has the files")
    code, out, err = run(capsys, "install")
    assert code == 1 and len(err.splitlines()) == 1 and message in err, err
    assert tree(home) == {}


def test_an_unreadable_record_stops_both_commands(home, capsys):
    record = record_path(home)
    record.parent.mkdir(parents=True)
    record.write_text("{not json")
    for command in ("install", "uninstall"):
        code, out, err = run(capsys, command)
        assert code == 1 and "not a record veq-plugin wrote" in err, err
    assert tree(home / ".local") == {"share": "dir", "share/veq_sdk": "dir",
                                     "share/veq_sdk/plugin-install.json": b"{not json"}


def test_prefix_stands_for_home_and_the_installed_ladspa_file_loads(tmp_path, monkeypatch, capsys):
    bundle = plugin_files.bundle()
    if bundle is None:
        pytest.skip(plugin_files.NO_BUNDLE)
    monkeypatch.setenv(veq_plugin.BUNDLE_ENV, str(bundle))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "not-this-one"))
    prefix = tmp_path / "prefix"
    assert run(capsys, "install", "--prefix", str(prefix))[0] == 0
    assert targets(prefix)["conf"].is_file() and not (tmp_path / "not-this-one").exists()
    host = plugin_files.Ladspa(targets(prefix)["ladspa"])
    assert host.labels() == [veq_plugin.LADSPA_LABELS["mono"], veq_plugin.LADSPA_LABELS["stereo"]]
    assert run(capsys, "uninstall", "--prefix", str(prefix))[0] == 0
    assert not prefix.exists() or tree(prefix) == {}
