"""Runs one job over every file of a folder: on local worker processes or on a Dask cluster.

A job is a picklable object (a module-level class, so that workers import it by name) with

    setup(self) -> state            once per worker process, on first use: load the model(s) there
    run(self, state, task) -> value  once per file; raise JobFailure("one line") for a bad file, or
                                     return Warned(value, ["..."]) to pass warnings on with the value

Every file's outcome comes back as an `Outcome` (its value, or the one-line reason it failed, plus
warnings), in completion order, so a caller can write rows of a table, a progress bar or a summary.
A failing or crashing file never stops the others. Files are handed out longest first (by
`Task.seconds`), so that the run ends on short files and no worker waits long for the last one;
a caller that lists results in its own order sorts them (by path, as `mirror_tree` gives them).

    tasks = [Task(src, dst, rel, seconds) for ...]          # or mirror_tree(...)
    for outcome in run_job(job, tasks, workers=8):          # or dask="tcp://scheduler:8786"
        ...

Workers keep the state of each job they meet (keyed by the job, which is therefore hashable: a
frozen dataclass), so a pool of N processes loads a model N times, whatever the number of files.

Folders and files may be local paths or fsspec URLs (memory://, s3:// with s3fs, ...; file:// is a
local path): `mirror_tree` lists them, a job reads a file through `local_input` and writes one
through `local_output`, which publishes it whole (rename where the filesystem has one; an object
store shows a new object only once it is complete).
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import contextlib
import dataclasses
import errno
import multiprocessing
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
import uuid
from typing import Any, Callable, Iterable, Iterator, NoReturn, Protocol

EXIT_TERMINATED = 128 + signal.SIGTERM
# Our temporaries start with these; a run that was killed leaves them behind.
TEMPORARY_PREFIXES = (".enhance-", ".analyze-", ".veq-partial-")
# A temporary untouched this long belongs to no live writer (one writes its file continuously).
STALE_SECONDS = 60.0
# Filesystems whose new objects appear whole, with no rename to make them so.
OBJECT_STORES = {"s3", "s3a", "gs", "gcs", "az", "abfs", "abfss", "adl", "oss"}


class JobFailure(Exception):
    """A file the job cannot process; its message is the one-line reason shown to the user."""


class UsageError(JobFailure):
    """A usage mistake found while working (output type, sample format): exit status 2."""


class Terminated(BaseException):
    """SIGTERM arrived: unwind like KeyboardInterrupt, so that cleanup code runs."""


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
    """Holds SIGINT and SIGTERM back for the body (the calling thread): for making a temporary and
    naming it where the cleanup sees it, so that no stop falls in between and leaves it behind."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


class Job(Protocol):
    def setup(self) -> Any: ...
    def run(self, state: Any, task: "Task") -> Any: ...


@dataclasses.dataclass(frozen=True)
class Task:
    source: str
    target: str | None  # None for jobs that only return a value
    name: str  # the path relative to the folder, for messages
    seconds: float = 0.0  # the audio's length when known, for progress and the real-time factor


@dataclasses.dataclass
class Outcome:
    task: Task
    value: Any = None
    error: str | None = None
    warnings: list[str] = dataclasses.field(default_factory=list)

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclasses.dataclass
class Warned:
    """A value with warnings about its file (a job's run may return one)."""
    value: Any
    warnings: list[str]


def raise_terminated(signum, frame):
    raise Terminated()


def is_url(path: str | None) -> bool:
    """A path that goes through fsspec; file:// URLs are local paths (see `local_path`)."""
    return bool(path) and "://" in path and not path.startswith("file://")


def local_path(path: str) -> str:
    return path[len("file://"):] if path.startswith("file://") else path


def filesystem(url: str):
    """(fsspec filesystem, path on it) for a URL."""
    try:
        import fsspec
    except ImportError:
        raise JobFailure(f"{url}: URLs need fsspec: pip install \"veq_sdk[dask]\"") from None
    try:
        return fsspec.core.url_to_fs(url)
    except (ImportError, ValueError) as e:
        raise JobFailure(f"cannot open {url}: {e}") from None


def join(folder: str, rel: str) -> str:
    return f"{folder.rstrip('/')}/{rel}" if is_url(folder) else os.path.join(folder, rel)


def isdir(path: str) -> bool:
    if not is_url(path):
        return os.path.isdir(local_path(path))
    fs, p = filesystem(path)
    return fs.isdir(p)


