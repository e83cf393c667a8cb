#!/usr/bin/python3
"""Counts the user-space instructions veltrane spends per TLS connection, under callgrind.

Usage: handshake_counts.py --veltrane PATH [--kind ec|rsa] [--resume] [--count N] [--top K] [--syscalls]
                          [--observe log,metrics] [--log-format text|json] [--requests N] [--clients K]
                          [--peer nginx] [--plain]

A Python client makes N connections to a TLS-terminating tunnel (each: handshake, 64 bytes
echoed by a local backend, close), after a warm-up that callgrind's counters then forget.
With --resume every connection resumes the session of the one before it. Instruction counts do
not depend on the load of the machine, so two builds compare on one run each. --syscalls counts
the system calls per connection instead (perf's tracepoints, without valgrind).

--observe turns on the connection log (to a file) and/or the metrics endpoint in the tunnel's
configuration, to count what being watched costs. --requests N counts per keep-alive request
instead: one connection, opened and warmed before the counters are zeroed, echoes 64 bytes N
times, and the count is divided by N (what a request costs once its connection stands).

--plain counts a plain tunnel instead (no TLS on either side): what a new connection costs
without OpenSSL's work, the part where we and a peer differ most.

--peer nginx counts nginx's stream module instead, terminating TLS the same way (one process,
no master, the same certificate, suite and backend), so that what we add to OpenSSL's own work
shows against what a peer adds.
"""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import procs  # noqa: E402
import systems  # noqa: E402


def echo_backend():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(512)

    def serve(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data)

    def loop():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]


def wait_listening(port, seconds=60):
    want = f":{port:04X} "
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open("/proc/net/tcp") as f:
            if any(want in line and line.split()[3] == "0A" for line in f):
                return
        time.sleep(0.1)
    raise RuntimeError(f"port {port} not listening")


def round_trips(s, n):
    for _ in range(n):
        s.sendall(b"x" * 64)
        got = b""
        while len(got) < 64:
            chunk = s.recv(64 - len(got))
            if not chunk:
                raise RuntimeError("echo ended early")
            got += chunk


def connections(port, ctx, n, resume, session=None):
    reused = 0
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            if ctx is None:
                round_trips(raw, 1)
                continue
            with ctx.wrap_socket(raw, server_hostname=systems.SERVER_NAME,
                                 session=session if resume else None) as s:
                round_trips(s, 1)
                reused += s.session_reused
                # The session to resume next: the newest ticket when one came, else the one resumed.
                if resume and s.session is not None:
                    session = s.session
    return reused, session


SYSCALLS = ["accept", "accept4", "poll", "setsockopt", "getsockopt", "epoll_ctl", "epoll_wait", "read", "write", "recvfrom", "sendto",
            "connect", "socket", "close", "shutdown", "ioctl", "getpid", "futex", "getpeername", "getsockname",
            "clock_nanosleep", "writev", "timerfd_settime"]


def keepalive(port, ctx):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    return raw if ctx is None else ctx.wrap_socket(raw, server_hostname=systems.SERVER_NAME)


def nginx_argv(work, pki, kind, port, backend, plain=False):
    """nginx terminating TLS (or relaying plain TCP) towards the backend as the benchmark runs it,
    in one process (no master), for counting."""
    nginx = systems.Nginx(work, pki, [0])
    nginx.master = False
    return nginx.argv("plain" if plain else "terminate", port, backend, kind=kind)


def client_context(args, pki):
    if args.plain:
        return None
    ctx = ssl.create_default_context(cafile=pki.ca)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


def daemon_env(pki):
    """The benchmark's OpenSSL configuration (TLS 1.3, its one suite), so that every daemon counted
    negotiates what it negotiates under load."""
    return dict(os.environ, OPENSSL_CONF=os.path.join(pki.dir, "openssl.cnf"))


def daemon_argv(args, cfg):
    return args.peer_argv or [os.path.abspath(args.veltrane), "--foreground", "--mono", "--config", cfg]


