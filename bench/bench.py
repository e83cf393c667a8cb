#!/usr/bin/python3
"""veltrane against its peers on loopback: throughput, CPU, handshakes, memory and latency.

Usage: bench.py --veltrane PATH [--out docs/benchmarks.md]

Environment: BENCH_REPEAT (default 3), BENCH_QUICK=1 (short runs, few connections, results
to the build directory instead of docs/), BENCH_ONLY=S1,S4 (scenarios), BENCH_SYSTEMS=veltrane,haproxy
(veltrane-nosandbox: veltrane with "sandbox": false; veltrane-observed: with the connection log and
the metrics endpoint on; each only when named), BENCH_PROXY_CORES=1 (the proxies on one core, not
two).
"""

import argparse
import dataclasses
import json
import os
import platform
import re
import select
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import procs  # noqa: E402
import report  # noqa: E402
import systems  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
QUICK = os.environ.get("BENCH_QUICK") == "1"
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
PROXY_CORES = int(os.environ.get("BENCH_PROXY_CORES", "0"))  # fewer proxy cores than the plan's two
ONLY = set(filter(None, os.environ.get("BENCH_ONLY", "").upper().split(",")))
PICK = set(filter(None, os.environ.get("BENCH_SYSTEMS", "").lower().split(",")))

