"""Resumption through a balancer: HAProxy (mode tcp, round robin) in front of three veltrane
instances on loopback, each with the same ticket keys file or each with its own keys, in one run.

  /usr/bin/python3 bench/fleet_resume.py --veltrane build/veltrane [--seconds 5] [--reps 3]

`openssl s_time -reuse` fetches a small page through the balancer, one connection at a time,
offering the session of its last connection each time; round robin sends every connection to
another instance than the one before. Counted per run: connections per second (the one client
is the limit), resumed and full handshakes as s_time marks them, and the instances' CPU per
connection from /proc (their TLS side and the plain backend side). The backend is Python's
http.server. Instances run on cores 2-4, HAProxy on 5, the client on 6. Figures are medians.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
from conftest import free_port, listening, wait_until  # noqa: E402

INSTANCES = 3


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_listening(port):
    if not wait_until(lambda: listening(port), timeout=10):
        raise SystemExit(f"nothing listens on port {port}")


def start_instances(veltrane, work, backend, shared_keys):
    ports, procs = [], []
    for i in range(INSTANCES):
        port = free_port()
        cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port,
                                       "certs": [{"cert": f"{work}/srv.pem", "key": f"{work}/srv.key"}]},
                            "connect": {"address": "127.0.0.1", "port": backend, "timeout": 5}}]}
        if shared_keys:
            cfg["ticket-keys"] = f"{work}/fleet.keys"
        path = f"{work}/v{i}.json"
        with open(path, "w") as f:
            json.dump(cfg, f)
        procs.append(subprocess.Popen(["taskset", "-c", str(2 + i), veltrane, "--foreground", "--mono", "--config",
                                       path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        ports.append(port)
    for port in ports:
        wait_listening(port)
    return ports, procs


def start_balancer(work, ports):
    port = free_port()
    servers = "".join(f"  server v{i} 127.0.0.1:{p}\n" for i, p in enumerate(ports))
    with open(f"{work}/haproxy.cfg", "w") as f:
        f.write("global\n  maxconn 2000\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
                f"  timeout server 30s\nfrontend f\n  bind 127.0.0.1:{port}\n  default_backend b\n"
                f"backend b\n  balance roundrobin\n{servers}")
    proc = subprocess.Popen(["taskset", "-c", "5", "haproxy", "-f", f"{work}/haproxy.cfg"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port)
    return port, proc


def one_run(veltrane, work, backend, shared_keys, seconds):
    ports, procs = start_instances(veltrane, work, backend, shared_keys)
    port, balancer = start_balancer(work, ports)
    try:
        before = sum(cpu_seconds(p.pid) for p in procs)
        out = subprocess.run(["taskset", "-c", "6", "openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-reuse",
                              "-time", str(seconds), "-www", "/index.html"],
                             capture_output=True, text=True, timeout=seconds + 60).stdout
        used = sum(cpu_seconds(p.pid) for p in procs) - before
    finally:
        balancer.terminate()
        for p in procs:
            p.terminate()
        for p in [balancer] + procs:
            p.wait()
    found = re.search(r"(\d+) connections in ([\d.]+)s", out)
    if not found:
        raise SystemExit("s_time printed no count:\n" + out)
    conns = int(found.group(1))
    marks = out.split("starting", 1)[-1].split(found.group(0))[0]
    return {"conn_s": conns / seconds, "cpu_us": used * 1e6 / max(conns, 1),
            "resumed": marks.count("r"), "full": marks.count("*")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veltrane", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    if not shutil.which("haproxy"):
        raise SystemExit("haproxy is needed (apt-get install haproxy)")
    veltrane = os.path.abspath(args.veltrane)
    work = tempfile.mkdtemp(prefix="veltrane-fleet-")
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", f"{work}/srv.key", "-out", f"{work}/srv.pem", "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        with open(f"{work}/fleet.keys", "w") as f:
            f.write(subprocess.run(["openssl", "rand", "-base64", "80"], check=True, capture_output=True,
                                   text=True).stdout.replace("\n", "") + "\n")
        os.chmod(f"{work}/fleet.keys", 0o600)
        with open(f"{work}/index.html", "w") as f:
            f.write("x" * 1024)
        backend = free_port()
        http = subprocess.Popen([sys.executable, "-m", "http.server", str(backend), "--bind", "127.0.0.1", "-d", work],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(backend)
            results = {"shared keys": [], "own keys": []}
            for rep in range(args.reps):
                for name in results:  # interleaved, so that the machine's swings hit both alike
                    r = one_run(veltrane, work, backend, name == "shared keys", args.seconds)
                    results[name].append(r)
                    print(f"rep {rep} {name}: {r['conn_s']:.0f} conn/s, {r['cpu_us']:.0f} CPU-us/conn, "
                          f"resumed {r['resumed']}, full {r['full']}", flush=True)
        finally:
            http.terminate()
            http.wait()
        print("| Ticket keys | Connections/s | CPU-µs per connection | Resumed | Full |")
        print("|---|---|---|---|---|")
        for name, rs in results.items():
            med = {k: statistics.median(r[k] for r in rs) for k in rs[0]}
            print(f"| {name} | {med['conn_s']:.0f} | {med['cpu_us']:.0f} | {med['resumed']:.0f} | {med['full']:.0f} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