def _listing(in_dir: str, skip: str | None, unlisted: list[Outcome] | None = None) -> Iterator[str]:
    """Relative paths of the files under in_dir, hidden ones and `skip` left out; folders that
    cannot be listed go to `unlisted` as failures, with the reason."""
    def cannot_list(error: OSError) -> None:
        if unlisted is not None:
            rel = os.path.relpath(error.filename, in_dir) + "/"
            unlisted.append(Outcome(Task(error.filename, None, rel), error=f"cannot list {error.filename}: "
                                                                         f"{error.strerror or error}"))

    if not is_url(in_dir):
        for folder, dirs, files in os.walk(in_dir, onerror=cannot_list):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and os.path.join(folder, d) != skip)
            for f in files:
                if not f.startswith("."):
                    yield os.path.relpath(os.path.join(folder, f), in_dir)
        return
    fs, root = filesystem(in_dir)
    root = root.rstrip("/")
    skip_path = filesystem(skip)[1].rstrip("/") + "/" if skip and is_url(skip) else None
    for p in fs.find(root):
        if skip_path and p.startswith(skip_path):
            continue
        rel = p[len(root):].lstrip("/")
        if not any(part.startswith(".") for part in rel.split("/")):
            yield rel


def mirror_tree(in_dir: str, out_dir: str | None, suffixes: Iterable[str],
                target_suffix: Callable[[str], str] | None = None, unlisted: list[Outcome] | None = None) -> list[Task]:
    """A task per file under in_dir whose extension is one of `suffixes` (lower case, no dot),
    sorted by path; the target is the same relative path under out_dir. Hidden files and folders
    are left out (our own temporaries are hidden), and so is out_dir when it lies inside in_dir.
    A folder that cannot be listed (no permission) is added to `unlisted` as a failure."""
    wanted = {s.lower() for s in suffixes}
    if not is_url(in_dir):
        in_dir = os.path.abspath(local_path(in_dir))
    if out_dir is not None and not is_url(out_dir):
        out_dir = os.path.abspath(local_path(out_dir))
    tasks = []
    for rel in _listing(in_dir, out_dir, unlisted):
        if os.path.splitext(rel)[1].lstrip(".").lower() not in wanted:
            continue
        dst = None
        if out_dir is not None:
            dst = join(out_dir, target_suffix(rel) if target_suffix else rel)
        tasks.append(Task(join(in_dir, rel), dst, rel))
    tasks.sort(key=lambda t: t.name)
    return tasks


def read_text(path: str) -> str:
    """A text file's content, local or behind a URL."""
    if not is_url(path):
        with open(local_path(path), encoding="utf-8") as f:
            return f.read()
    fs, p = filesystem(path)
    with fs.open(p, "r", encoding="utf-8") as f:
        return f.read()


def read_small(path: str, limit: int) -> bytes:
    """The bytes of a small file of our own (a resume record), local or behind a URL. Raises OSError
    for anything but a regular file of at most `limit` bytes: a link (to /dev/zero, say) is not
    followed, a FIFO is never read from (it would block), and nothing is read whole that is not
    small."""
    if is_url(path):
        fs, p = filesystem(path)
        if fs.size(p) > limit:
            raise OSError(errno.EFBIG, f"larger than {limit} bytes", path)
        with fs.open(p, "rb") as f:
            data = f.read(limit + 1)
    else:
        path = local_path(path)
        before = os.lstat(path)
        if not stat.S_ISREG(before.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        # Not blocking, not through a link: what was checked may have been swapped since.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as f:
            now = os.fstat(fd)
            if not stat.S_ISREG(now.st_mode) or (now.st_dev, now.st_ino) != (before.st_dev, before.st_ino):
                raise OSError(errno.EINVAL, "not a regular file", path)
            data = f.read(limit + 1)
    if len(data) > limit:
        raise OSError(errno.EFBIG, f"larger than {limit} bytes", path)
    return data


# The kinds of file that are neither regular files nor folders, as messages name them.
SPECIAL_KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                 (stat.S_ISSOCK, "a socket"))


def special_kind(path: str) -> str | None:
    """What a local path is ("a FIFO", "a character device", ...) when it is neither a regular file
    nor a folder, through links; None otherwise (also for a URL or a missing path). Such a file is
    never opened as audio: reading a FIFO waits for a writer forever, a device never ends."""
    if is_url(path):
        return None
    try:
        mode = os.stat(local_path(path)).st_mode
    except (OSError, ValueError):
        return None
    return next((kind for test, kind in SPECIAL_KINDS if test(mode)), None)


