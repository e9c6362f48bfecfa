import socket
import subprocess
import sys

from conftest import child_env

# Ends the only telemetry-enabled processor while its export waits on a collector that never
# answers, and reports how often another thread ran meanwhile.
SCRIPT = """
import sys
import numpy as np
import veq_sdk
from ticker import Ticker
model = veq_sdk.Model.from_file(sys.argv[1])
processor = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(16000, 160), veq_sdk.OtelConfig(True))
processor.process(np.zeros(160, np.float32))
with Ticker() as ticker:
    del processor
print(round(ticker.seconds, 1), ticker.inner_ticks)
"""


def test_ending_the_last_session_lets_other_threads_run(model_dir):
    # A collector that accepts connections (the kernel completes them) but never reads or answers.
    with socket.socket() as collector:
        collector.bind(("127.0.0.1", 0))
        collector.listen(16)
        env = child_env()
        for name in list(env):
            if name.startswith("OTEL_") or name.lower().endswith("_proxy"):
                del env[name]
        env["OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"] = f"http://127.0.0.1:{collector.getsockname()[1]}/v1/metrics"
        env["OTEL_EXPORTER_OTLP_METRICS_TIMEOUT"] = "1500"
        done = subprocess.run([sys.executable, "-c", SCRIPT, str(model_dir / "valid_16k.veqmodel")], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    waited, ticks = done.stdout.split()
    # The final export waited for the collector (one or two requests of 1.5 s) ...
    assert float(waited) >= 1.0, done.stdout
    # ... while the ticker kept running.
    assert int(ticks) >= 20, done.stdout
