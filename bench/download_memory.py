"""Peak memory of Model.download against a loopback server, for a model file of a given size.

Needs the module built with its private test hooks (VEQ_PYTHON_TEST_HOOKS=ON), which point the
downloader at the loopback server:

    PYTHONPATH=build/pyhooks/src/python python3 bench/download_memory.py --mib 1024

Prints the file size, the child process's peak resident memory before and after the download and the
time taken. The body is streamed to disk while it is hashed, so the peak should not grow with the size.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CDN_SERVER = os.path.join(ROOT, "tests", "cpp", "downloader", "cdn_server.py")

CHILD = """
import resource, sys, time
import veq_sdk
veq_sdk._set_download_base_url(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.monotonic()
veq_sdk.Model.download("bench-model", sys.argv[2])
elapsed = time.monotonic() - started
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before // 1024, after // 1024, round(elapsed, 2))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=512, help="model file size in MiB")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        body = os.path.join(tmp, "model.bin")
        digest = hashlib.sha256()
        chunk = os.urandom(1 << 20)
        with open(body, "wb") as f:
            for _ in range(args.mib):
                f.write(chunk)
                digest.update(chunk)
        manifest = {"models": {"bench-model": {"versions": {"v7": {
            "file": "model.bin", "filename": "bench.veqmodel", "checksum": digest.hexdigest()}}}}}
        routes = os.path.join(tmp, "routes.json")
        with open(routes, "w") as f:
            json.dump({"/manifest.json": [{"status": 200, "body": json.dumps(manifest)}],
                       "/model.bin": [{"status": 200, "body_file": body}]}, f)
        port_file = os.path.join(tmp, "port")
        server = subprocess.Popen([sys.executable, CDN_SERVER, "--port-file", port_file, "--routes", routes,
                                   "--log", os.path.join(tmp, "log"), "--timeout", "600"])
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(port_file) and time.monotonic() < deadline:
                time.sleep(0.01)
            with open(port_file) as f:
                url = f"http://127.0.0.1:{f.read()}/"
            out = subprocess.run([sys.executable, "-c", CHILD, url, os.path.join(tmp, "models")], check=True,
                                 capture_output=True, text=True, timeout=600).stdout.split()
        finally:
            server.terminate()
            server.wait(timeout=10)
    before, after, elapsed = out
    print(f"file {args.mib} MiB: peak RSS {before} MiB before, {after} MiB after the download; {elapsed} s")


if __name__ == "__main__":
    main()