def check_own_folder(path: str) -> None:
    """Our hidden folder of resume records must be a folder of its own, where it is: a link would
    have records read from and written to wherever it points. Raises JobFailure (one line) when
    something else has its name; a missing one is made later."""
    if is_url(path):
        return
    try:
        mode = os.lstat(local_path(path)).st_mode
    except FileNotFoundError:
        return
    except OSError as e:
        raise JobFailure(f"cannot use {path}: {e.strerror or e}") from None
    if stat.S_ISLNK(mode):
        raise JobFailure(f"cannot use {path}: it is a symbolic link, not the folder the tool keeps there "
                         "(remove the link)")
    if not stat.S_ISDIR(mode):
        raise JobFailure(f"cannot use {path}: it is not a folder (the tool keeps its records there; remove it)")


def lexists(path: str) -> bool:
    """Whether anything has this name (a dangling link too), local or behind a URL."""
    if not is_url(path):
        return os.path.lexists(local_path(path))
    fs, p = filesystem(path)
    return fs.exists(p)


def within(inner: str, outer: str) -> bool:
    """Whether folder `inner` is `outer` or lies anywhere under it, judged by the folders themselves
    (device and inode of each real ancestor of inner), not by how the paths are spelled: a link
    or another spelling of either hides nothing. `inner` need not exist yet. URLs compare by path
    on the same filesystem."""
    if is_url(inner) or is_url(outer):
        if not (is_url(inner) and is_url(outer)):
            return False
        (fs_in, p_in), (fs_out, p_out) = filesystem(inner), filesystem(outer)
        return fs_in.protocol == fs_out.protocol and \
            (p_in.rstrip("/") + "/").startswith(p_out.rstrip("/") + "/")
    try:
        target = os.stat(local_path(outer))
    except (OSError, ValueError):
        return False
    here = os.path.realpath(local_path(inner))
    while True:
        with contextlib.suppress(OSError):
            st = os.stat(here)
            if (st.st_dev, st.st_ino) == (target.st_dev, target.st_ino):
                return True
        parent = os.path.dirname(here)
        if parent == here:
            return False
        here = parent


def stamp(path: str) -> tuple[int, int] | None:
    """(size, time of last change in ns) of a file, None when it is missing."""
    try:
        if not is_url(path):
            st = os.stat(local_path(path))
            return st.st_size, st.st_mtime_ns
        fs, p = filesystem(path)
        info = fs.info(p)
        try:
            changed = fs.modified(p).timestamp()
        except (NotImplementedError, AttributeError):
            changed = info.get("mtime") or info.get("created") or 0
            changed = changed.timestamp() if hasattr(changed, "timestamp") else float(changed)
        return int(info.get("size") or 0), int(changed * 1e9)
    except (OSError, ValueError):  # fsspec says FileNotFoundError for a missing file
        return None


def up_to_date(task: Task) -> bool:
    """The target exists and is newer than the source: a run that was stopped resumes from here."""
    if task.target is None:
        return False
    target, source = stamp(task.target), stamp(task.source)
    return target is not None and source is not None and target[1] > source[1]


def remove_stale_temporaries(folder: str, prefixes: Iterable[str] = TEMPORARY_PREFIXES,
                             older_than: float = STALE_SECONDS) -> int:
    """Removes our temporaries under folder that nobody has written for `older_than` seconds:
    what a killed run left (they never count as outputs: they are hidden). A run writing there
    at the same time keeps its own, which it writes as it goes. Returns how many went."""
    prefixes = tuple(prefixes)
    now, removed = time.time(), 0
    if not is_url(folder):
        for d, _, files in os.walk(local_path(folder)):
            for f in files:
                path = os.path.join(d, f)
                try:
                    if f.startswith(prefixes) and now - os.stat(path).st_mtime > older_than:
                        os.unlink(path)
                        removed += 1
                except OSError:
                    pass  # gone meanwhile, or not ours to remove: harmless either way
        return removed
    fs, root = filesystem(folder)
    if not fs.exists(root):
        return 0
    for p in fs.find(root):
        if os.path.basename(p).startswith(prefixes):
            s = stamp(fs.unstrip_protocol(p))
            if s is not None and now - s[1] / 1e9 > older_than:
                with contextlib.suppress(OSError):
                    fs.rm(p)
                    removed += 1
    return removed


