"""A job for veq_cli.corpus's tests, importable by worker processes: it records each set-up and
the files each worker ran, in order, and fails, raises or dies on the files named for it."""

import dataclasses
import os
import signal
import time

from veq_cli.corpus import JobFailure


@dataclasses.dataclass(frozen=True)
class RecordingJob:
    folder: str  # where each set-up leaves a file named by its process id

    def setup(self):
        with open(os.path.join(self.folder, f"setup-{os.getpid()}"), "a") as f:
            f.write("x")
        return os.getpid()

    def run(self, pid, task):
        with open(os.path.join(self.folder, f"ran-{pid}"), "a") as f:
            f.write(task.name + "\n")
        if task.name == "fail":
            raise JobFailure(f"cannot read {task.source}: made to fail")
        if task.name == "bug":
            raise ValueError("an unexpected fault\nwith a second line")
        if task.name == "crash":
            os.kill(os.getpid(), signal.SIGKILL)
        if task.name == "swallow":  # a job that catches everything, the stop included
            try:
                os.kill(os.getpid(), signal.SIGTERM)
                time.sleep(5)
            except BaseException:
                pass
        return pid, task.name