SECONDS = 2 if QUICK else 6              # each iperf3 and wrk run
CONNS = 16 if QUICK else 64              # wrk connections
IDLE = 500 if QUICK else 5000            # S5 idle connections
WARM_SHARE = 10                          # S5: the first tenth of the connections warms up
ROUND_TRIPS = 500 if QUICK else 2000     # S6
SPEED_SECONDS = 1 if QUICK else 3        # openssl speed per algorithm
SMALL_FILE = 1024                        # bytes served in S3/S4


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def run_quiet(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


class Bench:
    def __init__(self, veltrane, workdir):
        self.work = workdir
        self.proxy, self.load, self.backend, self.core_note = procs.core_plan()
        if PROXY_CORES:
            self.proxy = self.proxy[:PROXY_CORES]
        self.pki = systems.make_pki(run_quiet, os.path.join(workdir, "pki"))
        self.env = dict(os.environ, OPENSSL_CONF=os.path.join(self.pki.dir, "openssl.cnf"))
        self.systems = [c(workdir, self.pki, self.proxy, veltrane) for c in systems.ALL
                        if systems.available(c) and (not PICK or c.name in PICK or c.name == "veltrane")
                        and (c.name not in systems.ON_REQUEST or c.name in PICK)]
        self.results = {}   # metric id -> system (or "direct") -> [values]
        self.limits = {}    # name -> value
        self.notes = []
        self.shim_counts = {}  # (mode, system) -> [handshakes, resumed]
        self.suites = set()
        self.servers = []
        self.turn = 0  # the repetition's turn of the systems' order (with_role)
        self.shim = self.build_shim()

    # --- bookkeeping -------------------------------------------------------------------
    def put(self, metric, system, value):
        if value is not None:
            self.results.setdefault(metric, {}).setdefault(system, []).append(value)

    def medians(self):
        return {m: {s: statistics.median(v) for s, v in by.items()} for m, by in self.results.items()}

    def start(self, name, argv, ports, cores=None):
        return procs.start_listening(name, argv, cores or self.proxy, self.work, ports, env=self.env)

    def with_role(self, role):
        """The systems that play the role, in an order that turns by one each repetition, so that
        no system always runs first after the heavier scenario before it (or always last)."""
        having = [s for s in self.systems if role in s.roles]
        turn = self.turn % len(having) if having else 0
        return having[turn:] + having[:turn]

    # --- tools -------------------------------------------------------------------------
    def build_shim(self):
        out = os.path.join(self.work, "wrk_shim.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out, os.path.join(HERE, "wrk_shim.c"), "-ldl", "-lssl"],
                       check=True, timeout=120)
        return out

    def iperf(self, port, streams):
        """Runs iperf3 through port; returns (Gbit/s, bytes)."""
        r = subprocess.run(["taskset", "-c", cores(self.load), "iperf3", "-c", "127.0.0.1", "-p", str(port),
                            "-t", str(SECONDS), "-P", str(streams), "-J"],
                           capture_output=True, text=True, timeout=SECONDS + 60, env=self.env)
        data = json.loads(r.stdout or "{}")
        if "error" in data or "end" not in data:
            raise RuntimeError(f"iperf3 via {port}: {data.get('error', r.stderr.strip())}")
        got = data["end"]["sum_received"]
        return got["bits_per_second"] / 1e9, got["bytes"]

    def wrk(self, url, close=False, full=False):
        """Runs wrk; returns dict rps, p50, p99 (ms), requests, handshakes, resumed."""
        env = dict(self.env)
        shim_out = os.path.join(self.work, "shim.json")
        if os.path.exists(shim_out):
            os.unlink(shim_out)
        env.update(LD_PRELOAD=self.shim, BENCH_SHIM_OUT=shim_out, BENCH_FULL="1" if full else "0")
        argv = ["taskset", "-c", cores(self.load), "wrk", "-t", str(len(self.load)), "-c", str(CONNS),
                "-d", f"{SECONDS}s", "--latency", "--timeout", "5s"]
        if close:
            argv += ["-H", "Connection: close"]
        r = subprocess.run(argv + [url], capture_output=True, text=True, timeout=SECONDS + 60, env=env)
        out = r.stdout
        m = re.search(r"(\d+) requests in", out)
        rps = re.search(r"Requests/sec:\s*([\d.]+)", out)
        if r.returncode != 0 or not m or not rps:
            raise RuntimeError(f"wrk {url}: {out}{r.stderr}")
        res = {"requests": int(m.group(1)), "rps": float(rps.group(1)),
               "p50": latency_ms(out, "50%"), "p99": latency_ms(out, "99%")}
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        sock = re.search(r"Socket errors: (.*)", out)
        res["errors"] = (int(errors.group(1)) if errors else 0)
        res["socket_errors"] = sock.group(1) if sock else ""
        if os.path.exists(shim_out):
            with open(shim_out) as f:
                shim = json.load(f)
            res.update(handshakes=shim["handshakes"], resumed=shim["resumed"])
            if shim["suite"]:
                self.suites.add(f"{shim['version']} {shim['suite']}")
        return res

    def echo_tool(self, *args):
        return [sys.executable, os.path.join(HERE, "echo.py"), *map(str, args)]

    # --- limits ------------------------------------------------------------------------
    def speed(self):
        one = str(self.proxy[0])

        def mr(args):
            r = subprocess.run(["taskset", "-c", one, "openssl", "speed", "-mr", "-seconds", str(SPEED_SECONDS), *args],
                               capture_output=True, text=True, timeout=300)
            return r.stdout + r.stderr

        out = mr(["-evp", "aes-128-gcm"])
        m = re.search(r"^\+F:\d+:[^:]+:(?:[\d.]+:){5}([\d.]+)", out, re.M)
        if m:
            self.limits["aes"] = float(m.group(1)) * 8 / 1e9  # Gbit/s per core at 16 KiB
        m = re.search(r"^\+F4:\d+:256:([\d.]+):", mr(["ecdsap256"]), re.M)
        if m:
            self.limits["ec_sign"] = float(m.group(1))
        m = re.search(r"^\+F2:\d+:2048:([\d.]+):", mr(["rsa2048"]), re.M)
        if m:
            self.limits["rsa_sign"] = float(m.group(1))

    # --- scenarios ---------------------------------------------------------------------
    def bulk(self, rep, iperf_port):
        """S1 plain relay and S2 TLS bridge, 1 and 8 streams."""
        if not ONLY or "S1" in ONLY or "S2" in ONLY:
            for streams in (1, 8):
                gbps, _ = self.iperf(iperf_port, streams)
                self.put(f"S1.{streams}.gbps", "direct", gbps)
        if not ONLY or "S1" in ONLY:
            for s in self.with_role("plain"):
                port = procs.free_port()
                p = self.start(f"{s.name}-plain", s.argv("plain", port, iperf_port), [port])
                try:
                    for streams in (1, 8):
                        c0 = p.cpu()
                        gbps, nbytes = self.iperf(port, streams)
                        self.put(f"S1.{streams}.gbps", s.name, gbps)
                        self.put(f"S1.{streams}.cpu", s.name, (p.cpu() - c0) / (nbytes / 1e9))
                finally:
                    p.stop()
                log(f"  rep {rep} S1 {s.name} done")
        if not ONLY or "S2" in ONLY:
            for s in self.with_role("originate"):
                if "terminate" not in s.roles:
                    continue
                pb, pa = procs.free_port(), procs.free_port()
                b = self.start(f"{s.name}-bridge-server", s.argv("terminate", pb, iperf_port, tag="-bridge"), [pb])
                try:
                    a = self.start(f"{s.name}-bridge-client", s.argv("originate", pa, pb, tag="-bridge"), [pa])
                    try:
                        for streams in (1, 8):
                            c0 = a.cpu() + b.cpu()
                            gbps, nbytes = self.iperf(pa, streams)
                            self.put(f"S2.{streams}.gbps", s.name, gbps)
                            self.put(f"S2.{streams}.cpu", s.name, (a.cpu() + b.cpu() - c0) / (nbytes / 1e9))
                    finally:
                        a.stop()
                finally:
                    b.stop()
                log(f"  rep {rep} S2 {s.name} done")

    def https(self, rep, http_port):
        """S3 keep-alive requests and S4 handshakes (full ECDSA and RSA, and resumed)."""
        want3, want4 = not ONLY or "S3" in ONLY, not ONLY or "S4" in ONLY
        if not (want3 or want4):
            return
        direct = self.wrk(f"http://127.0.0.1:{http_port}/small")
        self.put("S3.rps", "direct", direct["rps"])
        for s in self.with_role("terminate"):
            for kind in ("ec", "rsa"):
                if kind == "rsa" and not want4:
                    continue
                port = procs.free_port()
                p = self.start(f"{s.name}-https-{kind}", s.argv("terminate", port, http_port, kind=kind, tag=f"-https-{kind}"),
                               [port])
                url = f"https://127.0.0.1:{port}/small"
                try:
                    if kind == "ec" and want3:
                        c0 = p.cpu()
                        r = self.wrk(url)
                        self.check_wrk(s.name, "S3", r)
                        self.put("S3.rps", s.name, r["rps"])
                        self.put("S3.p50", s.name, r["p50"])
                        self.put("S3.p99", s.name, r["p99"])
                        self.put("S3.cpu", s.name, (p.cpu() - c0) * 1e6 / r["requests"])
                    if want4:
                        modes = [("full", True)] + ([("res", False)] if kind == "ec" else [])
                        for mode, full in modes:
                            c0 = p.cpu()
                            r = self.wrk(url, close=True, full=full)
                            self.check_wrk(s.name, f"S4 {kind} {mode}", r)
                            key = f"S4.{kind}.{mode}" if mode == "full" else "S4.res"
                            hs = r.get("handshakes", r["requests"])
                            self.put(f"{key}.cps", s.name, r["rps"])
                            self.put(f"{key}.cpu", s.name, (p.cpu() - c0) * 1e6 / max(1, hs))
                            self.put(f"{key}.p99", s.name, r["p99"])
                            counts = self.shim_counts.setdefault((f"{kind}-{mode}", s.name), [0, 0])
                            counts[0] += r.get("handshakes", 0)
                            counts[1] += r.get("resumed", 0)
                finally:
                    p.stop()
            log(f"  rep {rep} S3/S4 {s.name} done")

    def check_wrk(self, name, what, r):
        if r["errors"] or r["socket_errors"]:
            self.notes.append(f"{what} {name}: {r['errors']} non-2xx responses, socket errors: {r['socket_errors'] or 'none'}")

    def idle_and_latency(self, rep, echo_port):
        """S6 round trips and S5 idle connections, plain and TLS."""
        want5, want6 = not ONLY or "S5" in ONLY, not ONLY or "S6" in ONLY
        if not (want5 or want6):
            return
        for tls in (False, True):
            role = "terminate" if tls else "plain"
            label = "tls" if tls else "plain"
            for s in self.with_role(role):
                port = procs.free_port()
                p = self.start(f"{s.name}-idle-{label}", s.argv(role, port, echo_port, tag="-idle"), [port])
                try:
                    if want6:
                        # The direct round trip is measured next to each system's, so that the
                        # difference does not carry the drift of a shared machine.
                        d = self.rtt(echo_port, False)
                        self.put("S6.direct.p50", "direct", d["p50"])
                        self.put("S6.direct.p99", "direct", d["p99"])
                        r = self.rtt(port, tls)
                        self.put(f"S6.{label}.p50", s.name, r["p50"] - d["p50"])
                        self.put(f"S6.{label}.p99", s.name, r["p99"] - d["p99"])
                    if want5 and s.name != "socat":  # socat forks a process per connection
                        per = self.hold(p, port, tls)
                        if per:
                            self.put(f"S5.{label}.pss", s.name, per[0])
                            self.put(f"S5.{label}.rss", s.name, per[1])
                finally:
                    p.stop()
                log(f"  rep {rep} S5/S6 {label} {s.name} done")

    def rtt(self, port, tls):
        r = subprocess.run(["taskset", "-c", cores(self.load)] + self.echo_tool("rtt", port, ROUND_TRIPS, int(tls), self.pki.ca),
                           capture_output=True, text=True, timeout=120, env=self.env)
        if r.returncode != 0:
            raise RuntimeError(f"rtt via {port}: {r.stderr}")
        return json.loads(r.stdout)

    def hold(self, proxy, port, tls, count=IDLE, during=None):
        """Holds count connections through the proxy; returns KiB per connection (PSS, RSS) and
        the number held. The growth is taken over the last nine tenths: the first tenth lands
        partly in memory the process had already freed at its start."""
        warm = max(1, count // WARM_SHARE)
        h = subprocess.Popen(["taskset", "-c", cores(self.load)] + self.echo_tool("hold", port, warm, count - warm, int(tls), self.pki.ca),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=self.env, preexec_fn=procs.raise_descriptor_limit)
        try:
            if not read_line(h, "WARM", 60):
                raise RuntimeError(f"hold via {port}: no warm-up: {h.stderr.read() if h.poll() is not None else ''}")
            time.sleep(0.2)  # let the proxy finish the warm-up connections' bookkeeping
            before = proxy.memory()
            line = read_line(h, "READY", 300)
            if not line:
                raise RuntimeError(f"hold via {port}: not ready")
            fields = line.split()
            n = int(fields[1])
            if len(fields) > 2:
                self.notes.append(f"S5 {proxy.name}: held {n + warm} of {count}: {' '.join(fields[2:])}")
            time.sleep(0.5)
            after = proxy.memory()
            if during:
                during()
        finally:
            if h.poll() is None:
                h.stdin.close()
                try:
                    h.wait(60)
                except subprocess.TimeoutExpired:
                    h.kill()
                    h.wait()
        if n == 0:
            return None
        return (after[0] - before[0]) / n, (after[1] - before[1]) / n, n + warm

    # --- the run -----------------------------------------------------------------------
    def backends(self):
        iperf_port, http_port, echo_port = procs.free_port(), procs.free_port(), procs.free_port()
        self.servers.append(procs.start_listening(
            "iperf3-server", ["iperf3", "-s", "-p", str(iperf_port)], self.backend, self.work, [iperf_port]))
        www = os.path.join(self.work, "www")
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, "small"), "wb") as f:
            f.write(b"x" * SMALL_FILE)
        nd = os.path.join(self.work, "nginx-backend")
        os.makedirs(nd, exist_ok=True)
        conf = os.path.join(nd, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"user root;\ndaemon off;\nworker_processes {len(self.backend)};\nworker_rlimit_nofile 20000;\n"
                    f"pid {nd}/nginx.pid;\nerror_log {nd}/error.log error;\n"
                    "events {\n    worker_connections 20000;\n}\n"
                    "http {\n    access_log off;\n    keepalive_requests 10000000;\n    keepalive_timeout 600s;\n"
                    f"    client_body_temp_path {nd}/body;\n    proxy_temp_path {nd}/proxy;\n"
                    f"    server {{\n        listen 127.0.0.1:{http_port} backlog=4096;\n        root {www};\n"
                    "        location / { }\n    }\n}\n")
        self.servers.append(procs.start_listening(
            "nginx-backend", ["nginx", "-p", nd, "-c", conf, "-e", f"{nd}/error.log"], self.backend, self.work, [http_port]))
        self.servers.append(procs.start_listening(
            "echo-backend", self.echo_tool("serve", echo_port), self.backend, self.work, [echo_port]))
        return iperf_port, http_port, echo_port

    def run(self):
        log(f"cores: proxy {cores(self.proxy)}, load {cores(self.load)}, backend {cores(self.backend)}"
            + (f" ({self.core_note})" if self.core_note else ""))
        log("limits: openssl speed")
        self.speed()
        iperf_port, http_port, echo_port = self.backends()
        try:
            for rep in range(1, REPEAT + 1):
                log(f"repetition {rep} of {REPEAT}")
                self.turn = rep - 1
                self.bulk(rep, iperf_port)
                self.https(rep, http_port)
                self.idle_and_latency(rep, echo_port)
        finally:
            for s in self.servers:
                s.stop()

    def scaling(self, counts):
        """Memory per connection for veltrane at several connection counts."""
        echo_port = procs.free_port()
        self.servers.append(procs.start_listening(
            "echo-backend", self.echo_tool("serve", echo_port), self.backend, self.work, [echo_port]))
        v = self.systems[0]
        rows = []
        try:
            for tls in (False, True):
                role = "terminate" if tls else "plain"
                for n in counts:
                    port = procs.free_port()
                    p = self.start(f"veltrane-scale-{role}-{n}", v.argv(role, port, echo_port, tag=f"-scale{n}"), [port])
                    fds = [0]
                    try:
                        before = p.memory()
                        per = self.hold(p, port, tls, count=n, during=lambda: fds.__setitem__(0, open_descriptors(p.pid)))
                        after = p.memory()
                    finally:
                        p.stop()
                    rows.append((role, n, per, before, after, fds[0]))
                    log(f"  {role} {n}: {per}")
        finally:
            for s in self.servers:
                s.stop()
        return rows