@contextlib.contextmanager
def _stand_in(url: str, kind: str) -> Iterator[str]:
    """A local path for a URL's file, in a folder of its own that goes afterwards; failures
    inside name the URL, not the stand-in."""
    folder = tempfile.mkdtemp(prefix=f"veq-{kind}-")
    local = os.path.join(folder, os.path.basename(url.rstrip("/")) or kind)
    try:
        try:
            yield local
        except JobFailure as e:
            raise type(e)(str(e).replace(local, url)) from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def local_input(source: str) -> Iterator[str]:
    """A local path with the source's content: the file itself, or a copy of a URL's."""
    if not is_url(source):
        yield local_path(source)
        return
    with _stand_in(source, "input") as copy:
        fs, p = filesystem(source)
        try:
            fs.get_file(p, copy)
        except FileNotFoundError:
            raise JobFailure(f"input not found: {source}") from None
        except OSError as e:
            raise JobFailure(f"cannot read {source}: {e}") from None
        yield copy


@contextlib.contextmanager
def local_output(target: str) -> Iterator[str]:
    """A local path to write the target at: the target itself, or a local file that is published
    to the URL when the body ends without an exception."""
    if not is_url(target):
        yield local_path(target)
        return
    with _stand_in(target, "output") as local:
        yield local
        publish(local, target)


def publish(local: str, target: str) -> None:
    """Copies a finished local file to a URL so that a reader never sees half of it."""
    fs, p = filesystem(target)
    parent = p.rsplit("/", 1)[0] if "/" in p.strip("/") else ""
    try:
        if parent:
            fs.makedirs(parent, exist_ok=True)
        if OBJECT_STORES & set(fs.protocol if isinstance(fs.protocol, (tuple, list)) else [fs.protocol]):
            fs.put_file(local, p)
            return
        partial = f"{parent}/.veq-partial-{uuid.uuid4().hex[:12]}-{os.path.basename(p)}"
        try:
            fs.put_file(local, partial)
            fs.mv(partial, p)
        finally:
            with contextlib.suppress(OSError):
                if fs.exists(partial):
                    fs.rm(partial)
    except OSError as e:
        raise JobFailure(f"cannot write {target}: {e}") from None


def one_line(error: BaseException) -> str:
    """The whole message of an unexpected error (and of what caused it) on one line."""
    text = " ".join(str(error).split())
    line = f"{type(error).__name__}: {text}" if text else type(error).__name__
    cause = error.__cause__ or (None if error.__suppress_context__ else error.__context__)
    return f"{line} (from {one_line(cause)})" if cause is not None and cause is not error else line


# ---- worker side

_states: dict[Any, Any] = {}
_states_lock = threading.Lock()
_busy = False
_terminating = False


def _state_for(job: Job) -> Any:
    # A Dask worker may run several tasks at once in threads: load once, under a lock.
    with _states_lock:
        if job not in _states:
            _states[job] = job.setup()
        return _states[job]


def _outcome(job: Job, task: Task) -> Outcome:
    try:
        value = job.run(_state_for(job), task)
        if isinstance(value, Warned):
            return Outcome(task, value.value, warnings=list(value.warnings))
        return Outcome(task, value)
    except JobFailure as e:
        return Outcome(task, error=str(e))
    except Exception as e:  # a fault in the job: report it with the file, go on with the others
        return Outcome(task, error=one_line(e))


def _run_one(job: Job, task: Task) -> Outcome:
    global _busy
    # Every bytecode between the two flags is inside the outer try: a Terminated raised anywhere in
    # it, the inner finally included, ends the worker rather than reaching the pool, which would
    # hand the worker its next file with SIGTERM already taken.
    try:
        try:
            _busy = True
            outcome = _outcome(job, task)
        finally:
            _busy = False
    except Terminated:
        # The job's own cleanup (temporaries) has run while this unwound; nothing else to keep.
        os._exit(EXIT_TERMINATED)
    if _terminating:  # the job swallowed its Terminated (a broad except, a __del__): end all the same
        os._exit(EXIT_TERMINATED)
    return outcome


def _on_term_in_worker(signum, frame):
    global _terminating
    if not _busy:
        os._exit(EXIT_TERMINATED)
    # Once: the pool's own thread terminates the workers again when it sees the first one end, and
    # the parent watch may signal too; a second Terminated inside the cleanup would skip the rest of it.
    if not _terminating:
        _terminating = True
        raise Terminated()


