"""Processes of a benchmark run: start pinned, wait for a listening port, account CPU and memory.

Everything listens and connects on loopback only. Every wait is bounded.
"""

import os
import resource
import signal
import socket
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
DESCRIPTOR_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def raise_descriptor_limit():
    """Lets a child hold as many descriptors as the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def usable_cores():
    return sorted(os.sched_getaffinity(0))


def core_plan(proxy_cores=2):
    """Splits the usable cores into proxy, load-generator and backend sets.

    Returns (proxy, load, backend, note); note is empty when the sets are disjoint.
    """
    cores = usable_cores()
    n = len(cores)
    if n >= 8:
        return cores[:2], cores[2:6], cores[6:8], ""
    if n >= 4:
        rest = cores[2:]
        half = max(1, len(rest) // 2 + len(rest) % 2)
        return cores[:2], rest[:half], rest[half:] or rest[:half], ""
    if n == 3:
        return cores[:1], cores[1:2], cores[2:3], "only 3 cores: the proxy runs on 1 core, not 2"
    return cores, cores, cores, f"only {n} core(s): proxy, load generator and backend share them, so the figures mix"


def listening(port):
    """Whether something listens on the loopback port (read from /proc, no probe connection)."""
    want = f":{port:04X}"
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(want) and fields[3] == "0A":
                        return True
        except OSError:
            continue
    return False


def wait_until(cond, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def _children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    """The pid and all its descendants."""
    kids = _children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_seconds(pid):
    """CPU time of the process tree: user+system of the living ones and of reaped children."""
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        total += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
    return total / CLK_TCK


def memory_kb(pid):
    """(PSS, RSS) of the process tree in KiB."""
    pss = rss = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            continue
    return pss, rss


class Proc:
    """A child process pinned to a core set, in its own process group, logging to a file."""

    def __init__(self, name, argv, cores, workdir, env=None, stdin=None, stdout=None):
        self.name = name
        self.log_path = os.path.join(workdir, f"{name}.log")
        self.log = open(self.log_path, "ab")
        cmd = ["taskset", "-c", ",".join(str(c) for c in cores)] + list(argv)
        self.p = subprocess.Popen(
            cmd,
            stdin=stdin if stdin is not None else subprocess.DEVNULL,
            stdout=stdout if stdout is not None else self.log,
            stderr=self.log,
            env=env,
            cwd=workdir,
            start_new_session=True,
            preexec_fn=raise_descriptor_limit,
        )

    @property
    def pid(self):
        return self.p.pid

    def alive(self):
        return self.p.poll() is None

    def cpu(self):
        return cpu_seconds(self.p.pid)

    def memory(self):
        return memory_kb(self.p.pid)

    def tail(self, n=20):
        try:
            with open(self.log_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-n:]).decode(errors="replace")
        except OSError:
            return ""

    def stop(self, timeout=10):
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.p.wait(timeout)
        else:
            # The leader is gone; its group may still hold children (forking peers).
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.log.close()


def start_listening(name, argv, cores, workdir, ports, env=None, timeout=15):
    """Starts a server and waits until each of its ports listens; raises with its log if not."""
    proc = Proc(name, argv, cores, workdir, env=env)
    ok = wait_until(lambda: not proc.alive() or all(listening(p) for p in ports), timeout)
    if not ok or not proc.alive():
        proc.stop()
        raise RuntimeError(f"{name} did not come up on {ports}:\n{proc.tail()}")
    return proc
