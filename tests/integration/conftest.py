"""Shared fixtures: the binary, free ports, short runs, a foreground daemon, peers and a PKI."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import termios
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import pki as pki_mod  # noqa: E402
import peers  # noqa: E402
from peers import TIMEOUT  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--veltrane", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "veltrane"),
                     help="path of the veltrane binary under test")


@pytest.fixture(scope="session")
def veltrane(pytestconfig):
    path = os.path.abspath(pytestconfig.getoption("--veltrane"))
    assert os.access(path, os.X_OK), f"no binary at {path}; run make build"
    return path


# Settings of a sanitizer build (where its reports go) pass on to every process a test starts.
SANITIZER_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


NO_FDS_SUPPRESSIONS = os.path.join(os.path.dirname(__file__), "..", "sanitize", "ubsan-no-fds.supp")


def base_env(home, out_of_descriptors=False):
    """The environment of a started binary: PATH, HOME and the sanitizer settings, nothing else.
    A daemon that is to run out of descriptors goes without UBSan's vptr check, which needs a
    descriptor of its own (tests/sanitize/ubsan-no-fds.supp says why)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}
    env.update({k: os.environ[k] for k in SANITIZER_ENV if k in os.environ})
    if out_of_descriptors and "UBSAN_OPTIONS" in env:
        env["UBSAN_OPTIONS"] += ":suppressions=" + os.path.abspath(NO_FDS_SUPPRESSIONS)
    return env


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@pytest.fixture
def port():
    return free_port()


@pytest.fixture
def run(veltrane, tmp_path):
    """run(args, expect=code, env=..., stdin=...) runs the binary to its end and returns the result."""
    def _run(args, expect=None, env=None, input=None, cwd=None, exe=None, timeout=TIMEOUT, **kw):
        full_env = base_env(tmp_path)
        if env is not None:
            full_env.update(env)
            full_env = {k: v for k, v in full_env.items() if v is not None}
        res = subprocess.run([exe or veltrane] + list(args), input=input, capture_output=True, env=full_env,
                             cwd=cwd or str(tmp_path), timeout=timeout, **kw)
        if expect is not None:
            assert res.returncode == expect, (res.returncode, res.stdout, res.stderr)
        return res
    return _run


def write_config(path, cfg):
    """Writes a configuration (a dict, or text as it stands) and returns its path as text."""
    with open(path, "w") as f:
        f.write(cfg if isinstance(cfg, str) else json.dumps(cfg, indent=2))
    return str(path)


def listening(port):
    """Whether some socket listens on the port, read from /proc (no probe connection)."""
    want = f":{port:04X}"
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[1].endswith(want) and parts[3] == "0A":
                        return True
        except FileNotFoundError:
            pass
    return False


def wait_until(cond, timeout=TIMEOUT, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return False


def read_pty(fd, until, seen, timeout=TIMEOUT):
    """Adds what the terminal shows on the pty master fd to the bytearray seen until `until`
    appears; returns whether it did."""
    end = time.monotonic() + timeout
    while until.encode() not in seen and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen.extend(chunk)
    return until.encode() in seen


def echo_on(fd):
    """Whether the terminal of fd echoes what is typed."""
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


class Daemon:
    """A running veltrane process whose standard error is collected in the background."""

    def __init__(self, args, env, cwd, **popen):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                                     stdin=subprocess.DEVNULL, **popen)
        self._err = bytearray()
        self._out = bytearray()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, buf):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                buf.extend(chunk)

    @property
    def stderr(self):
        with self._lock:
            return bytes(self._err).decode(errors="replace")

    @property
    def stdout(self):
        with self._lock:
            return bytes(self._out).decode(errors="replace")

    def wait_for(self, text, timeout=TIMEOUT):
        ok = wait_until(lambda: text in self.stderr or self.proc.poll() is not None, timeout)
        if text not in self.stderr:
            wait_until(lambda: text in self.stderr, 0.5)
        assert text in self.stderr, f"{text!r} not seen; stderr: {self.stderr!r}"
        return ok

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(TIMEOUT)
        for t in self._threads:
            t.join(TIMEOUT)
        return self.proc.returncode


@pytest.fixture
def daemon(veltrane, tmp_path):
    """daemon(cfg, ports=[...]) starts --foreground --mono, waits for the success message
    and for every listed port to listen; ended at teardown."""
    started = []

    def _start(cfg, ports=(), args=(), env=None, wait=True, cfg_name="veltrane.json"):
        path = write_config(tmp_path / cfg_name, cfg) if not isinstance(cfg, os.PathLike) else str(cfg)
        full_env = base_env(tmp_path)
        full_env.update(env or {})
        d = Daemon([veltrane, "--foreground", "--mono", "--config", path] + list(args), full_env, str(tmp_path))
        started.append(d)
        if wait:
            d.wait_for("Start successfully.")
            for p in ports:
                assert wait_until(lambda: listening(p)), f"port {p} never listened; stderr: {d.stderr!r}"
        return d

    yield _start
    for d in started:
        d.stop(signal.SIGKILL)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """Certificates made once per session with the openssl command (nothing is committed)."""
    return pki_mod.Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def echo_server():
    """A threaded TCP echo backend on 127.0.0.1; returns its port."""
    srv = peers.EchoServer()
    yield srv.port
    srv.close()


@pytest.fixture
def counting_echo():
    """An echo backend on 127.0.0.1 that counts its connections (peers.CountingEcho)."""
    srv = peers.CountingEcho()
    yield srv
    srv.close()