def _init_pool_worker(parent: int) -> None:
    # Ctrl-C reaches the whole process group: the parent alone decides, and stops the workers
    # with SIGTERM, which unwinds the file in progress so that its temporary is removed.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _on_term_in_worker)
    _end_with_parent(parent)
    # One worker per core already: numpy's BLAS starting a thread per core in each of them would
    # only contend (Dask's nanny sets the same for its workers). Set before the job imports numpy.
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")


PR_SET_PDEATHSIG = 1
PARENT_WATCH_SECONDS = 0.5


def _end_with_parent(parent: int) -> None:
    """A worker stops when its parent dies, also when the parent is killed outright (SIGKILL) and
    can stop nobody: the kernel sends the worker SIGTERM then, which unwinds its file in progress.
    A thread also watches the parent's process id, where the kernel cannot or its signal was spent,
    and signals the main thread itself: a signal the kernel hands another thread (the module's
    pools) would not interrupt a wait of the main thread's, which alone runs the handler."""
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:  # it died before we asked
        os._exit(EXIT_TERMINATED)
    main = threading.main_thread().ident

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(PARENT_WATCH_SECONDS)
        signal.pthread_kill(main, signal.SIGTERM)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


# ---- parent side

def default_workers() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def longest_first(tasks: Iterable[Task]) -> list[Task]:
    """The order to hand files out in: the longest first, equal lengths in their given order,
    unknown lengths (0) last. A worker that picks up a long file near the end keeps the others
    waiting for it; this way the last files are the shortest."""
    return sorted(tasks, key=lambda t: -t.seconds)


def run_job(job: Job, tasks: list[Task], workers: int | None = None, dask: str | None = None,
            modules: Iterable[str] = ()) -> Iterator[Outcome]:
    """Runs the job over the tasks, longest first; yields each outcome as its file finishes. With
    `dask` (a scheduler address), runs on that cluster. The job's class must be importable where
    it runs, by its module's name: on a cluster, the scheduler and every worker need the installed
    package that defines it (the folder tools' jobs are in veq_cli); `modules` are further .py
    files sent to the workers (a job of one's own that is not installed there)."""
    if not tasks:
        return iter(())
    tasks = longest_first(tasks)
    if dask:
        return _run_dask(job, tasks, dask, modules)
    return _run_pool(job, tasks, workers or default_workers())


def _stop_workers(pool: concurrent.futures.ProcessPoolExecutor) -> None:
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for p in processes:
        if p.is_alive():
            p.terminate()
    for p in processes:
        p.join(timeout=30)
        if p.is_alive():  # stuck in native code: cleanup is lost either way
            p.kill()
    pool.shutdown(wait=True, cancel_futures=True)


def _run_pool(job: Job, tasks: list[Task], workers: int) -> Iterator[Outcome]:
    """A few files in flight per worker; when a worker dies (a crash in native code), the files
    that were in flight run again one at a time, so the one that kills its worker is named and
    the others finish."""
    from concurrent.futures.process import BrokenProcessPool

    todo, suspects = collections.deque(tasks), collections.deque()
    context = multiprocessing.get_context("spawn")  # the parent's threads (progress bar) stay behind
    while todo or suspects:
        solo = bool(suspects)
        queue = suspects if solo else todo
        size = 1 if solo else min(workers, len(todo))
        pool = concurrent.futures.ProcessPoolExecutor(size, mp_context=context, initializer=_init_pool_worker,
                                                      initargs=(os.getpid(),))
        running: dict[concurrent.futures.Future, Task] = {}
        try:
            broken = False
            while (queue or running) and not broken:
                while queue and len(running) < (1 if solo else 2 * size):
                    task = queue.popleft()
                    running[pool.submit(_run_one, job, task)] = task
                done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    task = running.pop(future)
                    try:
                        outcome = future.result()
                    except BrokenProcessPool:
                        broken = True
                        if solo:
                            yield Outcome(task, error="the worker process died while processing it")
                        else:
                            suspects.append(task)
                        continue
                    yield outcome
            if broken:
                suspects.extend(running.values())
        except BaseException:
            _stop_workers(pool)
            raise
        pool.shutdown(wait=True, cancel_futures=True)


