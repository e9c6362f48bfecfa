"""What both commands (veq-enhance, veq-analyze) share: reading an input, loading a model, naming
failures and writing a text file whole."""

from __future__ import annotations

import dataclasses
import os
import stat
import tempfile

import veq_models

from . import corpus
from .corpus import JobFailure as Failure, Task

# Extensions whose file type libsndfile names otherwise.
EXTENSION_FORMATS = {"AIF": "AIFF", "OGA": "OGG", "OPUS": "OGG"}


def new_file_mode() -> int:
    """The mode open() gives a new file: 0666 less the process's umask."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def same_file(a: str, b: str) -> bool:
    """Whether two local paths name one file (also through links or other spellings)."""
    if corpus.is_url(a) or corpus.is_url(b):
        return a == b
    try:
        return os.path.samefile(corpus.local_path(a), corpus.local_path(b))
    except OSError:  # one of them does not exist
        return False


def open_input(path: str):
    import soundfile as sf

    if not os.path.exists(path):
        raise Failure(f"input not found: {path}")
    if os.path.isdir(path):
        raise Failure(f"input is a directory: {path}")
    kind = corpus.special_kind(path)
    if kind is not None:  # opening one to read its header could wait forever
        raise Failure(f"cannot read {path}: it is {kind}, not a regular file")
    if not valid_name(path):
        raise Failure(f"cannot read {path}: the file name is not valid UTF-8")
    try:
        if os.path.getsize(path) == 0:
            raise Failure(f"cannot read {path}: empty file")
        return sf.SoundFile(path)
    except (sf.LibsndfileError, RuntimeError, OSError) as e:
        raise Failure(f"cannot read {path}: {reason(e)}") from None


def valid_name(path: str) -> bool:
    """Whether a path is text: a name of bytes that are not UTF-8 comes as surrogates, which
    libsndfile's file names cannot carry."""
    try:
        path.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def reason(error: BaseException) -> str:
    text = getattr(error, "error_string", None) or getattr(error, "strerror", None) or str(error)
    text = str(text).strip().rstrip(".")
    return text[len("Error : "):] if text.startswith("Error : ") else text


def sdk_errors() -> tuple[type[Exception], ...]:
    """The module's own exceptions, which have no common base class."""
    import veq_audio

    return veq_audio.sdk_errors()


def model_file(value: str) -> str:
    """The file a --model value names: a path, or the name or id of a model veq_models has."""
    import veq_audio

    try:
        return veq_audio.model_file(value)
    except veq_models.ModelNotFound as e:
        raise Failure(str(e)) from None


def model_name(model) -> str:
    """What the tools call a model in what they print: its name in veq_models, which --model
    takes; a file of a model the table does not know goes by its own id."""
    import veq_audio

    return veq_audio.model_name(model)


def load_model(value: str, default: bool = False):
    import veq_sdk

    path = model_file(value)
    if not os.path.exists(path):
        which = "default model" if default else "model"
        hint = "" if os.sep in path or path.endswith(".veqmodel") else \
            " (neither a file nor a model's name or id; python3 -m veq_models lists the models)"
        raise Failure(f"{which} not found: {path}{hint}")
    try:
        return veq_sdk.Model.from_file(path)
    except (*sdk_errors(), OSError, ValueError) as e:
        raise Failure(f"cannot load model {path}: {e}") from None


class Models:
    """Models by --model value (a name or a file), each loaded once per process."""

    def __init__(self):
        self.loaded = {}

    def get(self, path: str, default: bool = False):
        if path not in self.loaded:
            self.loaded[path] = load_model(path, default)
        return self.loaded[path]


def keep_owner_and_mode(partial: str, output: str) -> None:
    """Gives the finished temporary what the file it replaces had (mode, owner, group), or what a
    new file would get: a private output must not come back world-readable."""
    try:
        old = os.lstat(output)
    except FileNotFoundError:
        old = None
    if old is None or not stat.S_ISREG(old.st_mode):
        # A link (or FIFO, ...) is replaced by a new file, not given what it points at: a link to
        # /dev/zero must not make a world-writable output, nor one to another's file theirs.
        os.chmod(partial, new_file_mode())  # mkstemp's 0600 is not what a new file would get
        return
    # Owner and group first: changing them clears the set-id bits.
    for uid in (old.st_uid, -1):
        try:
            os.chown(partial, uid, old.st_gid)
            break
        except OSError:  # not ours to give away; keep at least the group if we are in it
            continue
    os.chmod(partial, stat.S_IMODE(old.st_mode))


def write_whole(path: str, text: str, prefix: str = ".analyze-") -> None:
    """Writes a text file so that it appears whole or not at all (a temporary beside it, renamed;
    a URL's through corpus.publish); a replaced file keeps its mode, owner and group."""
    if corpus.is_url(path):
        with corpus.local_output(path) as local:
            with open(local, "w", encoding="utf-8") as f:
                f.write(text)
        return
    folder = os.path.dirname(os.path.abspath(path))
    partial = None
    try:
        with corpus.signals_held():
            try:
                os.makedirs(folder, exist_ok=True)
                fd, partial = tempfile.mkstemp(prefix=prefix, dir=folder)
            except OSError as e:
                raise Failure(f"cannot write {path}: {reason(e)}") from None
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        keep_owner_and_mode(partial, path)
        os.replace(partial, path)
    except OSError as e:
        raise Failure(f"cannot write {path}: {reason(e)}") from None
    finally:
        if partial is not None and os.path.exists(partial):
            os.unlink(partial)


def audio_extensions() -> set[str]:
    import soundfile as sf

    return {f.lower() for f in sf.available_formats() if f != "RAW"} | {e.lower() for e in EXTENSION_FORMATS}


def audio_seconds(path: str) -> float:
    """The length of an audio file (local or behind a URL) from its header; 0 when it cannot be
    read, which the worker then reports."""
    import soundfile as sf

    try:
        if not corpus.is_url(path):
            if corpus.special_kind(path) is not None:  # a FIFO's header would never come
                return 0.0
            return sf.info(corpus.local_path(path)).duration
        fs, p = corpus.filesystem(path)
        with fs.open(p, "rb") as f:
            return sf.info(f).duration
    except (sf.LibsndfileError, RuntimeError, OSError, ValueError, Failure):  # ValueError: a name not UTF-8
        return 0.0


def with_lengths(tasks: list[Task]) -> list[Task]:
    return [dataclasses.replace(t, seconds=audio_seconds(t.source)) for t in tasks]
