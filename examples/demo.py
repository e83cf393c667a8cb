#!/usr/bin/env python3
"""The demo behind `make run`: a small web page served through a veltrane tunnel.

Starts a tiny HTTP backend on a free loopback port, writes a configuration from
examples/demo.json that points the tunnel at it, runs veltrane in the foreground and
ends everything on Ctrl-C. Usage: demo.py PATH-TO-VELTRANE
"""
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LISTEN_PORT = 8443
PAGE = b"""<!doctype html>
<html><head><title>veltrane demo</title></head>
<body><h1>Hello through veltrane</h1>
<p>This page comes from a small backend; veltrane relayed it to you.</p></body></html>
"""


def free_port(preferred=0):
    """preferred if nothing listens on it on 127.0.0.1, else any free port."""
    for port in (preferred, 0):
        with socket.socket() as s:
            # Connections of an earlier run still closing must not count as taken.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise SystemExit("no free port on 127.0.0.1")


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass  # the tunnel's own messages are what the demo shows


def start_backend():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def write_config(directory, listen_port, backend_port):
    """The demo configuration with its ports filled in; returns its path."""
    with open(os.path.join(HERE, "demo.json")) as f:
        cfg = json.load(f)
    tunnel = cfg["tunnels"][0]
    tunnel["listen"]["port"] = listen_port
    tunnel["connect"]["port"] = backend_port
    path = os.path.join(directory, "demo.json")
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    return path


def wait_listening(proc, port, seconds=10.0):
    """Whether the tunnel accepts on port before veltrane ends or the time is up."""
    end = time.monotonic() + seconds
    while proc.poll() is None and time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__.strip().splitlines()[-1])
    binary = os.path.abspath(sys.argv[1])
    backend = start_backend()
    listen_port = free_port(LISTEN_PORT)
    with tempfile.TemporaryDirectory(prefix="veltrane-demo-") as tmp:
        config = write_config(tmp, listen_port, backend.server_address[1])
        proc = subprocess.Popen([binary, "--foreground", "--config", config])
        if wait_listening(proc, listen_port):
            print(f"Try: curl http://127.0.0.1:{listen_port}/", flush=True)
        try:
            proc.wait()
        except KeyboardInterrupt:
            # A terminal's Ctrl-C reaches veltrane as well; a signal sent to the demo alone
            # is passed on. veltrane ends on the first one it sees.
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
            proc.wait()
        finally:
            backend.shutdown()
    return proc.returncode or 0


if __name__ == "__main__":
    sys.exit(main())
