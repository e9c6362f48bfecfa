import os
import subprocess
import sys

import pytest

import veq_sdk
from conftest import child_env

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Daemon threads keep processing (the interpreter lock released inside every call) while the main
# thread leaves: a thread coming back during finalisation must neither abort nor crash the process.
SCRIPT = """
import sys, threading, time
import numpy as np
import veq_sdk
model = veq_sdk.Model.from_file(sys.argv[1])
threads, kind = int(sys.argv[2]), sys.argv[3]
started = threading.Barrier(threads + 1)

def work():
    if kind == "vad":
        vad = veq_sdk.Vad(model, veq_sdk.ProcessorConfig(16000, 160))
        step = vad.process
    else:
        processor = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(16000, 160))
        step = processor.process
    block = np.zeros(160, np.float32)
    step(block)
    started.wait()
    while True:
        step(block)

for _ in range(threads):
    threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.05)
"""


@pytest.mark.parametrize("kind, model", [("processor", "enhancement.veqmodel"), ("vad", "vad.veqmodel")])
def test_daemon_threads_processing_at_exit_end_cleanly(kind, model):
    path = os.path.join(ROOT, "models", model)
    # The abort needs a thread inside a released-lock section just as finalisation starts: many
    # short runs, side by side, with one and with several threads.
    runs = [subprocess.Popen([sys.executable, "-c", SCRIPT, path, str(threads), kind], env=child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for threads in (1, 4) for _ in range(4)]
    failures = []
    for run in runs:
        out, err = run.communicate(timeout=120)
        if run.returncode != 0:
            failures.append((run.returncode, err[-400:]))
    assert not failures, failures
