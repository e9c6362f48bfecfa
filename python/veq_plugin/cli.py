"""veq-plugin: puts the wheel's audio plugin where hosts and PipeWire find it, and takes it away.

    veq-plugin install [--prefix DIR] [--force]
    veq-plugin uninstall [--prefix DIR] [--force]

install writes the LADSPA file to ~/.ladspa/, the LV2 bundle to ~/.lv2/veq.lv2/ and the PipeWire
drop-in to $XDG_CONFIG_HOME/pipewire/pipewire.conf.d/ (~/.config by default), and records each file
it wrote with its SHA-256 in $XDG_DATA_HOME/veq_sdk/plugin-install.json (~/.local/share by default).
uninstall removes exactly the recorded files that are unchanged since. --prefix DIR stands for the
home folder (and DIR/.config, DIR/.local/share for the XDG folders).

Neither ever writes through or removes what a symbolic link points to, nor replaces a file it did
not write (or that was changed since) unless --force says so. Exit status: 0 done, 1 a failure or a
changed file kept by uninstall, 2 a usage mistake or a file in the way.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import hashlib
import json
import os
import re
import stat
import sys
import tempfile
from pathlib import Path
from typing import NamedTuple

import veq_plugin

PROG = "veq-plugin"
RECORD_NAME = "plugin-install.json"
RECORD_VERSION = 1
RESTART_HINT = ("restart PipeWire to load the drop-in: systemctl --user restart pipewire "
                "(or log out and in); then record from \"%s\"" % veq_plugin.SOURCE_DESCRIPTION)


class Refused(Exception):
    """A file in the way: exit status 2."""


class Failed(Exception):
    """The plugin files are missing or unreadable, or a write failed: exit status 1."""


class Places(NamedTuple):
    home: Path
    ladspa: Path  # the LADSPA folder
    lv2: Path  # the LV2 bundle folder (its parent is the LV2 folder)
    pipewire: Path  # PipeWire's drop-in folder
    record: Path  # what install wrote


def _xdg(name: str, default: Path) -> Path:
    """An XDG base folder: the variable when it holds an absolute path (relative ones are invalid
    by the XDG rules and ignored), else the default."""
    value = os.environ.get(name, "")
    return Path(value) if os.path.isabs(value) else default


def places(prefix: str | None) -> Places:
    if prefix is not None:
        home = Path(os.path.abspath(prefix))
        config, data = home / ".config", home / ".local" / "share"
    else:
        home = Path.home()
        config, data = _xdg("XDG_CONFIG_HOME", home / ".config"), _xdg("XDG_DATA_HOME", home / ".local" / "share")
    return Places(home, home / ".ladspa", home / ".lv2" / veq_plugin.BUNDLE,
                  config / "pipewire" / "pipewire.conf.d", data / "veq_sdk" / RECORD_NAME)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def file_sha256(path: Path) -> str | None:
    """The SHA-256 of a regular file at `path` itself; None for anything else (absent, a symbolic
    link, a folder), which is never taken for a file install wrote."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return None
        h = hashlib.sha256()
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
        return h.hexdigest()


def exists(path: Path) -> bool:
    """Anything at `path`, a dangling symbolic link included."""
    return os.path.lexists(path)


def pipewire_conf(plugin_path: Path) -> bytes:
    """The drop-in with the installed LADSPA file's absolute path: PipeWire looks a bare name up only
    in LADSPA_PATH and the system folders."""
    quoted = '"' + str(plugin_path).replace("\\", "\\\\").replace('"', '\\"') + '"'
    text, n = re.subn(r"^(\s*plugin\s*=\s*)libveq_plugin\s*$", lambda m: m.group(1) + quoted,
                      veq_plugin.pipewire_conf(), flags=re.M)
    if n != 1:
        raise Failed(f"the PipeWire drop-in {veq_plugin.PIPEWIRE_CONF} has no `plugin = libveq_plugin` line")
    return text.encode("utf-8")


