"""Loopback stand-in for the model download server, for the downloader tests.

Listens on 127.0.0.1 at an ephemeral port and writes the port to --port-file once listening. Routes come
from the JSON file --routes, read again for every request: {"/path": [response, ...]}, the responses
served in order and the last one repeated. A response is {"status": int, "headers": [[name, value], ...],
"body_file": path, "body": text, "etag": tag, "delay": seconds, "stall_after": bytes, "stall": seconds};
with "etag", a request whose If-None-Match equals it gets 304; with "stall", the body stops after
"stall_after" bytes for that many seconds and the connection is then closed without the rest. Unknown paths get 404. Every request is appended to --log as one line:
path, user-agent and if-none-match separated by tabs ("-" when absent), written before answering.
Stops on SIGTERM or after --timeout seconds, whichever comes first.
"""

import argparse
import json
import os
import signal
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()

    lock = threading.Lock()
    served = {}
    log = open(args.log, "a", encoding="utf-8")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            with lock:
                ua = self.headers.get("User-Agent", "-")
                inm = self.headers.get("If-None-Match", "-")
                log.write(f"{self.path}\t{ua}\t{inm}\n")
                log.flush()
                try:
                    with open(args.routes, encoding="utf-8") as f:
                        routes = json.load(f)
                except (OSError, ValueError):
                    routes = {}
                choices = routes.get(self.path)
                if choices:
                    n = served.get(self.path, 0)
                    served[self.path] = n + 1
                    resp = choices[min(n, len(choices) - 1)]
                else:
                    resp = {"status": 404, "body": "not found"}
            if resp.get("delay"):
                time.sleep(float(resp["delay"]))
            status = int(resp.get("status", 200))
            etag = resp.get("etag")
            if etag is not None and self.headers.get("If-None-Match") == etag:
                status = 304
            body = b""
            if status != 304:
                if "body_file" in resp:
                    with open(resp["body_file"], "rb") as f:
                        body = f.read()
                else:
                    body = resp.get("body", "").encode("utf-8")
            self.send_response(status)
            for name, value in resp.get("headers", []):
                self.send_header(name, value)
            if etag is not None:
                self.send_header("ETag", etag)
            if status != 304:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            stall = float(resp.get("stall", 0))
            if stall:
                body = body[:int(resp.get("stall_after", 0))]
                self.close_connection = True
            if body:
                try:
                    self.wfile.write(body)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass
            if stall:
                time.sleep(stall)

    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # clients that stop reading early (error statuses, redirects) are expected

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    timer = threading.Timer(args.timeout, stop)
    timer.daemon = True
    timer.start()

    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever(poll_interval=0.05)
    server.server_close()


if __name__ == "__main__":
    main()