def open_descriptors(pid):
    return sum(len(os.listdir(f"/proc/{p}/fd")) for p in procs.tree(pid) if os.path.isdir(f"/proc/{p}/fd"))


def cores(cs):
    return ",".join(str(c) for c in cs)


def latency_ms(out, pct):
    m = re.search(rf"^\s*{re.escape(pct)}\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    if not m:
        return None
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]


def read_line(p, prefix, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r, _, _ = select.select([p.stdout], [], [], max(0.0, end - time.monotonic()))
        if not r:
            break
        line = p.stdout.readline()
        if not line:
            return None
        if line.startswith(prefix):
            return line.strip()
    return None


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    ossl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    return f"{os.cpu_count()} cores ({len(procs.usable_cores())} usable), {model}, Linux {platform.release()}, {ossl}"


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def write_report(medians, ctx, out):
    """Writes the markdown report and its chart; returns the table."""
    table = report.table(medians, ctx)
    svg = os.path.splitext(out)[0] + ".svg"
    with open(svg, "w") as f:
        f.write(report.svg(medians, ctx))
    closing = ""
    notes_path = os.path.join(HERE, "closing-notes.md")
    if os.path.exists(notes_path):
        with open(notes_path) as f:
            closing = f.read()
    with open(out, "w") as f:
        f.write(report.document(table, os.path.basename(svg), ctx, medians, closing))
    log(f"wrote {out} and {svg}")
    return table


def main():
    # A terminated run still stops every server it started (the finally blocks run).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ap = argparse.ArgumentParser()
    ap.add_argument("--veltrane", required=True)
    ap.add_argument("--out", default=None, help="markdown report (default docs/benchmarks.md; quick runs: next to the binary)")
    ap.add_argument("--scaling", default=None, help="comma-separated connection counts: measure veltrane's memory only")
    ap.add_argument("--render", default=None, help="write the report again from the .json a run left next to it")
    args = ap.parse_args()
    if args.render:
        with open(args.render) as f:
            saved = json.load(f)
        write_report(saved["medians"], report.Context(**saved["context"]), os.path.splitext(args.render)[0] + ".md")
        return
    veltrane = os.path.abspath(args.veltrane)
    root = os.path.dirname(HERE)
    out = args.out or (os.path.join(os.path.dirname(veltrane), "benchmarks-quick.md") if QUICK
                       else os.path.join(root, "docs", "benchmarks.md"))
    workdir = tempfile.mkdtemp(prefix="veltrane-bench-")
    try:
        b = Bench(veltrane, workdir)
        if args.scaling:
            rows = b.scaling([int(x) for x in args.scaling.split(",")])
            print(report.scaling_table(rows, procs.DESCRIPTOR_LIMIT))
            return
        started, load0 = time.time(), load_average()
        b.run()
        command = "make bench" + (" (BENCH_QUICK=1)" if QUICK else "") + (f" BENCH_REPEAT={REPEAT}" if REPEAT != 3 else "")
        ctx = report.Context(
            command=command, machine=f"{machine_line()}; load average {load0} at the start, {load_average()} at the end", repeat=REPEAT, quick=QUICK,
            cores=f"proxy on cores {cores(b.proxy)}, load generators on {cores(b.load)}, backends on {cores(b.backend)}"
            + (f" ({b.core_note})" if b.core_note else ""),
            practice=systems.PRACTICE, systems=[s.name for s in b.systems], limits=b.limits,
            proxy_cores=len(b.proxy), notes=b.notes, shim=[[m, n, hs, res] for (m, n), (hs, res) in sorted(b.shim_counts.items())], suites=sorted(b.suites),
            minutes=(time.time() - started) / 60, params=dict(seconds=SECONDS, conns=CONNS, idle=IDLE,
                                                              round_trips=ROUND_TRIPS, small=SMALL_FILE))
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(os.path.splitext(out)[0] + ".json", "w") as f:
            json.dump({"medians": b.medians(), "context": dataclasses.asdict(ctx)}, f, indent=1,
                      default=lambda o: sorted(o) if isinstance(o, set) else str(o))
        print(write_report(b.medians(), ctx, out))
    finally:
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            log(f"kept {workdir}")


if __name__ == "__main__":
    main()
