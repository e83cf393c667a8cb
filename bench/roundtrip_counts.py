#!/usr/bin/python3
"""Counts what veltrane spends per 64-byte round trip on one plain (or TLS) connection.

Usage: roundtrip_counts.py --veltrane PATH [--tls] [--count N] [--top K] [--syscalls | --cpu]

A Python client sends 64 bytes through a tunnel to a local echo backend and reads them back,
COUNT times on one connection, after a warm-up. Under callgrind (the default) the counters are
dumped after a first run of COUNT round trips and again after a second of 2*COUNT: the
difference of the two parts divided by COUNT is what one round trip costs, without the start,
the connection's set-up or its end. With --syscalls the serving process's threads are traced
with strace -c -f over 2*COUNT round trips instead. Neither count depends on the machine's
load, so two builds compare on one run each. --cpu reads the daemon's CPU time (/proc) over
20*COUNT round trips: steadier than the latency, but it does move with the load.
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import procs  # noqa: E402
import systems  # noqa: E402
from handshake_counts import echo_backend, wait_listening  # noqa: E402


def round_trips(s, n):
    msg = b"x" * 64
    for _ in range(n):
        s.sendall(msg)
        got = 0
        while got < 64:
            chunk = s.recv(64 - got)
            if not chunk:
                raise RuntimeError("echo ended early")
            got += len(chunk)


def connect(port, tls, pki):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not tls:
        return raw
    ctx = ssl.create_default_context(cafile=pki.ca)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx.wrap_socket(raw, server_hostname=systems.SERVER_NAME)


def total_of(dump):
    ann = subprocess.run(["callgrind_annotate", dump], capture_output=True, text=True).stdout
    m = re.search(r"^([\d,]+)\s+.*PROGRAM TOTALS", ann, re.M)
    return (int(m.group(1).replace(",", "")) if m else 0), ann


def functions_of(ann):
    out = {}
    for line in ann.splitlines():
        m = re.match(r"^\s*([\d,]+)(?: \([^)]*\))?\s+(\S.*)$", line)
        if m and "PROGRAM TOTALS" not in line and ":" in m.group(2):
            out[m.group(2)] = int(m.group(1).replace(",", ""))
    return out


def count_instructions(args, cfg, port, pki, work):
    out = os.path.join(work, "callgrind.out")
    p = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", os.path.abspath(args.veltrane),
                          "--foreground", "--mono", "--config", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_listening(port)
        s = connect(port, args.tls, pki)
        round_trips(s, args.warm)
        subprocess.run(["callgrind_control", "--zero", str(p.pid)], check=True, capture_output=True)
        round_trips(s, args.count)
        subprocess.run(["callgrind_control", "--dump=first", str(p.pid)], check=True, capture_output=True)
        round_trips(s, 2 * args.count)
        subprocess.run(["callgrind_control", "--dump=second", str(p.pid)], check=True, capture_output=True)
        s.close()
    finally:
        p.terminate()
        p.wait(timeout=60)
    dumps = sorted((f for f in os.listdir(work) if f.startswith("callgrind.out.")),
                   key=lambda f: os.path.getmtime(os.path.join(work, f)))
    if len(dumps) < 2:
        raise RuntimeError(f"expected two callgrind dumps, found {dumps}")
    first, ann1 = total_of(os.path.join(work, dumps[0]))
    second, ann2 = total_of(os.path.join(work, dumps[1]))
    per = (second - first) / args.count
    print(f"{'TLS' if args.tls else 'plain'}: {args.count} and {2 * args.count} round trips: {first:,} and {second:,} "
          f"instructions; {per:,.0f} per round trip")
    f1, f2 = functions_of(ann1), functions_of(ann2)
    rows = sorted(((f2.get(k, 0) - f1.get(k, 0)) / args.count, k) for k in set(f1) | set(f2))
    rows.reverse()
    for n, name in rows[:args.top]:
        print(f"{n:10,.0f}  {name[:140]}")


@contextlib.contextmanager
def warmed_connection(args, cfg, port, pki):
    """The daemon running and one connection through it after the warm-up round trips."""
    p = subprocess.Popen([os.path.abspath(args.veltrane), "--foreground", "--mono", "--config", cfg],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        s = connect(port, args.tls, pki)
        round_trips(s, args.warm)
        yield p, s
        s.close()
    finally:
        p.terminate()
        p.wait(timeout=30)


def count_syscalls(args, cfg, port, pki):
    with warmed_connection(args, cfg, port, pki) as (p, s):
        summary = os.path.join(os.path.dirname(cfg), "strace.txt")
        # -f with the process's id takes every thread it has ("attached with N threads").
        st = subprocess.Popen(["strace", "-c", "-f", "-o", summary, "-p", str(p.pid)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        line = st.stderr.readline()
        if "attached" not in line:
            raise RuntimeError(f"strace: {line}")
        n = 2 * args.count
        round_trips(s, n)
        st.send_signal(2)
        st.communicate(timeout=30)
    total = 0
    with open(summary) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls = int(parts[3])
                total += calls
                print(f"{parts[-1]:14} {calls / n:7.3f} per round trip")
    print(f"{'all':14} {total / n:7.3f} per round trip ({n} round trips)")


def count_cpu(args, cfg, port, pki):
    with warmed_connection(args, cfg, port, pki) as (p, s):
        n = 20 * args.count
        before, t0 = procs.cpu_seconds(p.pid), time.perf_counter()
        round_trips(s, n)
        after, t1 = procs.cpu_seconds(p.pid), time.perf_counter()
    print(f"{'TLS' if args.tls else 'plain'}: {(after - before) / n * 1e6:.2f} CPU-µs of the daemon and "
          f"{(t1 - t0) / n * 1e6:.1f} µs of wall time per round trip ({n} round trips)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veltrane", required=True)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--warm", type=int, default=100)
    ap.add_argument("--top", type=int, default=20)
    ap.add_argument("--syscalls", action="store_true")
    ap.add_argument("--cpu", action="store_true", help="the daemon's CPU time per round trip, over 20*COUNT")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="veltrane-rt-")
    try:
        pki = systems.make_pki(lambda argv: subprocess.run(argv, check=True, capture_output=True), os.path.join(work, "pki"))
        backend = echo_backend()
        port = procs.free_port()
        lst = {"address": "127.0.0.1", "port": port}
        if args.tls:
            lst.update({"certs": [{"cert": pki.cert("ec"), "key": pki.key("ec")}], "custom": "minVersion: tls1.3"})
        cfg = os.path.join(work, "veltrane.json")
        with open(cfg, "w") as f:
            # Valgrind's and strace's own system calls are not on the sandbox's list.
            json.dump({"sandbox": False, "tunnels": [{"listen": lst, "connect": {"address": "127.0.0.1", "port": backend}}]}, f)
        if args.syscalls:
            return count_syscalls(args, cfg, port, pki)
        if args.cpu:
            return count_cpu(args, cfg, port, pki)
        count_instructions(args, cfg, port, pki, work)
    finally:
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