def plan(where: Places) -> dict[Path, tuple[bytes, int]]:
    """What install writes: each target path with its bytes and permission bits."""
    bundle = veq_plugin.bundle_dir()
    if bundle is None:
        raise Failed("this veq_plugin carries no plugin files (a source checkout, or a wheel built without the "
                     f"ladspa-sdk and lv2-dev headers): set {veq_plugin.BUNDLE_ENV} to a build's "
                     f"plugin/{veq_plugin.BUNDLE} folder")
    files = {}
    for name in veq_plugin.BUNDLE_FILES:
        try:
            files[name] = (bundle / name).read_bytes()
        except OSError as e:
            raise Failed(f"cannot read the plugin file {bundle / name}: {e.strerror or e}") from None
    plugin = files[veq_plugin.PLUGIN_FILE]
    out = {where.ladspa / veq_plugin.PLUGIN_FILE: (plugin, 0o755)}
    for name, data in files.items():
        out[where.lv2 / name] = (data, 0o755 if name == veq_plugin.PLUGIN_FILE else 0o644)
    out[where.pipewire / veq_plugin.PIPEWIRE_CONF] = (pipewire_conf(where.ladspa / veq_plugin.PLUGIN_FILE), 0o644)
    return out


def read_record(where: Places) -> dict:
    """The record of the last install: {"files": {path: sha256}, "folders": {path: the real path of
    its folder then}, "dirs": [folders it created]}; an empty one when there is none. One that cannot be read is an error: without it, nothing here
    can tell the installed files from anyone else's."""
    try:
        raw = where.record.read_text(encoding="utf-8")
    except FileNotFoundError:
        return {"files": {}, "folders": {}, "dirs": []}
    except OSError as e:
        raise Failed(f"cannot read {where.record}: {e.strerror or e}") from None
    try:
        record = json.loads(raw)
        files, folders, dirs = record["files"], record["folders"], record["dirs"]
        if not (all(isinstance(m, dict) and all(isinstance(k, str) and isinstance(v, str) for k, v in m.items())
                    for m in (files, folders))
                and isinstance(dirs, list) and all(isinstance(d, str) for d in dirs)):
            raise TypeError
    except (ValueError, KeyError, TypeError):
        raise Failed(f"{where.record} is not a record veq-plugin wrote; remove it to start afresh") from None
    return {"files": files, "folders": folders, "dirs": dirs}


def write_atomic(path: Path, data: bytes, mode: int) -> None:
    """Writes a whole file or nothing: a temporary beside it renamed over it. The rename replaces a
    symbolic link at `path` itself, never the file it points to."""
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def make_dirs(folder: Path, created: list[str]) -> None:
    """Creates `folder` and its missing parents, adding each one created to `created` (outermost
    first), so that uninstall removes them again when they are left empty."""
    missing = []
    for p in [folder, *folder.parents]:
        if exists(p):
            break
        missing.append(p)
    for p in reversed(missing):
        try:
            os.mkdir(p)
        except FileExistsError:
            continue
        created.append(str(p))
    if not folder.is_dir():
        raise Failed(f"{folder} is not a folder")


def remove_empty_dirs(dirs: list[str]) -> list[str]:
    """Removes the folders of `dirs` that are empty, deepest first; returns those that stay."""
    kept = []
    for d in sorted(set(dirs), key=lambda p: p.count(os.sep), reverse=True):
        try:
            os.rmdir(d)
        except FileNotFoundError:
            continue
        except OSError:  # not empty, not a folder (a link now stands there): not ours to remove
            if exists(Path(d)):
                kept.append(d)
    return sorted(kept)


def save_record(where: Places, files: dict[str, str], folders: dict[str, str], dirs: list[str]) -> None:
    make_dirs(where.record.parent, dirs)
    body = json.dumps({"version": RECORD_VERSION, "files": files, "folders": {f: folders[f] for f in files},
                       "dirs": sorted(set(dirs))}, indent=1, sort_keys=True)
    write_atomic(where.record, (body + "\n").encode("utf-8"), 0o644)


def same_folder(path: Path, record: dict) -> bool:
    """Whether the folder of a recorded file is still the one install wrote into: a folder swapped
    for a symbolic link since leads elsewhere, where nothing is ours."""
    return os.path.realpath(path.parent) == record["folders"].get(str(path))


