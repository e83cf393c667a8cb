#!/usr/bin/python3
"""Profiles veltrane under one benchmark load with perf, and prints where the time goes.

Usage: profile.py --veltrane PATH [--system NAME] SCENARIO [SECONDS]
SCENARIO: plain (S1, 1 stream), bridge (S2, 1 stream), keepalive (S3), full (S4 ECDSA), rsa (S4 RSA),
resumed (S4 ECDSA, resumption allowed), connect (new plain connections: wrk with Connection: close
through a plain tunnel), idle (S5 TLS)
--system profiles a peer of the benchmark (hitch, nginx, ...) under the same load instead.
Build PATH with symbols (cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo) for readable frames.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402
import procs  # noqa: E402


SYSCALLS = ["read", "write", "recvfrom", "sendto", "epoll_wait", "epoll_ctl", "splice", "accept4", "connect",
            "setsockopt", "getsockopt", "socket", "accept", "shutdown", "close", "pipe2", "timerfd_settime", "ioctl", "fcntl",
            "getpid", "getrandom", "futex", "eventfd2", "openat", "newfstatat", "poll", "ppoll", "madvise", "mmap",
            "munmap", "brk", "mprotect"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veltrane", required=True)
    ap.add_argument("--system", default="veltrane", help="the system to profile (veltrane or a peer)")
    ap.add_argument("scenario", choices=["plain", "bridge", "keepalive", "full", "rsa", "resumed", "connect", "idle"])
    ap.add_argument("seconds", type=int, nargs="?", default=8)
    ap.add_argument("--syscalls", action="store_true", help="count system calls instead of sampling")
    args = ap.parse_args()
    bench.SECONDS = args.seconds
    work = tempfile.mkdtemp(prefix="veltrane-profile-")
    b = bench.Bench(os.path.abspath(args.veltrane), work)
    found = [s for s in b.systems if s.name == args.system]
    if not found:
        sys.exit(f"profile.py: no system {args.system} here (have: {', '.join(s.name for s in b.systems)})")
    v = found[0]
    iperf_port, http_port, echo_port = b.backends()
    started = []
    try:
        port = procs.free_port()
        sc = args.scenario
        if sc == "plain":
            started.append(b.start("v", v.argv("plain", port, iperf_port), [port]))
            load = lambda: b.iperf(port, 1)
        elif sc == "bridge":
            pb = procs.free_port()
            started.append(b.start("vb", v.argv("terminate", pb, iperf_port, tag="b"), [pb]))
            started.append(b.start("va", v.argv("originate", port, pb, tag="a"), [port]))
            load = lambda: b.iperf(port, 1)
        elif sc == "connect":
            started.append(b.start("v", v.argv("plain", port, http_port), [port]))
            load = lambda: b.wrk(f"http://127.0.0.1:{port}/small", close=True)
        elif sc == "idle":
            started.append(b.start("v", v.argv("terminate", port, echo_port), [port]))
            load = lambda: b.hold(started[0], port, True)
        else:
            kind = "rsa" if sc == "rsa" else "ec"
            started.append(b.start("v", v.argv("terminate", port, http_port, kind=kind), [port]))
            url = f"https://127.0.0.1:{port}/small"
            if sc == "keepalive":
                load = lambda: b.wrk(url)
            else:
                load = lambda: b.wrk(url, close=True, full=sc != "resumed")
        result = {}
        t = threading.Thread(target=lambda: result.update(r=load()))
        data = os.path.join(work, "perf.data")
        t.start()
        pids = ",".join(str(q) for p in started for q in procs.tree(p.pid))  # a peer's workers too
        if args.syscalls:
            events = ",".join([f"syscalls:sys_enter_{c}" for c in SYSCALLS] + ["page-faults", "context-switches"])
            stat = subprocess.run(["perf", "stat", "-e", events, "-p", pids, "--", "sleep", str(max(1, args.seconds - 1))],
                                  capture_output=True, text=True)
            t.join()
            print("load result:", result.get("r"))
            print(stat.stderr)
            return
        subprocess.run(["perf", "record", "-q", "-F", "1999", "-g", "-o", data, "-p", pids, "--", "sleep",
                        str(max(1, args.seconds - 1))], check=False)
        t.join()
        print("load result:", result.get("r"))
        for extra in (["--no-children", "--sort", "dso", "--percent-limit", "1"],
                      ["--no-children", "--sort", "dso,symbol", "--percent-limit", "0.7"],
                      ["--children", "--sort", "symbol", "--percent-limit", "2.5"]):
            rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none", *extra],
                                 capture_output=True, text=True)
            for line in rep.stdout.splitlines():
                if line.strip() and not line.startswith("#"):
                    print(line.rstrip()[:150].rstrip())
            print()
    finally:
        for p in started:
            p.stop()
        for s in b.servers:
            s.stop()
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
