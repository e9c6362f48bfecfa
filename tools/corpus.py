"""Runs one job over every file of a folder: on local worker processes or on a Dask cluster.

A job is a picklable object (a module-level class, so that workers import it by name) with

    setup(self) -> state            once per worker process, on first use: load the model(s) there
    run(self, state, task) -> value  once per file; raise JobFailure("one line") for a bad file, or
                                     return Warned(value, ["..."]) to pass warnings on with the value

Every file's outcome comes back as an `Outcome` (its value, or the one-line reason it failed, plus
warnings), in completion order, so a caller can write rows of a table, a progress bar or a summary.
A failing or crashing file never stops the others.

    tasks = [Task(src, dst, rel, seconds) for ...]          # or mirror_tree(...)
    for outcome in run_job(job, tasks, workers=8):          # or dask="tcp://scheduler:8786"
        ...

Workers keep the state of each job they meet (keyed by the job, which is therefore hashable: a
frozen dataclass), so a pool of N processes loads a model N times, whatever the number of files.
"""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import multiprocessing
import os
import signal
import sys
import threading
from typing import Any, Callable, Iterable, Iterator, Protocol

EXIT_TERMINATED = 128 + signal.SIGTERM


class JobFailure(Exception):
    """A file the job cannot process; its message is the one-line reason shown to the user."""


class Terminated(BaseException):
    """SIGTERM arrived: unwind like KeyboardInterrupt, so that cleanup code runs."""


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


def mirror_tree(in_dir: str, out_dir: str | None, suffixes: Iterable[str],
                target_suffix: Callable[[str], str] | None = None) -> list[Task]:
    """A task per file under in_dir whose extension is one of `suffixes` (lower case, no dot),
    sorted by path; the target is the same relative path under out_dir. Hidden files and folders
    are left out (our own temporaries are hidden), and so is out_dir when it lies inside in_dir."""
    wanted = {s.lower() for s in suffixes}
    in_dir = os.path.abspath(in_dir)
    skip = os.path.abspath(out_dir) if out_dir else None
    tasks = []
    for folder, dirs, files in os.walk(in_dir):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and os.path.join(folder, d) != skip)
        for f in files:
            if f.startswith(".") or os.path.splitext(f)[1].lstrip(".").lower() not in wanted:
                continue
            src = os.path.join(folder, f)
            rel = os.path.relpath(src, in_dir)
            dst = None
            if out_dir is not None:
                dst = os.path.join(out_dir, target_suffix(rel) if target_suffix else rel)
            tasks.append(Task(src, dst, rel))
    tasks.sort(key=lambda t: t.name)
    return tasks


def up_to_date(task: Task) -> bool:
    """The target exists and is newer than the source: a run that was stopped resumes from here."""
    try:
        return os.stat(task.target).st_mtime_ns > os.stat(task.source).st_mtime_ns
    except (OSError, TypeError):
        return False


def one_line(error: BaseException) -> str:
    text = str(error).strip()
    return f"{type(error).__name__}: {text.splitlines()[0]}" if text else type(error).__name__


# ---- worker side

_states: dict[Any, Any] = {}
_states_lock = threading.Lock()
_busy = False


def _state_for(job: Job) -> Any:
    # A Dask worker may run several tasks at once in threads: load once, under a lock.
    with _states_lock:
        if job not in _states:
            _states[job] = job.setup()
        return _states[job]


def _run_one(job: Job, task: Task) -> Outcome:
    global _busy
    _busy = True
    try:
        value = job.run(_state_for(job), task)
        if isinstance(value, Warned):
            return Outcome(task, value.value, warnings=list(value.warnings))
        return Outcome(task, value)
    except JobFailure as e:
        return Outcome(task, error=str(e))
    except Terminated:
        # The job's own cleanup (temporaries) has run while this unwound; nothing else to keep.
        os._exit(EXIT_TERMINATED)
    except Exception as e:  # a fault in the job: report it with the file, go on with the others
        return Outcome(task, error=one_line(e))
    finally:
        _busy = False


def _on_term_in_worker(signum, frame):
    if _busy:
        raise Terminated()
    os._exit(EXIT_TERMINATED)


def _init_pool_worker() -> None:
    # Ctrl-C reaches the whole process group: the parent alone decides, and stops the workers
    # with SIGTERM, which unwinds the file in progress so that its temporary is removed.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _on_term_in_worker)


# ---- parent side

def default_workers() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def run_job(job: Job, tasks: list[Task], workers: int | None = None, dask: str | None = None,
            modules: Iterable[str] = ()) -> Iterator[Outcome]:
    """Runs the job over the tasks; yields each outcome as its file finishes. With `dask` (a
    scheduler address), runs on that cluster; `modules` are the .py files the job needs, sent to
    the workers there."""
    if not tasks:
        return iter(())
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
        pool = concurrent.futures.ProcessPoolExecutor(size, mp_context=context, initializer=_init_pool_worker)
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
        raise JobFailure("--dask needs dask.distributed: pip install -r requirements-dask.txt") from None
    try:
        client = Client(address)  # waits distributed.comm.timeouts.connect (DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT)
    except (OSError, TimeoutError, ValueError) as e:
        raise JobFailure(f"cannot reach the Dask scheduler at {address}: {e}") from None
    futures = []
    try:
        # Workers import the job and this module by name: send the files, as a worker elsewhere
        # may have no copy of these tools. To the workers only: client.upload_file also imports
        # them in the scheduler, which for a LocalCluster is this process, replacing the caller's
        # modules under its feet.
        from distributed.diagnostics.plugin import UploadFile

        for path in (os.path.abspath(__file__), *modules):
            client.register_plugin(UploadFile(path, load=True), name=f"upload-{os.path.basename(path)}")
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


def print_failures(outcomes: Iterable[Outcome], prog: str, file=sys.stderr) -> None:
    for o in outcomes:
        print(f"{prog}: failed: {o.task.name}: {o.error}", file=file)
