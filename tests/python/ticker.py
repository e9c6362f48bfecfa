"""Shows whether other Python threads ran while a block of code ran (the interpreter lock was free)."""

import threading
import time


class Ticker:
    """A thread that notes the time every 10 ms while the `with` block runs.

    `inner_ticks` counts the ticks inside the block's span less 0.2 s at both ends: a block that holds
    the interpreter lock throughout leaves none there.
    """

    def __enter__(self):
        self._ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()
        self.started = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.ended = time.monotonic()
        self._stop.set()
        self._thread.join(timeout=10)
        return False

    def _run(self):
        while not self._stop.wait(0.01):
            self._ticks.append(time.monotonic())

    @property
    def seconds(self):
        return self.ended - self.started

    @property
    def inner_ticks(self):
        return sum(self.started + 0.2 < t < self.ended - 0.2 for t in self._ticks)