def install(where: Places, force: bool) -> int:
    record = read_record(where)
    wanted = plan(where)
    # The bundle's folder is the plugin's own: files go into it, never through a link to another.
    if os.path.islink(where.lv2):
        raise Refused(f"{where.lv2} is a symbolic link; not followed (remove it to install)")
    # Every target is checked before anything is written: a refusal leaves all as it was.
    in_the_way = []
    for path, (data, _) in wanted.items():
        if not exists(path):
            continue
        have = file_sha256(path)
        if have is not None and have in (sha256(data), record["files"].get(str(path))):
            continue  # ours and unchanged, or already these very bytes
        if path.is_dir() and not path.is_symlink():
            raise Refused(f"{path} is a folder; not replaced")
        in_the_way.append(path)
    if in_the_way and not force:
        more = f" (and {len(in_the_way) - 1} more)" if len(in_the_way) > 1 else ""
        raise Refused(f"{in_the_way[0]} exists and is not a file {PROG} install wrote{more}; "
                      "not replaced (--force replaces it)")

    dirs = [d for d in record["dirs"] if exists(Path(d))]
    files, folders = {}, {}
    for path, (data, mode) in wanted.items():
        make_dirs(path.parent, dirs)
        digest = sha256(data)
        have = file_sha256(path)
        if have == digest and str(path) not in record["files"]:
            # Someone's own copy of these very bytes: it serves as is, and uninstall leaves it.
            print(f"already there  {path} (the same file, not written by {PROG}: not recorded)")
            continue
        same = have == digest and stat.S_IMODE(os.lstat(path).st_mode) == mode
        if not same:
            write_atomic(path, data, mode)
        files[str(path)] = digest
        folders[str(path)] = os.path.realpath(path.parent)
        print(f"{'up to date' if same else 'installed '}  {path}")
    # Files an earlier install wrote that this one does not (a renamed file): gone if unchanged.
    for old, digest in record["files"].items():
        if old not in files and file_sha256(Path(old)) == digest and same_folder(Path(old), record):
            os.unlink(old)
    save_record(where, files, folders, dirs)
    print(f"recorded in {where.record}")
    for line in hints(where):
        print(line)
    return 0


def hints(where: Places) -> list[str]:
    """Where hosts look, when their path variables would miss the installed files."""
    out = [RESTART_HINT]
    for var, folder, what in (("LADSPA_PATH", where.ladspa, "LADSPA"), ("LV2_PATH", where.lv2.parent, "LV2")):
        value = os.environ.get(var)
        if value is not None and str(folder) not in value.split(os.pathsep):
            out.append(f"{var} is set and does not name {folder}: {what} hosts that read it will not find "
                       f"the plugin (export {var}={folder}{os.pathsep}${var})")
    if "LADSPA_PATH" not in os.environ:
        out.append(f"LADSPA hosts that search only LADSPA_PATH find it with: export LADSPA_PATH={where.ladspa}")
    return out


def uninstall(where: Places, force: bool) -> int:
    record = read_record(where)
    if not record["files"] and not exists(where.record):
        print(f"nothing to remove: no record of an install at {where.record}")
        return 0
    kept = {}
    for name, digest in record["files"].items():
        path = Path(name)
        if not exists(path):
            continue
        if not same_folder(path, record):  # not even with --force
            kept[name] = digest
            print(f"{PROG}: kept {path}: its folder leads elsewhere since install (a symbolic link); not followed",
                  file=sys.stderr)
            continue
        unchanged = file_sha256(path) == digest
        if unchanged or (force and not (path.is_dir() and not path.is_symlink())):
            os.unlink(path)  # a symbolic link is removed itself, never what it points to
            print(f"removed  {path}")
        else:
            kept[name] = digest
            print(f"{PROG}: kept {path}: changed since {PROG} install wrote it (--force removes it)",
                  file=sys.stderr)
    if kept:
        save_record(where, kept, record["folders"], remove_empty_dirs(record["dirs"]))
        return 1
    os.unlink(where.record)
    remove_empty_dirs(record["dirs"])
    print("restart PipeWire to drop the noise-suppressed microphone: systemctl --user restart pipewire")
    return 0


def make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Installs veq_sdk's LADSPA/LV2 plugin and the PipeWire noise-suppressed "
                               "microphone for this user, or removes them.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{install,uninstall}")
    for name, what in (("install", "copy the plugin and the PipeWire drop-in to this user's folders"),
                       ("uninstall", "remove exactly the files install wrote, if unchanged since")):
        p = sub.add_parser(name, help=what, description=what)
        p.add_argument("--prefix", metavar="DIR",
                       help="the home folder to install into (default: yours; also DIR/.config and "
                            "DIR/.local/share instead of the XDG folders)")
        p.add_argument("--force", action="store_true",
                       help="install: replace files in the way; uninstall: remove changed files too")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = make_parser().parse_args(argv)
    where = places(args.prefix)
    try:
        return (install if args.command == "install" else uninstall)(where, args.force)
    except Refused as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    except Failed as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where_ = f" ({e.filename})" if e.filename else ""
        print(f"{PROG}: error: {e.strerror or errno.errorcode.get(e.errno, e)}{where_}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