def _run_dask(job: Job, tasks: list[Task], address: str, modules: Iterable[str]) -> Iterator[Outcome]:
    try:
        from distributed import Client, as_completed
    except ImportError:
        raise JobFailure("--dask needs dask.distributed: pip install \"veq_sdk[dask]\"") from None
    try:
        client = Client(address)  # waits distributed.comm.timeouts.connect (DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT)
    except (OSError, TimeoutError, ValueError) as e:
        raise JobFailure(f"cannot reach the Dask scheduler at {address}: {e}") from None
    futures = []
    try:
        # Extra files to the workers only: client.upload_file also imports them in the scheduler,
        # which for a LocalCluster is this process, replacing the caller's modules under its feet.
        from distributed.diagnostics.plugin import UploadFile

        if modules and not _workers_in_this_process(client):
            for path in modules:
                client.register_plugin(UploadFile(path, load=True), name=f"upload-{os.path.basename(path)}")
        _check_cluster(client, address, type(job).__module__, sent=bool(modules))
        # The scheduler hands tasks out in the order map gives them (first in, first out): longest first.
        futures = client.map(_run_one, [job] * len(tasks), tasks, pure=False)
        by_key = {f.key: t for f, t in zip(futures, tasks)}
        for future in as_completed(futures):
            task = by_key[future.key]
            try:
                yield future.result()
            except Exception as e:  # the worker died with the file (KilledWorker) or similar
                yield Outcome(task, error=one_line(e))
    finally:
        if futures:
            client.cancel(futures)  # stopped early (Ctrl-C): the cluster drops what is left
        client.close()


def _check_cluster(client, address: str, module: str, sent: bool) -> None:
    """One line when the cluster cannot import the job's module, rather than every file failing
    with the scheduler's text: it unpickles each task (the scheduler and each worker need the
    package installed, veq_sdk[dask] for the folder tools)."""
    statement = f"import {module}"
    checks = [("scheduler", lambda: client.run_on_scheduler(exec, statement))]
    if not sent:  # files sent to the workers are imported there by the plugin
        checks.append(("workers", lambda: client.run(exec, statement)))
    for who, check in checks:
        try:
            check()
        except ImportError as e:
            raise JobFailure(f"the Dask {who} at {address} cannot import {module} ({e}): install the same "
                             f"packages there (for the folder tools: pip install \"veq_sdk[dask]\")") from None
        except Exception:
            pass  # a cluster that refuses remote calls: the tasks themselves will say what is wrong


def _workers_in_this_process(client) -> bool:
    """Whether every worker runs in this process (a LocalCluster without processes): they have our
    modules already, and loading the sent copies would reload the caller's own under its feet."""
    try:
        from distributed import Worker

        here = {w.address for w in list(Worker._instances)}
        there = set(client.scheduler_info().get("workers", {}))
    except Exception:  # another distributed than the one we know: send the files
        return False
    return bool(there) and there <= here


class ToolParser(argparse.ArgumentParser):
    """A usage mistake is one line that says where to read more, not the whole usage."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (--help for more)\n")


def whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def workers_value(text: str) -> int:
    value = whole_number(text)
    if not 1 <= value <= 4096:
        raise argparse.ArgumentTypeError(f"{text} is not a number of workers (1..4096)")
    return value


def add_runner_options(parser: argparse.ArgumentParser) -> None:
    """The folder tools' -j and --dask."""
    parser.add_argument("-j", "--jobs", type=workers_value, default=None,
                        help="for a folder: worker processes (default: one per core)")
    parser.add_argument("--dask", metavar="ADDRESS", help="for a folder: run on the Dask cluster whose scheduler "
                        "is at ADDRESS (tcp://HOST:8786); the workers must see the same paths or URLs")


def check_runner_options(args: argparse.Namespace, folder: bool) -> None:
    if not folder and (args.jobs is not None or args.dask):
        raise UsageError("-j and --dask are for a folder INPUT")
    if args.jobs is not None and args.dask:
        raise UsageError("-j is for local workers; a Dask cluster has its own (leave out -j or --dask)")


# The units a folder's bar counts audio in: the largest one that the total fills at least twice.
AUDIO_UNITS = (("h", 3600.0), ("min", 60.0), ("s", 1.0))


def audio_unit(total_seconds: float) -> tuple[str, float]:
    return next(((name, scale) for name, scale in AUDIO_UNITS if total_seconds >= 2 * scale), AUDIO_UNITS[-1])


