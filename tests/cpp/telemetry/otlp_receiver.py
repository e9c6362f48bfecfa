"""Loopback OTLP/HTTP metrics receiver for the telemetry tests.

Listens on 127.0.0.1 at an ephemeral port, decodes every POST body as an ExportMetricsServiceRequest and
appends one JSON line per request to the output file before answering. Writes the port to a file once
listening. Stops on SIGTERM or after --timeout seconds, whichever comes first.
"""

import argparse
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from google.protobuf.json_format import MessageToDict
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import (
    ExportMetricsServiceRequest,
    ExportMetricsServiceResponse,
)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--delay-first", type=float, default=0.0, help="seconds to hold the first answer")
    ap.add_argument("--tls-dir", help="serve HTTPS with a fresh self-signed certificate made here")
    args = ap.parse_args()

    lock = threading.Lock()
    state = {"count": 0}
    out = open(args.out, "a", encoding="utf-8")

    def record(entry):
        with lock:
            out.write(json.dumps(entry, sort_keys=True) + "\n")
            out.flush()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            req = ExportMetricsServiceRequest()
            try:
                req.ParseFromString(body)
                decoded = MessageToDict(req, preserving_proto_field_name=True)
                error = None
            except Exception as e:  # a body that does not decode is a test failure, reported as such
                decoded, error = None, str(e)
            headers = {k.lower(): v for k, v in self.headers.items()
                       if k.lower() in ("content-type", "user-agent") or k.lower().startswith("x-")}
            with lock:
                state["count"] += 1
                first = state["count"] == 1
            record({"path": self.path, "headers": headers, "request": decoded, "decode_error": error,
                    "body_size": len(body)})
            if first and args.delay_first > 0:
                threading.Event().wait(args.delay_first)
            payload = ExportMetricsServiceResponse().SerializeToString()
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
            except OSError:
                pass  # the client gave up on this request

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            record({"connection_error": str(sys.exc_info()[1])})

    server = Server(("127.0.0.1", 0), Handler)
    if args.tls_dir:
        cert = os.path.join(args.tls_dir, "cert.pem")
        key = os.path.join(args.tls_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

    signal.signal(signal.SIGTERM, lambda *a: threading.Thread(target=server.shutdown, daemon=True).start())
    threading.Timer(args.timeout, server.shutdown).start()

    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)

    server.serve_forever(poll_interval=0.05)
    server.server_close()
    out.close()
    os._exit(0)


if __name__ == "__main__":
    main()
