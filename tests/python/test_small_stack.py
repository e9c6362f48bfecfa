import os
import subprocess
import sys

from conftest import child_env

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


# Audio applications create processors on threads with small stacks: building a model's networks
# must fit 128 KiB (it once needed about 300 KiB and crashed the process).
SMALL_STACK_SCRIPT = """
import sys, threading
import veq_sdk
threading.stack_size(128 * 1024)
errors = []
def create():
    try:
        for name, cls in (("enhancement.veqmodel", veq_sdk.Processor), ("vad.veqmodel", veq_sdk.Vad)):
            cls(veq_sdk.Model.from_file(sys.argv[1] + "/" + name), veq_sdk.ProcessorConfig(48000, 480))
    except Exception as e:
        errors.append(e)
t = threading.Thread(target=create)
t.start()
t.join()
print(errors)
"""


def test_processors_are_created_on_a_128_kib_thread():
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_SCRIPT, os.path.join(ROOT, "models")],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-400:]
    assert done.stdout.strip() == "[]"