def folder_bar(total_seconds: float, quiet: bool):
    """A bar over a folder's seconds of audio (and files), in units that fit; none when stderr is
    not a terminal. `advance` moves it."""
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    unit, scale = audio_unit(total_seconds)
    bar = tqdm(total=total_seconds / scale, unit=unit, file=sys.stderr, leave=False,
               bar_format="{l_bar}{bar}| {n:.1f}/{total:.1f} " + unit + " audio{postfix} [{elapsed}<{remaining}]")
    bar.audio_scale = scale
    return bar


def advance(bar, seconds: float) -> None:
    """Moves a folder's bar on by a file's seconds of audio, never past its end."""
    step = min(seconds / bar.audio_scale, bar.total - bar.n)
    if step > 0:
        bar.update(step)


def run_folder(job: Job, tasks: list[Task], prog: str, bar=None, workers: int | None = None,
               dask: str | None = None, modules: Iterable[str] = ()) -> Iterator[Outcome]:
    """run_job as the folder tools show it: each file's warnings printed (above the bar, when
    there is one) and the bar moved on by the file's hours of audio, whatever its outcome. The
    caller closes it (contextlib.closing) so that its workers stop as soon as it stops."""
    done = 0
    if bar is not None:
        bar.set_postfix_str(f"0/{len(tasks)} files", refresh=False)
    outcomes = run_job(job, tasks, workers=workers, dask=dask, modules=modules)
    try:
        for o in outcomes:
            done += 1
            for w in o.warnings:
                line = f"{prog}: warning: {w}"
                bar.write(line, file=sys.stderr) if bar is not None else print(line, file=sys.stderr)
            if bar is not None:
                bar.set_postfix_str(f"{done}/{len(tasks)} files", refresh=False)
                advance(bar, o.task.seconds)
            yield o
    finally:
        # At once, not whenever the garbage collector meets the runner: on Ctrl-C or SIGTERM the
        # workers stop now, and unwind their files in progress, temporaries removed.
        if hasattr(outcomes, "close"):
            outcomes.close()
        if bar is not None:
            bar.refresh()  # the last state, however fast the last files came
            bar.close()


def tool_main(prog: str, parser, work: Callable[[], int]) -> int:
    """Runs a tool's work and turns the ways it can end into one line and an exit status: 1 for a
    failure, 2 for a usage mistake (through the parser), 130 on Ctrl-C, 143 on SIGTERM, which
    unwinds like Ctrl-C so that no temporary is left beside an output."""
    signal.signal(signal.SIGTERM, raise_terminated)
    for stream in (sys.stdout, sys.stderr):
        # A file name of bytes that are not UTF-8 is printed escaped, not as a crash.
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="backslashreplace")
    try:
        return work()
    except UsageError as e:
        parser.error(str(e))  # exits with status 2
    except JobFailure as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        return 1
    except ModuleNotFoundError as e:
        extra = "dask" if (e.name or "").split(".")[0] in ("distributed", "dask", "fsspec") else "tools"
        print(f"{prog}: error: the {e.name} module is not installed: pip install \"veq_sdk[{extra}]\"",
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except Terminated:
        print(f"{prog}: terminated", file=sys.stderr)
        return EXIT_TERMINATED


def audio_amount(seconds: float) -> str:
    """An amount of audio in the unit that fits it."""
    unit, scale = audio_unit(seconds)
    return f"{seconds / scale:.{1 if unit == 's' else 2}f} {unit}"


def where_run(dask: str | None, workers: int, files: int) -> str:
    """Where a folder ran: the cluster, or the workers used and, when fewer, how many there were."""
    if dask:
        return f"Dask cluster {dask}"
    if files == 0:
        return "no worker (nothing to do)"
    used = min(workers, files)
    return f"{used} worker(s)" if used == workers else f"{used} of {workers} worker(s) ({files} file(s) to do)"


def warn_if_empty(found: list[Task], unlisted: list[Outcome], folder: str, prog: str) -> None:
    if not found and not unlisted:
        print(f"{prog}: warning: no audio files in {folder}", file=sys.stderr)


def print_failures(outcomes: Iterable[Outcome], prog: str, file=None) -> None:
    """One line per failed file, by path: the same list whatever order the files finished in."""
    for o in sorted(outcomes, key=lambda o: o.task.name):
        print(f"{prog}: failed: {o.task.name}: {o.error}", file=file or sys.stderr)
