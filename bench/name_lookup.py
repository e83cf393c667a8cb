"""Connections through a tunnel whose backend is given by address, by a name of the hosts file and
by a DNS name, with the daemon's CPU per connection and the DNS queries it made.

  /usr/bin/python3 bench/name_lookup.py --veltrane build/veltrane [--against OTHER] [--reps 3]

The DNS case runs the daemon in a private mount namespace whose resolv.conf names a small DNS
server on a loopback address (root and unshare -m needed; it is left out otherwise), answering
with a time to live of 60 s. Each connection sends 64 bytes and reads them back; 16 client
threads make 250 connections each. With --against the two binaries take turns in every
repetition, and the figures are medians. The clients are Python, so connections per second are
the clients' limit; CPU per connection, from /proc, is the daemon's own.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import peers  # noqa: E402
from conftest import free_port, listening, wait_until  # noqa: E402
from test_name_lookup import DnsServer, namespaces_work  # noqa: E402

THREADS, EACH, PAYLOAD = 16, 250, b"x" * 64


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def clients(port):
    failures = [0]

    def one_thread():
        for _ in range(EACH):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(PAYLOAD)
                    got = b""
                    while len(got) < len(PAYLOAD):
                        data = s.recv(len(PAYLOAD))
                        if not data:
                            break
                        got += data
                    failures[0] += got != PAYLOAD
            except OSError:
                failures[0] += 1
    threads = [threading.Thread(target=one_thread) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures[0]


def measure(binary, backend, work):
    """One run: backend is "address", "hosts" or "dns". Returns (conn/s, CPU µs per connection,
    failures, A queries)."""
    echo = peers.EchoServer()
    dns = DnsServer({"backend.test": (["127.0.0.1"], 60, 0)}) if backend == "dns" else None
    host = {"address": "127.0.0.1", "hosts": "localhost", "dns": "backend.test"}[backend]
    port = free_port()
    path = os.path.join(work, f"{port}.json")
    with open(path, "w") as f:
        json.dump({"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                                "connect": {"address": host, "port": echo.port, "timeout": 10}}]}, f)
    argv = [binary, "--foreground", "--mono", "--config", path]
    if dns:
        resolv = os.path.join(work, f"{port}.resolv.conf")
        with open(resolv, "w") as f:
            f.write(f"nameserver {dns.host}\n")
        argv = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv] + argv
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: listening(port)), "the tunnel never listened"
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        failures = clients(port)
        wall, used = time.monotonic() - t0, cpu_seconds(proc.pid) - c0
    finally:
        proc.kill()
        proc.wait()
        echo.close()
        if dns:
            dns.close()
    n = THREADS * EACH
    return n / wall, used / n * 1e6, failures, dns.count(dns.queries, "backend.test") if dns else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veltrane", required=True)
    ap.add_argument("--against")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    binaries = [("this", os.path.abspath(args.veltrane))]
    if args.against:
        binaries.append(("other", os.path.abspath(args.against)))
    backends = ["address", "hosts"] + (["dns"] if namespaces_work() else [])
    results = {}
    with tempfile.TemporaryDirectory() as work:
        for _ in range(args.reps):
            for backend in backends:
                for label, binary in binaries:
                    results.setdefault((backend, label), []).append(measure(binary, backend, work))
    print(f"{'backend':8} {'binary':6} {'conn/s':>7} {'CPU µs/conn':>12} {'A queries':>10} failures")
    for (backend, label), runs in results.items():
        print(f"{backend:8} {label:6} {statistics.median(r[0] for r in runs):7.0f} "
              f"{statistics.median(r[1] for r in runs):12.0f} {statistics.median(r[3] for r in runs):10.0f} "
              f"{sum(r[2] for r in runs)}")


if __name__ == "__main__":
    main()