def count_syscalls(args, cfg, port, pki):
    p = subprocess.Popen(daemon_argv(args, cfg), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=daemon_env(pki))
    try:
        wait_listening(port)
        ctx = client_context(args, pki)
        _, session = connections(port, ctx, args.warm, args.resume)
        standing = keepalive(port, ctx) if args.requests else None
        if standing:
            round_trips(standing, args.warm)
        events = ",".join(f"syscalls:sys_enter_{c}" for c in SYSCALLS) + ",context-switches"
        perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", events, "-p", str(p.pid)], stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)  # perf attaches
        if standing:
            round_trips(standing, args.requests)
        elif args.clients > 1:
            # Clients side by side, as under load: what is done once per batch (the log's
            # writes, its writer's wake-ups) shows as a fraction per connection.
            share = args.count // args.clients
            threads = [threading.Thread(target=connections, args=(port, ctx, share, args.resume, session))
                       for _ in range(args.clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
        else:
            connections(port, ctx, args.count, args.resume, session)
        perf.send_signal(2)
        _, err = perf.communicate(timeout=30)
        if standing:
            standing.close()
    finally:
        p.terminate()
        p.wait(timeout=30)
    total, switches = 0, 0
    per, unit = (args.requests, "request") if args.requests else (args.count // args.clients * args.clients, "connection")
    for line in err.splitlines():
        parts = line.split(",")
        if len(parts) > 2 and parts[2].startswith("syscalls:"):
            n = int(parts[0]) if parts[0].isdigit() else 0
            total += n
            print(f"{parts[2].split('_', 2)[-1]:12} {n / per:6.2f} per {unit}")
        elif len(parts) > 2 and parts[2] == "context-switches":
            switches = int(parts[0]) if parts[0].isdigit() else 0
    print(f"{'all counted':12} {total / per:6.2f} per {unit} ({per} {unit}s)")
    print(f"{'switches':12} {switches / per:6.2f} per {unit} (the daemon's threads giving up or losing a core)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veltrane", required=True)
    ap.add_argument("--kind", choices=["ec", "rsa"], default="ec")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--warm", type=int, default=20)
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--syscalls", action="store_true")
    ap.add_argument("--observe", default="", help="log, metrics or log,metrics: what the tunnel's configuration turns on")
    ap.add_argument("--requests", type=int, default=0, help="count per request on one keep-alive connection")
    ap.add_argument("--log-format", choices=["text", "json"], default="text", help="the connection log's format")
    ap.add_argument("--clients", type=int, default=1, help="with --syscalls: clients side by side (count split among them)")
    ap.add_argument("--plain", action="store_true", help="a plain tunnel: no TLS on either side")
    ap.add_argument("--handshake-timeout", type=int, help="the listener's handshake-timeout (default: the daemon's)")
    ap.add_argument("--ticket-keys", action="store_true", help="shared ticket keys from a file (one random key)")
    ap.add_argument("--peer", choices=["nginx"], help="count this peer instead of veltrane, set up the same way")
    args = ap.parse_args()
    observe = [w for w in args.observe.split(",") if w]
    for w in observe:
        if w not in ("log", "metrics"):
            ap.error(f"--observe takes log and/or metrics, not {w!r}")
    work = tempfile.mkdtemp(prefix="veltrane-counts-")
    try:
        pki = systems.make_pki(lambda argv: subprocess.run(argv, check=True, capture_output=True), os.path.join(work, "pki"))
        backend = echo_backend()
        port = procs.free_port()
        lst = {"address": "127.0.0.1", "port": port}
        if not args.plain:
            lst.update(certs=[{"cert": pki.cert(args.kind), "key": pki.key(args.kind)}], custom="minVersion: tls1.3")
        if args.handshake_timeout is not None:
            lst["handshake-timeout"] = args.handshake_timeout
        cfg = os.path.join(work, "veltrane.json")
        with open(cfg, "w") as f:
            # Valgrind's own system calls are not on the sandbox's list.
            doc = {"sandbox": False, "tunnels": [{"listen": lst, "connect": {"address": "127.0.0.1", "port": backend}}]}
            if "log" in observe:
                doc["log"] = {"connections": True, "format": args.log_format, "target": os.path.join(work, "connections.log")}
            if "metrics" in observe:
                doc["metrics"] = {"port": procs.free_port()}
            if args.ticket_keys:
                keys = os.path.join(work, "ticket.keys")
                with open(os.open(keys, os.O_WRONLY | os.O_CREAT, 0o600), "w") as k:
                    k.write(base64.b64encode(os.urandom(80)).decode() + "\n")
                doc["ticket-keys"] = keys
            json.dump(doc, f)
        args.peer_argv = nginx_argv(work, pki, args.kind, port, backend, args.plain) if args.peer == "nginx" else None
        if args.plain and args.resume:
            ap.error("--resume needs TLS")
        if args.peer and observe:
            ap.error("--observe is veltrane's")
        if args.syscalls:
            return count_syscalls(args, cfg, port, pki)
        out = os.path.join(work, "callgrind.out")
        p = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *daemon_argv(args, cfg)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=daemon_env(pki))
        try:
            wait_listening(port)
            ctx = client_context(args, pki)
            _, session = connections(port, ctx, args.warm, args.resume)
            standing = keepalive(port, ctx) if args.requests else None
            if standing:
                round_trips(standing, args.warm)
            subprocess.run(["callgrind_control", "--zero", str(p.pid)], check=True, capture_output=True)
            if standing:
                round_trips(standing, args.requests)
                reused = 0
            else:
                reused, _ = connections(port, ctx, args.count, args.resume, session)
            subprocess.run(["callgrind_control", "--dump", str(p.pid)], check=True, capture_output=True)
            if standing:
                standing.close()
        finally:
            p.terminate()
            p.wait(timeout=60)
        dumps = sorted(f for f in os.listdir(work) if f.startswith("callgrind.out") and f != "callgrind.out")
        dump = os.path.join(work, dumps[0]) if dumps else out
        ann = subprocess.run(["callgrind_annotate", dump], capture_output=True, text=True).stdout
        m = re.search(r"^([\d,]+)\s+.*PROGRAM TOTALS", ann, re.M)
        total = int(m.group(1).replace(",", "")) if m else 0
        watched = f", watched: {args.observe}" if observe else ""
        if args.peer:
            watched += f", {args.peer}"
        if "log" in observe and args.log_format != "text":
            watched += f" ({args.log_format})"
        if args.requests:
            print(f"{args.requests} keep-alive requests ({args.kind}{watched}): {total / args.requests:,.0f} instructions each")
        else:
            what = "plain" if args.plain else f"{'resumed' if args.resume else 'full'}, {args.kind}"
            print(f"{args.count} connections ({what}{watched}), {reused} resumed: "
                  f"{total / args.count:,.0f} instructions each")
        lines = [l for l in ann.splitlines() if re.match(r"^\s*[\d,]+ \(", l) or re.match(r"^\s*[\d,]+\s+\S+:", l)]
        for line in lines[:args.top]:
            print(line[:160])
    finally:
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
