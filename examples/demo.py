#!/usr/bin/env python3
"""The demo behind `make run`: a small web page served over TLS through a veltrane tunnel.

On its first run it makes a demo CA and a certificate for localhost and 127.0.0.1 under
examples/demo-pki/ with the openssl command (kept for later runs, never committed). It
starts a tiny HTTP backend on a free loopback port, writes a configuration from
examples/demo.json whose TLS listener serves that certificate in front of the backend,
runs veltrane in the foreground and ends everything on Ctrl-C.
Usage: demo.py PATH-TO-VELTRANE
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
PKI = os.path.join(HERE, "demo-pki")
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


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=PKI, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_pki():
    """The demo CA and server certificate, made once; returns the CA certificate's path."""
    ca = os.path.join(PKI, "ca.pem")
    if all(os.path.exists(os.path.join(PKI, n)) for n in ("ca.pem", "server.pem", "server.key")):
        return ca
    os.makedirs(PKI, exist_ok=True)
    print("Making demo certificates in", PKI, flush=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "825", "-subj", "/CN=veltrane demo CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "server.key")
    openssl("req", "-new", "-key", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(PKI, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "825", "-extfile", "server.ext")
    return ca


def write_config(directory, listen_port, backend_port):
    """The demo configuration with its ports and certificate paths filled in; returns its path."""
    with open(os.path.join(HERE, "demo.json")) as f:
        cfg = json.load(f)
    tunnel = cfg["tunnels"][0]
    tunnel["listen"]["port"] = listen_port
    tunnel["connect"]["port"] = backend_port
    # The configuration lands in a scratch directory: name the certificates by their full paths.
    for p in tunnel["listen"].get("certs", []):
        p["cert"] = os.path.join(HERE, p["cert"])
        p["key"] = os.path.join(HERE, p["key"])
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
    try:
        ca = make_pki()
    except (OSError, subprocess.CalledProcessError) as e:
        detail = getattr(e, "stderr", b"") or b""
        raise SystemExit(f"could not make the demo certificates: {e} {detail.decode(errors='replace')}")
    backend = start_backend()
    listen_port = free_port(LISTEN_PORT)
    with tempfile.TemporaryDirectory(prefix="veltrane-demo-") as tmp:
        config = write_config(tmp, listen_port, backend.server_address[1])
        proc = subprocess.Popen([binary, "--foreground", "--config", config])
        if wait_listening(proc, listen_port):
            print(f"Try: curl --cacert {ca} https://localhost:{listen_port}/", flush=True)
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
